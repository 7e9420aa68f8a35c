#include "central/corebluetooth/connection_attempts.h"

namespace quorvin::corebluetooth {

ConnectionAttempts::ConnectionAttempts(Commands commands, std::chrono::nanoseconds limit)
    : commands_(std::move(commands)), limit_(limit) {}

void ConnectionAttempts::start(const PeripheralId& peripheral, Reply<void> done) {
  const auto [attempt, added] = attempts_.try_emplace(peripheral);
  attempt->second.waiters.push_back(std::move(done));
  if (!added) return;
  if (!commands_.connect(peripheral)) {
    finish(peripheral, ble_failure(BleFailureKind::DeviceUnknown));
    return;
  }
  const std::uint64_t id = next_id_++;
  attempt->second.id = id;
  // CoreBluetooth keeps trying for as long as it is asked to.
  commands_.timer(limit_, [this, peripheral, id] {
    const auto found = attempts_.find(peripheral);
    if (found == attempts_.end() || found->second.id != id) return;
    cancel(peripheral, ble_timeout(limit_));
  });
}

bool ConnectionAttempts::accept(const PeripheralId& peripheral) {
  if (pending(peripheral)) return true;
  commands_.cancel(peripheral);
  ++owed_ends_[peripheral];
  return false;
}

void ConnectionAttempts::finish(const PeripheralId& peripheral, const BleResult<void>& result) {
  auto node = attempts_.extract(peripheral);
  if (node.empty()) return;
  for (auto& reply : node.mapped().waiters) reply(result);
}

void ConnectionAttempts::finish_all(const BleResult<void>& result) {
  // Every connection is gone: no end event is owed any more.
  owed_ends_.clear();
  auto ending = std::move(attempts_);
  attempts_.clear();
  for (auto& [peripheral, attempt] : ending) {
    for (auto& reply : attempt.waiters) reply(result);
  }
}

void ConnectionAttempts::cancel(const PeripheralId& peripheral, const BleResult<void>& why) {
  if (!pending(peripheral)) return;
  commands_.cancel(peripheral);
  ++owed_ends_[peripheral];
  finish(peripheral, why);
}

bool ConnectionAttempts::absorb_cancelled_end(const PeripheralId& peripheral) {
  const auto owed = owed_ends_.find(peripheral);
  if (owed == owed_ends_.end()) return false;
  if (--owed->second == 0) owed_ends_.erase(owed);
  return true;
}

}  // namespace quorvin::corebluetooth
