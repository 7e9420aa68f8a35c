#include "corebluetooth/serial_queue.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvin::testing_support {

SerialQueue::SerialQueue(VirtualClock* clock) : clock_(clock), thread_([this] { run(); }) {
  // Time moved: what fell due runs.
  if (clock_ != nullptr) {
    watch_ = clock_->watch([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
}

SerialQueue::~SerialQueue() { stop(); }

void SerialQueue::stop() {
  if (clock_ != nullptr) clock_->unwatch(watch_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  ready_.clear();
  timed_.clear();
}

// Both notify under the lock, so that a poster on another thread is done with the queue once
// the queue can see its task.
void SerialQueue::post(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  ready_.push_back(std::move(task));
  changed_.notify_all();
}

void SerialQueue::post_after(std::chrono::nanoseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  timed_.emplace(now() + delay, std::move(task));
  changed_.notify_all();
}

void SerialQueue::sync(const Task& task) {
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::exception_ptr failure;
  post([&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(done_mutex);
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_changed.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

void SerialQueue::drain() {
  for (;;) {
    sync([] {});
    std::lock_guard lock(mutex_);
    if (ready_.empty() && !busy_) return;
  }
}

void SerialQueue::assert_on_queue(const char* what) const {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::fprintf(stderr, "%s called off its queue\n", what);
  std::abort();
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto due = now();
    while (!timed_.empty() && timed_.begin()->first <= due) {
      ready_.push_back(std::move(timed_.begin()->second));
      timed_.erase(timed_.begin());
    }
    if (ready_.empty()) {
      if (timed_.empty() || clock_ != nullptr) {
        // On a virtual clock, time moves only with the test, which wakes the queue.
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, timed_.begin()->first);
      }
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    busy_ = true;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    busy_ = false;
  }
}

}  // namespace quorvin::testing_support
