#include "central/bluez/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <asio/error.hpp>

namespace quorvin::bluez {
namespace {

// The smallest ATT MTU (the LE default), should BlueZ ever report less.
constexpr std::size_t MINIMUM_ATT_MTU = 23;

// Datagrams one call takes out of the socket. With fewer waiting, that call also finds the
// socket empty, which spares the call that would only say so: a notification usually comes
// alone, and then one call a notification is all it takes.
constexpr std::size_t DATAGRAMS_PER_CALL = 8;

// Where one call puts what it takes: datagram i in the i-th slot of the buffer, its size in
// sizes[i], and in a build that traces hops, when bluetoothd wrote it in traces[i].
struct Batch {
  std::array<std::size_t, DATAGRAMS_PER_CALL> sizes{};
  std::array<HopTrace, DATAGRAMS_PER_CALL> traces;
};

#if defined(QUORVIN_HOP_TRACE) && QUORVIN_HOP_TRACE
// The kernel stamps each datagram when bluetoothd writes it: the start of the bridge's share.
void ask_for_send_stamps(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(sizeof(timespec));

void take_send_stamp(msghdr& message, HopTrace& trace) {
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec sent{};
    std::memcpy(&sent, CMSG_DATA(part), sizeof sent);
    trace.stamp_realtime(Hop::Sent, static_cast<std::int64_t>(sent.tv_sec) * 1'000'000'000 + sent.tv_nsec);
  }
}
#else
void ask_for_send_stamps(int) {}

constexpr std::size_t CONTROL_SIZE = 0;

void take_send_stamp(msghdr&, HopTrace&) {}
#endif

// The datagrams waiting, up to DATAGRAMS_PER_CALL, in one call: how many, or -1 with errno.
int receive(int fd, std::vector<std::uint8_t>& buffer, Batch& batch) {
  const std::size_t slot = buffer.size() / DATAGRAMS_PER_CALL;
  std::array<iovec, DATAGRAMS_PER_CALL> data{};
  std::array<mmsghdr, DATAGRAMS_PER_CALL> messages{};
  alignas(cmsghdr) std::array<char, CONTROL_SIZE * DATAGRAMS_PER_CALL + 1> control{};
  for (std::size_t i = 0; i < DATAGRAMS_PER_CALL; ++i) {
    data[i] = iovec{buffer.data() + i * slot, slot};
    messages[i].msg_hdr.msg_iov = &data[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if constexpr (CONTROL_SIZE != 0) {
      messages[i].msg_hdr.msg_control = control.data() + i * CONTROL_SIZE;
      messages[i].msg_hdr.msg_controllen = CONTROL_SIZE;
    }
  }
  const int received = ::recvmmsg(fd, messages.data(), DATAGRAMS_PER_CALL, MSG_DONTWAIT, nullptr);
  for (std::size_t i = 0; received > 0 && i < static_cast<std::size_t>(received); ++i) {
    batch.sizes[i] = messages[i].msg_len;
    take_send_stamp(messages[i].msg_hdr, batch.traces[i]);
  }
  return received;
}

// Whether bluetoothd has closed its end: a read of zero bytes is an empty notification unless
// the socket also reports it hung up.
bool hung_up(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

}  // namespace

NotifySocket::NotifySocket(asio::io_context& io, int fd, std::uint16_t mtu, ValueHandler on_value,
                           ClosedHandler on_closed)
    : socket_(io, fd),
      buffer_(std::max<std::size_t>(mtu, MINIMUM_ATT_MTU) * DATAGRAMS_PER_CALL),
      on_value_(std::move(on_value)),
      on_closed_(std::move(on_closed)) {
  ask_for_send_stamps(fd);
  read_next();
}

NotifySocket::~NotifySocket() {
  asio::error_code ignored;
  socket_.close(ignored);
}

void NotifySocket::read_next() {
  // The handler touches `this` only when the wait was not aborted, since destruction aborts it.
  socket_.async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    HopTrace woken;
    woken.start(Hop::Woken);
    if (ec || !drain(woken)) {
      ClosedHandler closed = on_closed_;
      closed();
      return;
    }
    read_next();
  });
}

bool NotifySocket::drain(HopTrace woken) {
  const int fd = socket_.native_handle();
  const std::size_t slot = buffer_.size() / DATAGRAMS_PER_CALL;
  for (;;) {
    Batch batch;
    batch.traces.fill(woken);
    const int received = receive(fd, buffer_, batch);
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const auto count = static_cast<std::size_t>(received);
    for (std::size_t i = 0; i < count; ++i) {
      // An empty value sent just before the close is lost.
      if (batch.sizes[i] == 0 && hung_up(fd)) return false;
      HopTrace& trace = batch.traces[i];
      trace.stamp(Hop::Read);
      HopTraceScope traced(trace);
      const std::uint8_t* value = buffer_.data() + i * slot;
      on_value_(std::vector<std::uint8_t>(value, value + batch.sizes[i]));
    }
    // Fewer than a full batch: the call found the socket empty after them.
    if (count < DATAGRAMS_PER_CALL) return true;
    // A value that came meanwhile waited for this thread only until it turned back to the socket.
    woken = {};
    woken.start(Hop::Woken);
  }
}

}  // namespace quorvin::bluez
