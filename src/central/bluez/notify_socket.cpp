#include "central/bluez/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

namespace quorvin::bluez {
namespace {

// The smallest ATT MTU (the LE default), should BlueZ ever report less.
constexpr std::size_t MINIMUM_ATT_MTU = 23;

#if defined(QUORVIN_HOP_TRACE) && QUORVIN_HOP_TRACE
// The kernel stamps each datagram when bluetoothd writes it: the start of the bridge's share.
void ask_for_send_stamps(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

ssize_t receive(int fd, std::vector<std::uint8_t>& buffer, HopTrace& trace) {
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (size < 0) return size;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec sent{};
    std::memcpy(&sent, CMSG_DATA(part), sizeof sent);
    trace.stamp_realtime(Hop::Sent, static_cast<std::int64_t>(sent.tv_sec) * 1'000'000'000 + sent.tv_nsec);
  }
  return size;
}
#else
void ask_for_send_stamps(int) {}

ssize_t receive(int fd, std::vector<std::uint8_t>& buffer, HopTrace&) {
  return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
}
#endif

}  // namespace

NotifySocket::NotifySocket(asio::io_context& io, int fd, std::uint16_t mtu, ValueHandler on_value,
                           ClosedHandler on_closed)
    : socket_(io, fd),
      buffer_(std::max<std::size_t>(mtu, MINIMUM_ATT_MTU)),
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

bool NotifySocket::drain(HopTrace trace) {
  const int fd = socket_.native_handle();
  for (;;) {
    const ssize_t size = receive(fd, buffer_, trace);
    if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Zero bytes: an empty notification, or the end once bluetoothd has closed its end, which
    // the socket then reports as hung up. An empty value sent just before the close is lost.
    if (size == 0) {
      pollfd state{fd, POLLRDHUP, 0};
      if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return false;
    }
    trace.stamp(Hop::Read);
    {
      HopTraceScope traced(trace);
      on_value_(std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + size));
    }
    // A value that came meanwhile waited for this thread only until it turned back to the socket.
    trace = {};
    trace.start(Hop::Woken);
  }
}

}  // namespace quorvin::bluez
