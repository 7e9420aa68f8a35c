// A fault inside the Bluetooth runtime (an exception, where only values should be) keeps the
// caller's answer and reaches the fault hook with its reason.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "realble/fault_report.h"
#include "realble/real_ble_fixture.h"

namespace quorvin {
namespace {

using testing_support::bytes_of;
using testing_support::quorvin_char;

// Collects the faults reported while it lives.
class FaultRecorder {
 public:
  FaultRecorder()
      : previous_(set_fault_hook([this](const Fault& fault) {
          std::lock_guard lock(mutex_);
          faults_.push_back(fault.where + ": " + fault.what);
          changed_.notify_all();
        })) {}
  ~FaultRecorder() { set_fault_hook(previous_); }

  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return faults_.size() >= count; });
    return faults_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> faults_;
  FaultHook previous_;
};

asio::awaitable<OpResult<int>> throws_midway() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::logic_error("a bug in the operation");
}

TEST(FaultReport, AnOperationThatThrowsIsAbandonedAndItsReasonReported) {
  FaultRecorder faults;
  BleRuntime runtime;
  const auto result = runtime.run_to_completion(throws_midway());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (OpError{ErrorCode::Internal, "the Bluetooth operation was abandoned"}));
  EXPECT_EQ(faults.wait_for(1), std::vector<std::string>{"a Bluetooth operation: a bug in the operation"});
}

TEST(FaultReport, ATaskThatThrowsIsReportedAndTheWorkersGoOn) {
  FaultRecorder faults;
  BleRuntime runtime;
  asio::post(runtime.executor(), [] { throw std::runtime_error("a bug in a task"); });
  EXPECT_EQ(faults.wait_for(1), std::vector<std::string>{"a Bluetooth runtime task: a bug in a task"});
  std::promise<bool> ran;
  asio::post(runtime.executor(), [&ran] { ran.set_value(true); });
  EXPECT_TRUE(ran.get_future().get());
}

using FaultReportServing = testing_support::RealBleFixture;

TEST_F(FaultReportServing, APushThatThrowsIsDroppedReportedAndTheNextGoesOut) {
  FaultRecorder faults;
  RealBle& backend = start(/*with_notifier=*/false);
  testing_support::PushRecorder recorder;
  const Notifier recording = recorder.notifier();
  backend.set_notifier(
      make_notifier([&](std::string_view device, std::string_view uuid, std::span<const std::uint8_t> value) {
        if (std::string(value.begin(), value.end()) == "bad") throw std::runtime_error("a bug in the notifier");
        (*recording)(device, uuid, value);
      }));
  ask(testing_support::SCAN);
  ask(testing_support::CONNECT_A);
  ask(testing_support::SUBSCRIBE_C2);
  phone_a_->notify(quorvin_char("c2"), bytes_of("bad"));
  phone_a_->notify(quorvin_char("c2"), bytes_of("good"));
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.pushes(), std::vector<std::string>{"phone-A ae55be01-c0de-e5c1-b1e1-0000000000c2 good"});
  EXPECT_EQ(faults.wait_for(1), std::vector<std::string>{"the notification forwarder: a bug in the notifier"});
}

}  // namespace
}  // namespace quorvin
