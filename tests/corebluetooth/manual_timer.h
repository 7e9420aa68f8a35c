#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "central/corebluetooth/queue_work.h"

namespace quorvin::testing_support {

// Timers on time the test moves: tasks run inside advance(), once their delay has passed, in
// the order they fall due. Single-threaded, for the central's parts on their own.
class ManualTimer {
 public:
  corebluetooth::Timer timer() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      due_.emplace(now_ + delay, std::move(task));
    };
  }

  void advance(std::chrono::nanoseconds by) {
    const auto until = now_ + by;
    while (!due_.empty() && due_.begin()->first <= until) {
      auto node = due_.extract(due_.begin());
      now_ = node.key();
      node.mapped()();
    }
    now_ = until;
  }

  std::size_t waiting() const { return due_.size(); }

 private:
  std::chrono::nanoseconds now_{0};
  std::multimap<std::chrono::nanoseconds, std::function<void()>> due_;
};

}  // namespace quorvin::testing_support
