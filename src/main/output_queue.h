#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/hop_trace.h"
#include "main/body_block.h"

namespace quorvin {

// One entry of the queue: a body of its own, or a run of bodies in a block (when run.block is
// set).
struct QueuedBodies {
  QueuedBodies() = default;
  QueuedBodies(std::string alone, BlockRun in_block, HopTrace hops = {})
      : body(std::move(alone)), run(std::move(in_block)), trace(hops) {}

  std::string body;
  BlockRun run;
  [[no_unique_address]] HopTrace trace;  // a push's, in a build that traces hops
};

namespace detail {
struct OutputQueueState;
}

// The single writer's work done on a producer's thread instead, when the queue hands it the
// output (QueueProducer::put_or_write_here).
class WriteHere {
 public:
  enum class Outcome {
    Written,  // the entry is out
    NotNow,   // nothing was written: the entry is to be queued
    Failed,   // the output has failed: nothing more is to be written
  };
  virtual ~WriteHere() = default;
  virtual Outcome write(QueuedBodies& entry) = 0;
};

// A producer handle of the output queue, for answers or pushes alike. Copies are further
// handles; when the last one is released the consumer drains what is queued and then learns
// that the queue is closed.
class QueueProducer {
 public:
  QueueProducer(const QueueProducer& other);
  QueueProducer(QueueProducer&& other) noexcept;
  QueueProducer& operator=(QueueProducer other) noexcept;
  ~QueueProducer();

  // Never waits. False, with nothing queued, once the consumer has gone or the queue was
  // closed. A run that continues the last queued one joins it.
  [[nodiscard]] bool put(QueuedBodies entry);
  void release();

  // As put, but when the consumer sleeps over an empty queue (everything put before is out)
  // and no other producer is writing here, the output is this thread's while `writer` tries to
  // write the entry. An answer or a push that goes out here wakes nobody: the browser's reader
  // is the only thread its frame wakes, as with a host of one thread. Meanwhile the consumer
  // takes nothing, so frames keep their queue order and one writer at a time. An entry the
  // writer does not take now is queued; a failed write ends the output as the consumer's would
  // (the entry counts as put, and the next put fails). Waits only for `writer`, which must not
  // wait for the reader of the output.
  [[nodiscard]] bool put_or_write_here(QueuedBodies entry, WriteHere& writer);

 private:
  friend class OutputQueue;
  explicit QueueProducer(std::shared_ptr<detail::OutputQueueState> state);
  // put, with the queue's lock held (released on the way out).
  bool put_locked(QueuedBodies entry, std::unique_lock<std::mutex>& lock);
  std::shared_ptr<detail::OutputQueueState> state_;
};

// The single consumer end, owned by the output writer.
class QueueConsumer {
 public:
  QueueConsumer(QueueConsumer&& other) noexcept = default;
  QueueConsumer& operator=(QueueConsumer&& other) noexcept = default;
  ~QueueConsumer();

  // Waits for bodies and moves every queued entry into `batch` (emptied first) in queue order.
  // False once the queue is closed and drained. It sleeps as soon as the queue is empty: an
  // idle queue costs nothing, and the answer a browser waits for is written by the thread that
  // made it, so there is no next one to look out for.
  bool take_all(std::deque<QueuedBodies>& batch);
  void release();

 private:
  friend class OutputQueue;
  explicit QueueConsumer(std::shared_ptr<detail::OutputQueueState> state);
  std::shared_ptr<detail::OutputQueueState> state_;
};

// Unbounded, first-in first-out across all producers, one consumer.
class OutputQueue {
 public:
  OutputQueue();

  QueueProducer producer();
  QueueConsumer consumer();  // once
  // Refuses every later put; the consumer still receives what was queued before.
  void close();
  // Whether the consumer sleeps and nothing has woken it: the moment a producer may write here.
  bool consumer_sleeps() const;

 private:
  std::shared_ptr<detail::OutputQueueState> state_;
};

}  // namespace quorvin
