#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/backend.h"

namespace quorvin::testing_support {

// What a backend pushed, in order, as "deviceId uuid value" lines; waits are bounded.
class PushRecorder {
 public:
  Notifier notifier() {
    return make_notifier([this](std::string_view device, std::string_view uuid, std::span<const std::uint8_t> value) {
      std::lock_guard lock(mutex_);
      pushes_.push_back(std::string(device) + " " + std::string(uuid) + " " + std::string(value.begin(), value.end()));
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    });
  }

  // True once `count` pushes have arrived, false if they do not within a few seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pushes_.size() >= count; });
  }

  std::vector<std::string> pushes() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }

  // The thread each push was made on, in the same order.
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pushes_;
  std::vector<std::thread::id> threads_;
};

}  // namespace quorvin::testing_support
