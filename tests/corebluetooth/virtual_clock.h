#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quorvin::testing_support {

// Time that moves only when the test says so, for queues that run timed tasks: a wait of
// thirty seconds is one advance(30s), instant, and a limit can be tested to the nanosecond.
// Any thread.
class VirtualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using Watch = std::uint64_t;

  time_point now() const { return time_point(std::chrono::nanoseconds(now_.load())); }

  // Moves time on and tells every watcher, which runs what fell due on its own thread.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_.fetch_add(by.count());
    for (auto& [watch, moved] : watchers_) moved();
  }

  // `moved` runs (under the clock's lock: it must not wait for the clock) after every advance,
  // until unwatch().
  Watch watch(std::function<void()> moved) {
    std::lock_guard lock(mutex_);
    watchers_.emplace(next_watch_, std::move(moved));
    return next_watch_++;
  }
  void unwatch(Watch watch) {
    std::lock_guard lock(mutex_);
    watchers_.erase(watch);
  }

 private:
  // Read without the lock, so that a watcher may be waited for by a reader of the time.
  std::atomic<std::int64_t> now_{0};
  std::mutex mutex_;
  std::map<Watch, std::function<void()>> watchers_;
  Watch next_watch_ = 0;
};

}  // namespace quorvin::testing_support
