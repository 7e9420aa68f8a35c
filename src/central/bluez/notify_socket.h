#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/hop_trace.h"

namespace quorvin::bluez {

// The receiving end of a characteristic's notifications that GattCharacteristic1.AcquireNotify
// handed over: a SOCK_SEQPACKET socket on which bluetoothd writes each notified value as one
// datagram of at most the link's ATT MTU, to this client alone. It closes the other end when
// the link drops, the characteristic goes away or the acquisition ends.
//
// Lives on the D-Bus thread; `on_value` and `on_closed` run there. Destroying it closes the
// socket and runs neither callback again.
class NotifySocket {
 public:
  using ValueHandler = std::function<void(std::vector<std::uint8_t>)>;
  using ClosedHandler = std::function<void()>;

  // Takes ownership of `fd`.
  NotifySocket(asio::io_context& io, int fd, std::uint16_t mtu, ValueHandler on_value, ClosedHandler on_closed);
  ~NotifySocket();

  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

 private:
  void read_next();
  // Delivers every datagram waiting; false once the socket is closed or broken. `trace` holds
  // when the wait for them ended, in a build that traces hops.
  bool drain(HopTrace trace);

  asio::posix::stream_descriptor socket_;
  std::vector<std::uint8_t> buffer_;
  ValueHandler on_value_;
  ClosedHandler on_closed_;
};

}  // namespace quorvin::bluez
