#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// A producer handle of the output queue. Copies are further handles; when the last one is
// released the consumer drains what is queued and then learns that the queue is closed.
//
// A handle puts answers or pushes. After a batch that held an answer the consumer looks for the
// next one before it sleeps (see QueueConsumer::take_all); a batch of pushes alone sends it to
// sleep at once, unless the serving loop has said that an answer is on its way: a push comes
// when the phone sends it, and looking for another would only keep the consumer from giving its
// processor to the browser.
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

  // As put, but when nothing is queued, the consumer sleeps and no answer is expected, the
  // output is this thread's while `writer` tries to write the entry: a push that goes out here
  // wakes nobody, which on a machine with one processor saves a round trip through the
  // scheduler. Meanwhile the consumer takes nothing, so frames keep their queue order and one
  // writer at a time. An entry the writer does not take now is queued; a failed write ends the
  // output as the consumer's would. Waits only for `writer`, which must not wait for the reader
  // of the output.
  [[nodiscard]] bool put_or_write_here(QueuedBodies entry, WriteHere& writer);

  // A request has come in, and its answer will be put on this handle of answers: until it is,
  // the consumer looks for it after each batch, pushes alone included. Never waits.
  void expect_answer();

 private:
  friend class OutputQueue;
  QueueProducer(std::shared_ptr<detail::OutputQueueState> state, bool pushes);
  // put, with the queue's lock held (released on the way out).
  bool put_locked(QueuedBodies entry, std::unique_lock<std::mutex>& lock);
  std::shared_ptr<detail::OutputQueueState> state_;
  bool pushes_ = false;
};

// The single consumer end, owned by the output writer.
class QueueConsumer {
 public:
  QueueConsumer(QueueConsumer&& other) noexcept = default;
  QueueConsumer& operator=(QueueConsumer&& other) noexcept = default;
  ~QueueConsumer();

  // Waits for bodies and moves every queued entry into `batch` (emptied first) in queue order.
  // False once the queue is closed and drained.
  //
  // After a batch that held an answer, or while an answer is expected, it first looks for the
  // next one without the lock and without sleeping, for at most the spin window: while
  // answers flow, the next request's answer usually comes within a round trip of the browser,
  // and a consumer that is already awake picks it up without the scheduler waking it (and the
  // producer's put then wakes nobody). Past the window it sleeps until a put wakes it, so an
  // idle queue costs nothing.
  bool take_all(std::deque<QueuedBodies>& batch);
  void release();

  // Whether the next take_all looks for work before it sleeps.
  bool looks_before_sleeping() const { return spin_after_batch_; }

  // Long enough for a browser's round trip between an answer and its next request, short
  // enough that a lone request costs little more CPU than a sleeping writer would.
  static constexpr std::chrono::nanoseconds kDefaultSpinWindow = std::chrono::microseconds(50);
  void set_spin_window(std::chrono::nanoseconds window) { spin_window_ = window; }

  // The window on a machine with `processors` processors (0: not known). With one there is
  // nothing to look for: no producer runs while the consumer looks, and the looking only
  // hands the processor to the browser and takes it back before the consumer sleeps.
  static std::chrono::nanoseconds spin_window_for(unsigned processors) {
    return processors == 1 ? std::chrono::nanoseconds::zero() : kDefaultSpinWindow;
  }

 private:
  friend class OutputQueue;
  explicit QueueConsumer(std::shared_ptr<detail::OutputQueueState> state);
  void look_for_work(std::chrono::nanoseconds window);

  std::shared_ptr<detail::OutputQueueState> state_;
  std::chrono::nanoseconds spin_window_ = spin_window_for(std::thread::hardware_concurrency());
  std::uint64_t seen_changes_ = 0;
  bool spin_after_batch_ = false;
};

// Unbounded, first-in first-out across all producers, one consumer.
class OutputQueue {
 public:
  OutputQueue();

  QueueProducer producer();       // of answers
  QueueProducer push_producer();  // of pushes
  QueueConsumer consumer();       // once
  // Refuses every later put; the consumer still receives what was queued before.
  void close();
  // Whether the consumer sleeps and nothing has woken it: the moment a producer may write here.
  bool consumer_sleeps() const;

 private:
  std::shared_ptr<detail::OutputQueueState> state_;
};

}  // namespace quorvin
