#include "central/notification_channel.h"

#include <utility>

namespace quorvin {

void NotificationChannel::push(CharNotification item) {
  if (!item.trace.active()) item.trace = current_hop_trace();
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_) return;
    if (sink_) {
      sink_(item);
      return;
    }
    if (!waiter_) {
      items_.push_back(std::move(item));
      return;
    }
    waiter.swap(waiter_);
  }
  (*waiter)(std::move(item));
}

void NotificationChannel::end() {
  std::optional<Waiter> waiter;
  Sink released;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // A waiting reader has nothing queued, so the end reaches it now.
    waiter.swap(waiter_);
    released.swap(sink_);
  }
  if (waiter) (*waiter)(std::nullopt);
}

void NotificationChannel::cancel() {
  std::optional<Waiter> waiter;
  Sink released;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    items_.clear();
    waiter.swap(waiter_);
    released.swap(sink_);
  }
  if (waiter) (*waiter)(std::nullopt);
}

void NotificationChannel::deliver_to(Sink sink) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  while (!items_.empty()) {
    CharNotification item = std::move(items_.front());
    items_.pop_front();
    sink(item);
  }
  if (!ended_) sink_ = std::move(sink);
}

std::optional<CharNotification> NotificationChannel::take_locked() {
  CharNotification item = std::move(items_.front());
  items_.pop_front();
  return item;
}

asio::awaitable<std::optional<CharNotification>> NotificationChannel::next() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) co_return std::nullopt;
    if (!items_.empty()) co_return take_locked();
    if (ended_) co_return std::nullopt;
  }
  // Nothing queued: wait, re-checking under the lock in case a push came in between.
  co_return co_await await_callback<std::optional<CharNotification>>([this](Waiter resume) {
    std::unique_lock lock(mutex_);
    if (!cancelled_ && !items_.empty()) {
      auto item = take_locked();
      lock.unlock();
      resume(std::move(item));
      return;
    }
    if (cancelled_ || ended_) {
      lock.unlock();
      resume(std::nullopt);
      return;
    }
    waiter_.emplace(std::move(resume));
  });
}

}  // namespace quorvin
