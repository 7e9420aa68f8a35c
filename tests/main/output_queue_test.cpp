#include "main/output_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace quorvin {
namespace {

std::vector<std::string> bodies_of(const std::deque<QueuedBodies>& batch) {
  std::vector<std::string> all;
  for (const QueuedBodies& entry : batch) {
    if (entry.run.block) {
      for_each_body(entry.run, [&](std::string_view body) {
        all.emplace_back(body);
        return true;
      });
    } else {
      all.push_back(entry.body);
    }
  }
  return all;
}

std::vector<std::string> drain(QueueConsumer& consumer) {
  std::vector<std::string> all;
  std::deque<QueuedBodies> batch;
  while (consumer.take_all(batch)) {
    for (std::string& body : bodies_of(batch)) all.push_back(std::move(body));
    batch.clear();
  }
  return all;
}

// Encodes `body` in place the way the serve loop does and queues it.
bool put_in_block(QueueProducer& producer, BlockFiller& blocks, std::string_view body) {
  const std::span<char> space = blocks.space(body.size());
  if (space.empty()) return false;
  std::memcpy(space.data(), body.data(), body.size());
  return producer.put(QueuedBodies{{}, blocks.commit(body.size())});
}

// A body of its own, as an answer too large for a block or a push goes.
bool put_alone(QueueProducer& producer, std::string body) { return producer.put(QueuedBodies{std::move(body), {}}); }

TEST(OutputQueue, DeliversInPutOrderThenClosesWhenTheLastProducerGoes) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  {
    QueueProducer a = queue.producer();
    QueueProducer b = a;
    EXPECT_TRUE(put_alone(a, "1"));
    EXPECT_TRUE(put_alone(b, "2"));
    EXPECT_TRUE(put_alone(a, "3"));
  }
  EXPECT_EQ(drain(consumer), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(OutputQueue, RefusesBodiesOnceTheConsumerHasGone) {
  OutputQueue queue;
  QueueProducer producer = queue.producer();
  { QueueConsumer consumer = queue.consumer(); }
  EXPECT_FALSE(put_alone(producer, "late"));
}

TEST(OutputQueue, CloseRefusesNewBodiesButKeepsQueuedOnes) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  QueueProducer producer = queue.producer();
  EXPECT_TRUE(put_alone(producer, "queued"));
  queue.close();
  EXPECT_FALSE(put_alone(producer, "refused"));
  EXPECT_EQ(drain(consumer), std::vector<std::string>{"queued"});
}

TEST(OutputQueue, BodiesEncodedInBlocksKeepTheirPlaceAmongTheOthers) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  QueueProducer producer = queue.producer();
  BlockFiller blocks;
  ASSERT_TRUE(put_in_block(producer, blocks, "a1"));
  ASSERT_TRUE(put_in_block(producer, blocks, ""));
  ASSERT_TRUE(put_in_block(producer, blocks, "a3"));
  ASSERT_TRUE(put_alone(producer, "push"));
  ASSERT_TRUE(put_in_block(producer, blocks, "a4"));

  std::deque<QueuedBodies> batch;
  ASSERT_TRUE(consumer.take_all(batch));
  EXPECT_EQ(bodies_of(batch), (std::vector<std::string>{"a1", "", "a3", "push", "a4"}));
  EXPECT_EQ(batch.size(), 3u);  // bodies queued one after another in a block share an entry

  // Bodies go on into fresh blocks when one is full; the written ones stay intact.
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(40 + i % 50, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(put_in_block(producer, blocks, expected.back()));
  }
  ASSERT_TRUE(consumer.take_all(batch));
  EXPECT_EQ(bodies_of(batch), expected);

  // One larger than a block has no place in one; once the writer is gone, runs are refused.
  EXPECT_TRUE(blocks.space(BodyBlock::kSize).empty());
  consumer.release();
  EXPECT_FALSE(put_in_block(producer, blocks, "late"));
}

// The consumer looks for the next answer after a batch only when one is likely to follow soon:
// after an answer (the browser's next request is a round trip away) or while the serving loop
// works on a request. A push comes when the phone sends one; looking for more after it would
// only keep the consumer's processor from the browser.
TEST(OutputQueue, LooksForWorkAfterABatchOnlyWhenAnAnswerHasComeOrIsOnItsWay) {
  enum Step { Answer, Push, ExpectAnswer, Take, EndQueue };
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool looks;
  } cases[] = {
      {"an answer", {Answer, Take}, true},
      {"a push alone", {Push, Take}, false},
      {"a push while an answer is on its way", {ExpectAnswer, Push, Take}, true},
      {"a push and an answer", {Push, Answer, Take}, true},
      {"a push after the answer that was expected came and went", {ExpectAnswer, Answer, Take, Push, Take}, false},
      {"an answer to the end of the queue", {Answer, EndQueue, Take}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue;
    QueueConsumer consumer = queue.consumer();
    consumer.set_spin_window(std::chrono::nanoseconds::zero());  // only the decision is looked at
    QueueProducer answers = queue.producer();
    QueueProducer pushes = queue.push_producer();
    std::deque<QueuedBodies> batch;
    for (const Step step : c.steps) {
      switch (step) {
        case Answer: ASSERT_TRUE(put_alone(answers, "answer")); break;
        case Push: ASSERT_TRUE(put_alone(pushes, "push")); break;
        case ExpectAnswer: answers.expect_answer(); break;
        case Take: ASSERT_TRUE(consumer.take_all(batch)); break;
        case EndQueue: queue.close(); break;
      }
    }
    EXPECT_EQ(consumer.looks_before_sleeping(), c.looks);
  }
}

TEST(OutputQueue, LooksForWorkOnlyWhereAnotherProcessorCanProduceMeanwhile) {
  using namespace std::chrono_literals;
  EXPECT_EQ(QueueConsumer::spin_window_for(1), 0ns);
  for (const unsigned processors : {0u, 2u, 64u}) {
    EXPECT_EQ(QueueConsumer::spin_window_for(processors), QueueConsumer::kDefaultSpinWindow) << processors;
  }
}

// Puts kPerThread bodies from each of kThreads threads while a reader drains `consumer`, and
// checks that every body arrives once, in its producer's order. A producer that yields every
// `yield_every` puts lets the consumer run dry, so that it spins or sleeps between bodies.
void check_concurrent_puts(OutputQueue& queue, QueueConsumer& consumer, int yield_every) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::optional<QueueProducer> opening = queue.producer();  // the queue is open from the start
  std::vector<std::string> received;
  std::thread reader([&] { received = drain(consumer); });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([producer = queue.producer(), t, yield_every]() mutable {
        for (int i = 0; i < kPerThread; ++i) {
          ASSERT_TRUE(put_alone(producer, std::to_string(t) + ":" + std::to_string(i)));
          if (yield_every != 0 && i % yield_every == 0) std::this_thread::yield();
        }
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

TEST(OutputQueue, KeepsEachProducersOrderUnderConcurrentPuts) {
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  check_concurrent_puts(queue, consumer, 0);
}

// After each batch the consumer looks for the next one without the lock before it sleeps.
// Whether it is spinning, sleeping or going from one to the other when a put comes, nothing
// is lost or reordered. With a spin window longer than any test, a put or the end of the
// queue that went unnoticed while spinning would hang the test instead of passing it.
TEST(OutputQueue, KeepsEachProducersOrderWhetherTheConsumerSpinsOrSleeps) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    std::chrono::nanoseconds spin_window;
    int yield_every;
  } cases[] = {
      {"never spins, producers pause", 0ns, 16},
      {"default window, producers pause", QueueConsumer::kDefaultSpinWindow, 16},
      {"default window, producers flat out", QueueConsumer::kDefaultSpinWindow, 0},
      {"spins for good, producers pause", 1h, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue;
    QueueConsumer consumer = queue.consumer();
    consumer.set_spin_window(c.spin_window);
    check_concurrent_puts(queue, consumer, c.yield_every);
  }
}

}  // namespace
}  // namespace quorvin
