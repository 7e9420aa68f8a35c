#include "main/output_queue.h"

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
  bool writing_here = false;  // a producer has the output (put_or_write_here)
  bool failed = false;        // a producer's write failed: nothing more goes out

  // Called with the lock held.
  bool ended() const { return closed || producers == 0; }
  bool refuses_puts() const { return consumer_gone || closed || failed; }
};

}  // namespace detail

namespace {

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

QueueProducer::QueueProducer(std::shared_ptr<detail::OutputQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->producers;
}

QueueProducer::QueueProducer(const QueueProducer& other) : QueueProducer(other.state_) {}

QueueProducer::QueueProducer(QueueProducer&& other) noexcept : state_(std::move(other.state_)) {}

QueueProducer& QueueProducer::operator=(QueueProducer other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

QueueProducer::~QueueProducer() { release(); }

void QueueProducer::release() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  --state_->producers;
  if (state_->producers == 0) {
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
  wake_consumer(*state_, lock);
  return true;
}

bool QueueProducer::put_or_write_here(QueuedBodies entry, WriteHere& writer) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  // A consumer that is awake, or woken, may be writing or about to take what is queued: it
  // takes this too, after them.
  if (state_->refuses_puts() || !state_->consumer_waiting || state_->writing_here) {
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
  if (state_->failed || !state_->bodies.empty() || state_->ended()) wake_consumer(*state_, lock);
  // A failed write took the entry as the consumer's would have: it is the next put that fails.
  return true;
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
  return true;
}

OutputQueue::OutputQueue() : state_(std::make_shared<detail::OutputQueueState>()) {}

QueueProducer OutputQueue::producer() { return QueueProducer(state_); }

QueueConsumer OutputQueue::consumer() { return QueueConsumer(state_); }

bool OutputQueue::consumer_sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->consumer_waiting;
}

void OutputQueue::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  wake_consumer(*state_, lock);
}

}  // namespace quorvin
