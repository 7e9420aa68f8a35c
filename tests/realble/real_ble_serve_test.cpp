#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "main/serve.h"
#include "protocol/base64.h"
#include "realble/real_ble_fixture.h"
#include "support/memory_streams.h"

namespace quorvin {
namespace {

using testing_support::bytes_of;
using testing_support::framed;
using testing_support::frames_of;
using testing_support::MemorySink;
using testing_support::MemorySource;
using testing_support::quorvin_char;

// Hands out the requests, then holds the end of input until `ready` says so (or 20 s pass), so
// serving does not stop while pushes are still on their way.
class GatedSource final : public ByteSource {
 public:
  GatedSource(std::string data, std::function<bool()> ready)
      : inner_(std::move(data), 4096), ready_(std::move(ready)) {}

  ReadOutcome read_some(std::span<std::uint8_t> into) override {
    ReadOutcome outcome = inner_.read_some(into);
    if (outcome.count > 0) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready_() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return outcome;
  }

 private:
  MemorySource inner_;
  std::function<bool()> ready_;
};

// The phone notifies from several threads of its own while the serving thread answers reads:
// every push and every answer must come out as a whole frame, answers in request order and
// each thread's pushes in the order it made them.
using RealBleServing = testing_support::RealBleFixture;

TEST_F(RealBleServing, ANotificationBurstWhileServingLeavesWholeOrderedFrames) {
  constexpr int kThreads = 4;
  constexpr int kPushesPerThread = 2000;
  constexpr int kReads = 2000;

  std::string input =
      framed(R"({"id":"scan","type":"scan"})") + framed(R"({"id":"c","type":"connect","deviceId":"phone-A"})") +
      framed(R"({"id":"u","type":"subscribe","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  for (int i = 0; i < kReads; ++i) {
    input += framed(R"({"id":"r)" + std::to_string(i) +
                    R"(","type":"read","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  }
  MemorySink sink;
  std::atomic<int> phones_done = 0;
  const std::string push_marker = R"("type":"notify")";
  GatedSource source(std::move(input), [&] {
    if (phones_done < kThreads) return false;
    const std::string written = sink.bytes();
    std::size_t count = 0;
    for (auto at = written.find(push_marker); at != std::string::npos; at = written.find(push_marker, at + 1)) ++count;
    return count == static_cast<std::size_t>(kThreads * kPushesPerThread);
  });

  auto created = RealBle::create(std::move(owned_central_), RealBleSettings{std::chrono::milliseconds(1)});
  std::unique_ptr<RealBle> backend = std::move(created.value());

  std::vector<std::thread> phones;
  for (int t = 0; t < kThreads; ++t) {
    phones.emplace_back([this, t, &phones_done] {
      while (!phone_a_->subscribed(quorvin_char("c2"))) std::this_thread::yield();
      for (int i = 0; i < kPushesPerThread; ++i) {
        phone_a_->notify(quorvin_char("c2"), bytes_of(std::to_string(t) + ":" + std::to_string(i)));
      }
      ++phones_done;
    });
  }
  std::thread serving([&] { serve(std::move(backend), source, sink, [](std::string_view) {}); });
  for (auto& phone : phones) phone.join();
  serving.join();

  const std::vector<std::string> frames = frames_of(sink.bytes());
  int next_read = 0;
  std::map<int, int> next_push;
  int pushes = 0;
  for (const std::string& frame : frames) {
    if (frame.rfind(R"({"id":"",)", 0) == 0) {
      const std::string prefix = R"({"id":"","ok":true,"type":"notify","deviceId":"phone-A","valueB64":")";
      const std::string suffix = R"(","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})";
      ASSERT_EQ(frame.rfind(prefix, 0), 0u) << frame;
      ASSERT_EQ(frame.substr(frame.size() - suffix.size()), suffix) << frame;
      const std::string encoded = frame.substr(prefix.size(), frame.size() - prefix.size() - suffix.size());
      const auto value = base64_decode(encoded);
      ASSERT_TRUE(value.has_value()) << frame;
      const std::string text(value->begin(), value->end());
      const int thread = std::stoi(text.substr(0, text.find(':')));
      EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next_push[thread]++) << text;
      ++pushes;
    } else if (frame.rfind(R"({"id":"r)", 0) == 0) {
      EXPECT_EQ(frame, R"({"id":"r)" + std::to_string(next_read++) +
                           R"(","ok":true,"valueB64":"cmVwbHk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
    }
  }
  EXPECT_EQ(next_read, kReads);
  EXPECT_EQ(pushes, kThreads * kPushesPerThread);
}

}  // namespace
}  // namespace quorvin
