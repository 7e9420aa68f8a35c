#include "main/output_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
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

// Puts kPerThread bodies from each of kThreads threads while a reader drains `consumer`, and
// checks that every body arrives once, in its producer's order. A producer that yields every
// `yield_every` puts lets the consumer run dry, so that it sleeps between bodies.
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

// Whether the consumer always finds more or goes to sleep between bodies and is woken, nothing
// is lost or reordered; a put or the end of the queue that went unnoticed would hang the test.
TEST(OutputQueue, KeepsEachProducersOrderUnderConcurrentPuts) {
  for (const int yield_every : {0, 16}) {
    SCOPED_TRACE(yield_every == 0 ? "producers flat out" : "producers pause");
    OutputQueue queue;
    QueueConsumer consumer = queue.consumer();
    check_concurrent_puts(queue, consumer, yield_every);
  }
}

// The bodies of one entry, as the writer would frame them.
std::vector<std::string> bodies_in(const QueuedBodies& entry) {
  std::deque<QueuedBodies> one;
  one.push_back(entry);
  return bodies_of(one);
}

// Stands for the output writer's work on a producer's thread: appends what it writes to `out`,
// or answers `outcome` without writing. With `hold` it waits inside the write until released,
// so that a test can act while a producer has the output.
class WriteHereInto final : public WriteHere {
 public:
  WriteHereInto(std::vector<std::string>& out, std::mutex& out_mutex, Outcome outcome = Outcome::Written)
      : out_(out), out_mutex_(out_mutex), outcome_(outcome) {}

  Outcome write(QueuedBodies& entry) override {
    ++calls;
    writer_thread = std::this_thread::get_id();
    {
      std::lock_guard lock(out_mutex_);
      out_when_called = out_;
    }
    if (hold) {
      entered.count_down();
      released.wait();
    }
    if (outcome_ == Outcome::Written) {
      std::lock_guard lock(out_mutex_);
      for (std::string& body : bodies_in(entry)) out_.push_back(std::move(body));
    }
    return outcome_;
  }

  int calls = 0;
  std::thread::id writer_thread;
  std::vector<std::string> out_when_called;  // what was out when the producer had the output
  bool hold = false;
  std::latch entered{1};
  std::latch released{1};

 private:
  std::vector<std::string>& out_;
  std::mutex& out_mutex_;
  Outcome outcome_;
};

// The output as a consumer thread and producers writing here together make it.
struct SharedOutput {
  std::mutex mutex;
  std::vector<std::string> frames;
  bool ended = false;

  std::jthread consume(QueueConsumer& consumer) {
    return std::jthread([this, &consumer] {
      std::deque<QueuedBodies> batch;
      while (consumer.take_all(batch)) {
        std::lock_guard lock(mutex);
        for (std::string& body : bodies_of(batch)) frames.push_back(std::move(body));
      }
      std::lock_guard lock(mutex);
      ended = true;
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

// Bounded: a consumer that never sleeps fails the test instead of hanging it.
void wait_until_consumer_sleeps(const OutputQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!queue.consumer_sleeps()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the consumer never went to sleep";
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// An answer as the serving loop puts it, encoded in place in a block, or a push, alone.
QueuedBodies entry_of(bool in_block, BlockFiller& blocks, std::string_view body) {
  if (!in_block) return QueuedBodies{std::string(body), {}};
  const std::span<char> space = blocks.space(body.size());
  std::memcpy(space.data(), body.data(), body.size());
  return QueuedBodies{{}, blocks.commit(body.size())};
}

// What a producer writing here does to the output, by the writer's outcome and where the
// consumer is: a consumer asleep over an empty queue is left asleep by a written entry, takes
// one the writer left, and ends with a failed write; one that has not come for work yet (it may
// be about to take what is queued) takes the entry after the rest. Answers and pushes alike.
TEST(OutputQueue, AnEntryIsWrittenHereOnlyWhileTheConsumerSleepsOverAnEmptyQueue) {
  using Outcome = WriteHere::Outcome;
  const struct {
    const char* name;
    bool consumer_sleeps;
    Outcome outcome;
    int writer_calls;
    bool later_puts;                  // whether the output still takes anything afterwards
    std::vector<std::string> frames;  // after a later "a" put and the close
  } cases[] = {
      {"written here", true, Outcome::Written, 1, true, {"e", "a"}},
      {"not now: queued", true, Outcome::NotNow, 1, true, {"e", "a"}},
      {"failed: the output ends", true, Outcome::Failed, 1, false, {}},
      {"consumer not yet come for work: queued", false, Outcome::Written, 0, true, {"e", "a"}},
  };
  for (const auto& c : cases) {
    for (const bool in_block : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_block ? ", an answer in a block" : ", a push alone"));
      OutputQueue queue;
      QueueConsumer consumer = queue.consumer();
      QueueProducer answers = queue.producer();
      QueueProducer pushes = queue.producer();
      BlockFiller blocks;
      SharedOutput output;
      WriteHereInto writer(output.frames, output.mutex, c.outcome);
      {
        std::jthread consuming;
        if (c.consumer_sleeps) {
          consuming = output.consume(consumer);
          wait_until_consumer_sleeps(queue);
        }
        QueueProducer& producer = in_block ? answers : pushes;
        EXPECT_TRUE(producer.put_or_write_here(entry_of(in_block, blocks, "e"), writer));
        EXPECT_EQ(writer.calls, c.writer_calls);
        if (c.writer_calls > 0) {
          EXPECT_EQ(writer.writer_thread, std::this_thread::get_id());
        }
        if (c.writer_calls > 0 && c.outcome == Outcome::Written) {
          EXPECT_TRUE(queue.consumer_sleeps());  // nobody woke it
        }
        EXPECT_EQ(put_alone(answers, "a"), c.later_puts) << "puts after a failed write are refused";
        EXPECT_EQ(put_alone(pushes, "later"), c.later_puts);
        queue.close();
        if (!c.consumer_sleeps) consuming = output.consume(consumer);
      }
      std::vector<std::string> expected = c.frames;
      if (c.later_puts) expected.push_back("later");
      EXPECT_EQ(output.frames, expected);
      EXPECT_TRUE(output.ended);
    }
  }
}

// A consumer that has not come for what is queued, or has been woken for it and not yet run,
// takes the entry after it. A woken consumer may also have written what was queued and gone
// back to sleep before the entry comes, and the entry may then be written here, after it. The
// woken consumer usually runs within microseconds: the case is tried many times so that an
// entry written in the window before it runs shows.
TEST(OutputQueue, AnEntryIsQueuedBehindWhatTheConsumerHasNotTaken) {
  for (const bool consumer_started : {false, true}) {
    SCOPED_TRACE(consumer_started ? "consumer woken for the answer" : "consumer not yet taking");
    for (int attempt = 0; attempt < (consumer_started ? 500 : 1); ++attempt) {
      OutputQueue queue;
      QueueConsumer consumer = queue.consumer();
      SharedOutput output;
      WriteHereInto writer(output.frames, output.mutex);
      std::jthread consuming;
      // Released before the consumer is joined, whichever way the test leaves.
      QueueProducer answers = queue.producer();
      QueueProducer pushes = queue.producer();
      if (consumer_started) {
        consuming = output.consume(consumer);
        wait_until_consumer_sleeps(queue);
      }
      ASSERT_TRUE(put_alone(answers, "a"));
      ASSERT_TRUE(pushes.put_or_write_here(QueuedBodies{"p", {}}, writer));
      if (!consumer_started) {
        ASSERT_EQ(writer.calls, 0);
      } else if (writer.calls > 0) {
        ASSERT_EQ(writer.out_when_called, std::vector<std::string>{"a"}) << "written here before the answer was out";
      }
      answers.release();
      pushes.release();
      if (!consumer_started) consuming = output.consume(consumer);
      consuming.join();
      ASSERT_EQ(output.frames, (std::vector<std::string>{"a", "p"}));
    }
  }
}

// While a producer writes here the consumer takes nothing, another producer does not write
// here too, and the queue's end waits for the write: an answer put meanwhile comes after the
// push, whether its producer tried to write it here or not, and the consumer ends only after it.
TEST(OutputQueue, WhileAProducerWritesHereTheConsumerNeitherWritesNorEnds) {
  enum Meanwhile { PutAnswer, TryToWriteAnswerHere, CloseQueue };
  for (const Meanwhile meanwhile : {PutAnswer, TryToWriteAnswerHere, CloseQueue}) {
    SCOPED_TRACE(meanwhile == PutAnswer              ? "answer put meanwhile"
                 : meanwhile == TryToWriteAnswerHere ? "answer tried here meanwhile"
                                                     : "queue closed meanwhile");
    OutputQueue queue;
    QueueConsumer consumer = queue.consumer();
    QueueProducer answers = queue.producer();
    QueueProducer pushes = queue.producer();
    SharedOutput output;
    WriteHereInto writer(output.frames, output.mutex);
    writer.hold = true;
    WriteHereInto answer_writer(output.frames, output.mutex);
    std::jthread consuming = output.consume(consumer);
    wait_until_consumer_sleeps(queue);
    std::jthread pushing([&] { EXPECT_TRUE(pushes.put_or_write_here(QueuedBodies{"p", {}}, writer)); });
    writer.entered.wait();
    switch (meanwhile) {
      case PutAnswer: EXPECT_TRUE(put_alone(answers, "a")); break;
      case TryToWriteAnswerHere:
        EXPECT_TRUE(answers.put_or_write_here(QueuedBodies{"a", {}}, answer_writer));
        EXPECT_EQ(answer_writer.calls, 0) << "two producers had the output at once";
        break;
      case CloseQueue: queue.close(); break;
    }
    // Time for a consumer that did not wait for the write to take the answer or end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(output.snapshot(), std::vector<std::string>{});
    {
      std::lock_guard lock(output.mutex);
      EXPECT_FALSE(output.ended);
    }
    writer.released.count_down();
    pushing.join();
    // The write's end wakes the consumer for what came meanwhile, with nothing else to wake it.
    const bool closed = meanwhile == CloseQueue;
    const std::vector<std::string> expected =
        closed ? std::vector<std::string>{"p"} : std::vector<std::string>{"p", "a"};
    const auto done = [&] {
      std::lock_guard lock(output.mutex);
      return output.frames == expected && output.ended == closed;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done());
    EXPECT_EQ(output.snapshot(), expected);
    queue.close();  // wakes a consumer left asleep, so that the test ends either way
  }
}

// Producers that write here and producers that queue, answers in blocks and pushes alone, all
// at once: every body arrives once and in its producer's order, and no two ever write at the
// same time.
TEST(OutputQueue, KeepsEachProducersOrderWhenEntriesAreWrittenHere) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  OutputQueue queue;
  QueueConsumer consumer = queue.consumer();
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> written_here{0};

  class CheckedWriteHere final : public WriteHere {
   public:
    CheckedWriteHere(SharedOutput& out, std::atomic<int>& writing, std::atomic<bool>& overlapped,
                     std::atomic<int>& count)
        : out_(out), writing_(writing), overlapped_(overlapped), count_(count) {}
    Outcome write(QueuedBodies& entry) override {
      if (writing_.fetch_add(1) != 0) overlapped_ = true;
      {
        std::lock_guard lock(out_.mutex);
        for (std::string& body : bodies_in(entry)) out_.frames.push_back(std::move(body));
      }
      writing_.fetch_sub(1);
      ++count_;
      return Outcome::Written;
    }

   private:
    SharedOutput& out_;
    std::atomic<int>& writing_;
    std::atomic<bool>& overlapped_;
    std::atomic<int>& count_;
  };

  SharedOutput output;
  {
    std::optional<QueueProducer> opening = queue.producer();
    std::jthread consuming([&] {
      std::deque<QueuedBodies> batch;
      while (consumer.take_all(batch)) {
        if (writing.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard lock(output.mutex);
          for (std::string& body : bodies_of(batch)) output.frames.push_back(std::move(body));
        }
        std::this_thread::yield();  // a write takes a while: producers come meanwhile
        writing.fetch_sub(1);
      }
    });
    // Now and then every producer stops until the consumer has drained the queue and sleeps,
    // and those that write here go on first, so that some entries are sure to be written here.
    std::barrier pause(kThreads, [&]() noexcept { wait_until_consumer_sleeps(queue); });
    std::barrier writers_here_first(kThreads);
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      // Thread 0 writes answers in blocks here, thread 2 pushes; threads 1 and 3 only queue.
      const bool here = t % 2 == 0;
      const bool in_block = t < 2;
      producers.emplace_back([&, producer = queue.producer(), t, here, in_block]() mutable {
        CheckedWriteHere writer(output, writing, overlapped, written_here);
        BlockFiller blocks;
        for (int i = 0; i < kPerThread; ++i) {
          const bool paused = i % 2000 == 0;
          if (paused) pause.arrive_and_wait();
          if (paused && !here) writers_here_first.arrive_and_wait();
          QueuedBodies entry = entry_of(in_block, blocks, std::to_string(t) + ":" + std::to_string(i));
          EXPECT_TRUE(here ? producer.put_or_write_here(std::move(entry), writer) : producer.put(std::move(entry)));
          if (paused && here) writers_here_first.arrive_and_wait();
          if (i % 16 == 0) std::this_thread::yield();
        }
      });
    }
    producers.clear();
    opening.reset();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_GE(written_here, kPerThread / 2000);
  ASSERT_EQ(output.frames.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& body : output.frames) {
    const int t = body[0] - '0';
    ASSERT_EQ(body, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

}  // namespace
}  // namespace quorvin
