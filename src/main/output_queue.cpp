#include "main/output_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quorvin {
namespace detail {

struct OutputQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<QueuedBodies> bodies;
  int producers = 0;
  bool closed = false;
  bool consumer_gone = false;
  bool consumer_waiting = false;
  bool answered = false;      // an answer was put since the consumer last took a batch
  bool writing_here = false;  // a producer has the output (put_or_write_here)
  bool failed = false;        // a producer's write failed: nothing more goes out
  // Set by the serving loop when a request comes in, cleared by the put of its answer. Read
  // without the lock: a consumer that misses it looks for nothing and sleeps, which loses nothing.
  std::atomic<bool> answer_expected{false};
  // Counts every put, the last producer's release and the close, so that a consumer looking
  // for work without the lock sees that something happened. Changed with the lock held.
  std::atomic<std::uint64_t> changes{0};

  // Called with the lock held.
  bool ended() const { return closed || producers == 0; }
  bool refuses_puts() const { return consumer_gone || closed || failed; }
  void changed() { changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

}  // namespace detail

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Wakes the consumer only when it sleeps: a busy writer picks new bodies up by itself. A woken
// consumer no longer counts as sleeping, even before it runs: a producer may no longer write
// here (and a consumer that sleeps has nothing queued that it has not been woken for).
void wake_consumer(detail::OutputQueueState& s, std::unique_lock<std::mutex>& lock) {
  const bool sleeping = s.consumer_waiting;
  s.consumer_waiting = false;
  lock.unlock();
  if (sleeping) s.ready.notify_one();
}

}  // namespace

QueueProducer::QueueProducer(std::shared_ptr<detail::OutputQueueState> state, bool pushes)
    : state_(std::move(state)), pushes_(pushes) {
  std::lock_guard lock(state_->mutex);
  ++state_->producers;
}

QueueProducer::QueueProducer(const QueueProducer& other) : QueueProducer(other.state_, other.pushes_) {}

QueueProducer::QueueProducer(QueueProducer&& other) noexcept
    : state_(std::move(other.state_)), pushes_(other.pushes_) {}

QueueProducer& QueueProducer::operator=(QueueProducer other) noexcept {
  release();
  state_ = std::move(other.state_);
  pushes_ = other.pushes_;
  return *this;
}

QueueProducer::~QueueProducer() { release(); }

void QueueProducer::release() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  --state_->producers;
  const bool last = state_->producers == 0;
  if (last) {
    state_->changed();
    wake_consumer(*state_, lock);
  } else {
    lock.unlock();
  }
  state_.reset();
}

bool QueueProducer::put(QueuedBodies entry) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  return put_locked(std::move(entry), lock);
}

bool QueueProducer::put_locked(QueuedBodies entry, std::unique_lock<std::mutex>& lock) {
  if (state_->refuses_puts()) return false;
  BlockRun* last = state_->bodies.empty() ? nullptr : &state_->bodies.back().run;
  if (entry.run.block && last != nullptr && last->block == entry.run.block && last->end == entry.run.begin) {
    last->end = entry.run.end;
  } else {
    state_->bodies.push_back(std::move(entry));
  }
  if (!pushes_) {
    state_->answered = true;
    state_->answer_expected.store(false, std::memory_order_relaxed);
  }
  state_->changed();
  wake_consumer(*state_, lock);
  return true;
}

bool QueueProducer::put_or_write_here(QueuedBodies entry, WriteHere& writer) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  // A consumer that is awake, or woken, may be writing or about to take what is queued: it
  // takes this too, after them. One that an answer on its way will wake takes this with it,
  // in the same turn (in mock mode every push comes from a request).
  if (state_->refuses_puts() || !state_->consumer_waiting || state_->writing_here ||
      state_->answer_expected.load(std::memory_order_relaxed)) {
    return put_locked(std::move(entry), lock);
  }
  state_->writing_here = true;
  lock.unlock();
  const WriteHere::Outcome outcome = writer.write(entry);
  lock.lock();
  state_->writing_here = false;
  if (outcome == WriteHere::Outcome::NotNow) return put_locked(std::move(entry), lock);
  if (outcome == WriteHere::Outcome::Failed) state_->failed = true;
  // The consumer waited for the output only if something came meanwhile.
  if (state_->failed || !state_->bodies.empty() || state_->ended()) {
    state_->changed();
    wake_consumer(*state_, lock);
  }
  return outcome == WriteHere::Outcome::Written;
}

void QueueProducer::expect_answer() {
  if (state_) state_->answer_expected.store(true, std::memory_order_relaxed);
}

QueueConsumer::QueueConsumer(std::shared_ptr<detail::OutputQueueState> state) : state_(std::move(state)) {}

QueueConsumer::~QueueConsumer() { release(); }

void QueueConsumer::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->consumer_gone = true;
    state_->bodies.clear();
  }
  state_.reset();
}

bool QueueConsumer::take_all(std::deque<QueuedBodies>& batch) {
  batch.clear();  // frees what is written outside the lock
  if (spin_after_batch_) look_for_work(spin_window_);
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (state_->failed) return false;
    if (!state_->writing_here) {
      if (!state_->bodies.empty()) break;
      if (state_->ended()) return false;
    }
    state_->consumer_waiting = true;
    state_->ready.wait(lock);
    state_->consumer_waiting = false;
  }
  batch.swap(state_->bodies);  // leaves the queue holding the emptied deque
  seen_changes_ = state_->changes.load(std::memory_order_relaxed);
  // Once the queue has ended no change is to come: the next call goes straight to the lock.
  spin_after_batch_ = !state_->ended() && (state_->answered || state_->answer_expected.load(std::memory_order_relaxed));
  state_->answered = false;
  return true;
}

void QueueConsumer::look_for_work(std::chrono::nanoseconds window) {
  spin_after_batch_ = false;
  if (window <= std::chrono::nanoseconds::zero()) return;
  // The clock is read only every so many looks: reading it costs more than a look.
  constexpr int kLooksPerClockRead = 64;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    for (int look = 0; look < kLooksPerClockRead; ++look) {
      if (state_->changes.load(std::memory_order_acquire) != seen_changes_) return;
      cpu_relax();
    }
    // On a machine with few cores the serving thread may be waiting for this one.
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

OutputQueue::OutputQueue() : state_(std::make_shared<detail::OutputQueueState>()) {}

QueueProducer OutputQueue::producer() { return QueueProducer(state_, false); }

QueueProducer OutputQueue::push_producer() { return QueueProducer(state_, true); }

QueueConsumer OutputQueue::consumer() { return QueueConsumer(state_); }

bool OutputQueue::consumer_sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->consumer_waiting;
}

void OutputQueue::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->changed();
  wake_consumer(*state_, lock);
}

}  // namespace quorvin
