#include "output_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvin {
namespace {

std::vector<std::string> drain(QueueConsumer& consumer) {
  std::vector<std::string> all;
  std::deque<std::string> batch;
  while (consumer.take_all(batch)) {
    all.insert(all.end(), batch.begin(), batch.end());
    batch.clear();
  }
  return all;
}

TEST(OutputQueue, DeliversInPutOrderThenClosesWhenTheLastProducerGoes) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  {
    QueueProducer a = queue.producer();
    QueueProducer b = a;
    EXPECT_FALSE(a.put("1").has_value());
    EXPECT_FALSE(b.put("2").has_value());
    EXPECT_FALSE(a.put("3").has_value());
  }
  EXPECT_EQ(drain(consumer), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(OutputQueue, HandsTheBodyBackOnceTheConsumerHasGone) {
  OutputQueue queue;
  QueueProducer producer = queue.producer();
  { QueueConsumer consumer = queue.consumer(); }
  EXPECT_EQ(producer.put("late"), std::optional<std::string>("late"));
}

TEST(OutputQueue, CloseRefusesNewBodiesButKeepsQueuedOnes) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  QueueProducer producer = queue.producer();
  EXPECT_FALSE(producer.put("queued").has_value());
  queue.close();
  EXPECT_TRUE(producer.put("refused").has_value());
  EXPECT_EQ(drain(consumer), std::vector<std::string>{"queued"});
}

TEST(OutputQueue, HandsBuffersTheConsumerFinishedWithBackToProducers) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  QueueProducer producer = queue.producer();
  const std::string long_body(200, 'x');
  ASSERT_FALSE(producer.put(long_body).has_value());
  std::deque<std::string> batch;
  ASSERT_TRUE(consumer.take_all(batch));
  ASSERT_EQ(batch, std::deque<std::string>{long_body});
  const std::size_t capacity = batch.front().capacity();
  batch.front().clear();  // written: emptied, capacity kept

  ASSERT_FALSE(producer.put("next").has_value());
  ASSERT_TRUE(consumer.take_all(batch));  // offers the emptied buffer
  EXPECT_EQ(batch, std::deque<std::string>{"next"});

  std::string recycled;
  ASSERT_FALSE(producer.put("third", &recycled).has_value());
  EXPECT_TRUE(recycled.empty());
  EXPECT_EQ(recycled.capacity(), capacity);
}

TEST(OutputQueue, KeepsEachProducersOrderUnderConcurrentPuts) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  std::optional<QueueProducer> opening = queue.producer();  // the queue is open from the start
  std::vector<std::string> received;
  std::thread reader([&] { received = drain(consumer); });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([producer = queue.producer(), t]() mutable {
        for (int i = 0; i < kPerThread; ++i) ASSERT_FALSE(producer.put(std::to_string(t) + ":" + std::to_string(i)).has_value());
      });
    }
    opening.reset();
  }
  reader.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& body : received) {
    const int t = body[0] - '0';
    ASSERT_EQ(body, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

}  // namespace
}  // namespace quorvin
