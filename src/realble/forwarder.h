#pragma once

#include <memory>
#include <string>

#include "central/notification_channel.h"
#include "protocol/backend.h"

namespace quorvin {

// The running forwarder of a connection; it only serves to stop it.
class ForwarderHandle {
 public:
  explicit ForwarderHandle(std::weak_ptr<NotificationChannel> stream) : stream_(std::move(stream)) {}

  // Any thread. A value being delivered is delivered whole before this returns; nothing of the
  // stream is delivered after.
  void cancel() const;

 private:
  std::weak_ptr<NotificationChannel> stream_;
};

// Starts forwarding the connection's notifications to the notifier: every value, in stream
// order, until the stream ends or the forwarder is cancelled. The values queued so far are
// delivered before this returns, on this thread; every later one on the thread on which the
// central pushes it, straight into the notifier, which never waits: no runtime worker stands
// between the central and the output queue, so a value changes threads at most once on its
// way to standard output: to the output writer, unless the notifier writes it on this thread.
ForwarderHandle start_forwarder(std::string device_id, NotificationStream stream, Notifier notifier);

}  // namespace quorvin
