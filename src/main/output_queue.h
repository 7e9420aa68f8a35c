#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "main/body_block.h"

namespace quorvin {

// One entry of the queue: a body of its own, or a run of bodies in a block (when run.block is
// set).
struct QueuedBodies {
  std::string body;
  BlockRun run;
};

namespace detail {
struct OutputQueueState;
}

// A producer handle of the output queue. Copies are further handles; when the last one is
// released the consumer drains what is queued and then learns that the queue is closed.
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

 private:
  friend class OutputQueue;
  explicit QueueProducer(std::shared_ptr<detail::OutputQueueState> state);
  std::shared_ptr<detail::OutputQueueState> state_;
};

// The single consumer end, owned by the output writer.
class QueueConsumer {
 public:
  QueueConsumer(QueueConsumer&& other) noexcept = default;
  QueueConsumer& operator=(QueueConsumer&& other) noexcept = default;
  ~QueueConsumer();

  // Waits for bodies and moves every queued entry into `batch` (emptied first) in queue order.
  // False once the queue is closed and drained.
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

 private:
  std::shared_ptr<detail::OutputQueueState> state_;
};

}  // namespace quorvin
