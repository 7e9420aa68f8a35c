#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "central/notification_channel.h"
#include "protocol/backend.h"
#include "realble/ble_runtime.h"

namespace quorvin {

// The running forwarder of a connection; it only serves to stop the task.
class ForwarderHandle {
 public:
  explicit ForwarderHandle(std::weak_ptr<NotificationChannel> stream) : stream_(std::move(stream)) {}

  // Any thread; returns at once. A value being delivered is delivered whole; from its next
  // wait on the stream the task ends without delivering anything more.
  void cancel() const;

 private:
  std::weak_ptr<NotificationChannel> stream_;
};

// Starts the connection's forwarder on the runtime: it hands every notification to the notifier,
// in stream order, until the stream ends or the task is cancelled.
ForwarderHandle spawn_forwarder(BleRuntime& runtime, std::string device_id, NotificationStream stream,
                                Notifier notifier);

}  // namespace quorvin
