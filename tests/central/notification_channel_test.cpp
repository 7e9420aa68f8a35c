#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "central/notification_channel.h"

namespace quorvin {
namespace {

CharNotification value(std::uint8_t byte) { return CharNotification{Uuid128{}, {byte}}; }

// What a sink was given, in order, and on which thread.
struct Taken {
  std::mutex mutex;
  std::vector<std::uint8_t> values;
  std::vector<std::thread::id> threads;

  NotificationChannel::Sink sink() {
    return [this](CharNotification& item) {
      std::lock_guard lock(mutex);
      values.push_back(item.value.at(0));
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::uint8_t> all() {
    std::lock_guard lock(mutex);
    return values;
  }
};

TEST(NotificationChannelSink, TakesWhatWasQueuedFirstThenEachLaterValueOnThePushingThreadBeforePushReturns) {
  NotificationChannel channel;
  Taken taken;
  channel.push(value(1));
  channel.push(value(2));
  channel.deliver_to(taken.sink());
  EXPECT_EQ(taken.all(), (std::vector<std::uint8_t>{1, 2}));

  std::vector<std::uint8_t> when_push_returned;
  std::thread::id pusher;
  std::thread([&] {
    pusher = std::this_thread::get_id();
    channel.push(value(3));
    when_push_returned = taken.all();
  }).join();
  EXPECT_EQ(when_push_returned, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(taken.threads.back(), pusher);
}

TEST(NotificationChannelSink, TakesNothingOnceACancelHasReturnedEvenFromAPusherStillRunning) {
  NotificationChannel channel;
  Taken taken;
  channel.deliver_to(taken.sink());
  std::atomic<bool> stop = false;
  std::atomic<int> pushed = 0;
  std::thread phone([&] {
    while (!stop) {
      channel.push(value(7));
      ++pushed;
    }
  });
  while (pushed < 100) std::this_thread::yield();
  channel.cancel();
  const std::size_t at_cancel = taken.all().size();
  const int pushed_at_cancel = pushed;
  while (pushed < pushed_at_cancel + 100) std::this_thread::yield();
  stop = true;
  phone.join();
  EXPECT_GT(at_cancel, 0u);
  EXPECT_EQ(taken.all().size(), at_cancel);
}

TEST(NotificationChannelSink, IsLetGoWhenTheChannelEndsOrIsCancelledAndNeverKeptOnAnEndedOne) {
  // The sink holds the notifier and with it the output queue, which closes only when every
  // holder has let go.
  enum class How { End, Cancel, AttachAfterEnd };
  for (const How how : {How::End, How::Cancel, How::AttachAfterEnd}) {
    NotificationChannel channel;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    std::vector<std::uint8_t> values;
    NotificationChannel::Sink sink = [held = std::move(held), &values](CharNotification& item) {
      values.push_back(item.value.at(0));
    };
    channel.push(value(1));
    if (how == How::AttachAfterEnd) {
      channel.end();
      channel.deliver_to(std::move(sink));
    } else {
      channel.deliver_to(std::move(sink));
      if (how == How::End) channel.end();
      if (how == How::Cancel) channel.cancel();
    }
    channel.push(value(2));
    EXPECT_TRUE(watch.expired()) << static_cast<int>(how);
    EXPECT_EQ(values, std::vector<std::uint8_t>{1}) << static_cast<int>(how);
  }
}

}  // namespace
}  // namespace quorvin
