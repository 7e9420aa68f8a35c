#include "central/bluez/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/error.hpp>

namespace quorvin::bluez {
namespace {

// The smallest ATT MTU (the LE default), should BlueZ ever report less.
constexpr std::size_t MINIMUM_ATT_MTU = 23;

}  // namespace

NotifySocket::NotifySocket(asio::io_context& io, int fd, std::uint16_t mtu, ValueHandler on_value,
                           ClosedHandler on_closed)
    : socket_(io, fd),
      buffer_(std::max<std::size_t>(mtu, MINIMUM_ATT_MTU)),
      on_value_(std::move(on_value)),
      on_closed_(std::move(on_closed)) {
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
    if (ec || !drain()) {
      ClosedHandler closed = on_closed_;
      closed();
      return;
    }
    read_next();
  });
}

bool NotifySocket::drain() {
  const int fd = socket_.native_handle();
  for (;;) {
    const ssize_t size = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (size > 0) {
      on_value_(std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + size));
      continue;
    }
    if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Zero bytes: an empty notification, or the end once bluetoothd has closed its end, which
    // the socket then reports as hung up. An empty value sent just before the close is lost.
    pollfd state{fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return false;
    on_value_({});
  }
}

}  // namespace quorvin::bluez
