#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "central/completion.h"
#include "central/uuid.h"
#include "common/hop_trace.h"

namespace quorvin {

// One value a peripheral notified (or indicated) for one of its characteristics.
struct CharNotification {
  CharNotification() = default;
  CharNotification(Uuid128 characteristic, std::vector<std::uint8_t> bytes)
      : uuid(characteristic), value(std::move(bytes)) {}

  Uuid128 uuid;
  std::vector<std::uint8_t> value;
  [[no_unique_address]] HopTrace trace;  // empty unless the build traces hops
};

// The way between a central, which pushes what a peripheral notifies from whatever thread its
// platform delivers on, and the one reader that forwards the values. Nothing is dropped or
// reordered: values wait, unbounded, until the reader takes them.
//
// The reader either awaits each value (next) or hands the channel a sink once (deliver_to), which
// then receives every value on the thread that pushes it: on a machine with one processor a value
// that changes threads pays a scheduler round trip, and the central's thread is already running.
class NotificationChannel {
 public:
  // Takes one value, on the thread that pushes it, where it must be quick and must never wait.
  using Sink = std::function<void(CharNotification& item)>;

  // Any thread. Ignored once the channel has ended or been cancelled. With a sink, the sink
  // has the value when this returns.
  void push(CharNotification item);

  // Any thread. The reader still receives what is queued, then sees the end; a sink is
  // released.
  void end();

  // Any thread. The reader's pending and later waits see the end at once; queued items are
  // dropped and a sink is released. This is how a forwarder is stopped: it waits at most for
  // the one value a sink may be taking at that moment, and no value reaches the sink after.
  void cancel();

  // The one reader, on a runtime executor: the next item, or nothing once the channel has
  // ended or been cancelled. Completes on the awaiting coroutine's executor.
  asio::awaitable<std::optional<CharNotification>> next();

  // The one reader, instead of next(), once: the values queued so far go to `sink` now, on this
  // thread, and every later one on the thread that pushes it, in the order of the pushes, one
  // at a time, until the channel ends or is cancelled. The sink must not call back into the
  // channel.
  void deliver_to(Sink sink);

 private:
  using Waiter = Resumer<std::optional<CharNotification>>;

  std::optional<CharNotification> take_locked();

  // Held while the sink takes a value, so that values reach it one at a time and in order, and
  // none after a cancel has returned.
  std::mutex mutex_;
  std::deque<CharNotification> items_;
  bool ended_ = false;
  bool cancelled_ = false;
  std::optional<Waiter> waiter_;
  Sink sink_;
};

// A connected peripheral's notification stream as the backend sees it: the reading end of a
// shared channel.
class NotificationStream {
 public:
  explicit NotificationStream(std::shared_ptr<NotificationChannel> channel) : channel_(std::move(channel)) {}

  asio::awaitable<std::optional<CharNotification>> next() { return channel_->next(); }
  const std::shared_ptr<NotificationChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<NotificationChannel> channel_;
};

}  // namespace quorvin
