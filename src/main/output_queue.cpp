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

  // Called with the lock held.
  bool ended() const { return closed || producers == 0; }
};

}  // namespace detail

namespace {

// Wakes the consumer only when it sleeps: a busy writer picks new bodies up by itself.
void wake_consumer(detail::OutputQueueState& s, std::unique_lock<std::mutex>& lock) {
  const bool sleeping = s.consumer_waiting;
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
  const bool last = state_->producers == 0;
  if (last) {
    wake_consumer(*state_, lock);
  } else {
    lock.unlock();
  }
  state_.reset();
}

bool QueueProducer::put(QueuedBodies entry) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  if (state_->consumer_gone || state_->closed) return false;
  BlockRun* last = state_->bodies.empty() ? nullptr : &state_->bodies.back().run;
  if (entry.run.block && last != nullptr && last->block == entry.run.block && last->end == entry.run.begin) {
    last->end = entry.run.end;
  } else {
    state_->bodies.push_back(std::move(entry));
  }
  wake_consumer(*state_, lock);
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
  while (state_->bodies.empty()) {
    if (state_->ended()) return false;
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

void OutputQueue::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  wake_consumer(*state_, lock);
}

}  // namespace quorvin
