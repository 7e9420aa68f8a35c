#pragma once

#include <cstdint>
#include <deque>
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

// The queue between a central, which pushes what a peripheral notifies from whatever thread its
// platform delivers on, and the one reader that forwards the values. Nothing is dropped or
// reordered: the queue is unbounded, so a slow reader never loses a value.
class NotificationChannel {
 public:
  // Any thread. Ignored once the channel has ended or been cancelled.
  void push(CharNotification item);

  // Any thread. The reader still receives what is queued, then sees the end.
  void end();

  // Any thread. The reader's pending and later waits see the end at once; queued items are
  // dropped. This is how a forwarder is stopped without waiting for it.
  void cancel();

  // The one reader, on a runtime executor: the next item, or nothing once the channel has
  // ended or been cancelled. Completes on the awaiting coroutine's executor.
  asio::awaitable<std::optional<CharNotification>> next();

 private:
  using Waiter = Resumer<std::optional<CharNotification>>;

  std::optional<CharNotification> take_locked();

  std::mutex mutex_;
  std::deque<CharNotification> items_;
  bool ended_ = false;
  bool cancelled_ = false;
  std::optional<Waiter> waiter_;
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
