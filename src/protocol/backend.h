#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "protocol/op_error.h"

namespace quorvin {

// Pushes one characteristic value to the host. May be called from any thread; it never
// waits for the browser. Shared by reference count between the host and backend tasks.
using NotifyFunction = void(std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value);
using Notifier = std::shared_ptr<const std::function<NotifyFunction>>;

inline Notifier make_notifier(std::function<NotifyFunction> function) {
  return std::make_shared<const std::function<NotifyFunction>>(std::move(function));
}

// What the dispatcher asks of a phone connection.
//
// Notes for implementers:
// - Every operation is called on the serving thread, one at a time, after the dispatcher has
//   validated the request: uuids are allowlisted and lower-case, values already decoded.
// - Failures are returned as OpError values; nothing may throw out of an operation.
// - `disconnect` is also called once when serving ends, without a request.
// - The notifier may be called from inside an operation or from the backend's own threads.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual bool status() = 0;
  virtual OpResult<std::vector<DeviceEntry>> scan() = 0;
  virtual OpResult<std::vector<std::string>> connect(std::string_view device_id) = 0;
  virtual OpResult<void> disconnect() = 0;
  virtual OpResult<void> subscribe(std::string_view device_id, std::string_view uuid) = 0;
  virtual OpResult<Bytes> read(std::string_view device_id, std::string_view uuid) = 0;
  virtual OpResult<void> write(std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value,
                               bool with_response) = 0;
  virtual void set_notifier(Notifier notifier) = 0;
};

}  // namespace quorvin
