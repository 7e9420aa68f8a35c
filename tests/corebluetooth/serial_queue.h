#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "corebluetooth/virtual_clock.h"

namespace quorvin::testing_support {

// A serial queue on a thread of its own, as a dispatch queue: tasks run one at a time in the
// order they were posted, timed tasks once their delay has passed, on the steady clock or on
// a virtual clock that only the test moves.
class SerialQueue {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Timed tasks on `clock`, or on the steady clock when there is none. The clock outlives the
  // queue.
  explicit SerialQueue(VirtualClock* clock = nullptr);
  // Stops the thread; tasks not yet run are dropped unrun.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);
  void post_after(std::chrono::nanoseconds delay, Task task);
  // Runs `task` on the queue after everything posted before it and returns once it has run;
  // what it throws is thrown here. Never from the queue itself.
  void sync(const Task& task);
  // Returns once nothing is ready to run: what the tasks run meanwhile posted has run too.
  // Timed tasks not yet due are left waiting. Never from the queue itself.
  void drain();
  // Ends the thread now; what is still queued never runs. Called by the destructor.
  void stop();
  // Aborts the process, naming `what`, unless called from a task of this queue: what
  // dispatch_assert_queue() does for a dispatch queue.
  void assert_on_queue(const char* what) const;

 private:
  void run();
  Clock::time_point now() const { return clock_ == nullptr ? Clock::now() : clock_->now(); }

  VirtualClock* const clock_;
  VirtualClock::Watch watch_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> ready_;
  std::multimap<Clock::time_point, Task> timed_;
  bool stopping_ = false;
  bool busy_ = false;   // a task is running
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace quorvin::testing_support
