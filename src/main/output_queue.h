#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "body_block.h"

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

  // Never waits. When the consumer has gone (or the queue was closed) the body is handed back.
  // With `recycled`, a buffer the writer has finished with (emptied, capacity kept) may come
  // back for the next body, so answers need not be allocated on one thread and freed on another.
  std::optional<std::string> put(std::string body, std::string* recycled = nullptr);
  // Bodies already in a block; false when refused as above. A run that continues the last
  // queued one joins it.
  [[nodiscard]] bool put(BlockRun run);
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

  // Waits for bodies and moves every queued entry into `batch` in queue order. False once the
  // queue is closed and drained. The bodies of its own that `batch` still holds are offered to
  // producers as recycled buffers (empty them first; large ones are better freed than kept).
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
