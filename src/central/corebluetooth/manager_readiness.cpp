#include "central/corebluetooth/manager_readiness.h"

namespace quorvin::corebluetooth {

ManagerReadiness::ManagerReadiness(Timer timer, std::chrono::nanoseconds settle_timeout,
                                   std::chrono::nanoseconds ready_timeout)
    : timer_(std::move(timer)), settle_timeout_(settle_timeout), ready_timeout_(ready_timeout) {}

bool ManagerReadiness::settled() const {
  // A refused authorization is final whatever state the manager still reports.
  return (state_ != ManagerState::Unknown && state_ != ManagerState::Resetting) ||
         authorization_ == Authorization::Denied || authorization_ == Authorization::Restricted;
}

BleResult<void> ManagerReadiness::readiness() const {
  if (authorization_ == Authorization::Denied || authorization_ == Authorization::Restricted) {
    return ble_failure(BleFailureKind::PermissionRefused);
  }
  switch (state_) {
    case ManagerState::PoweredOn: return {};
    case ManagerState::Unauthorized:
      // Denied or restricted: the system asked the user once, with the executable's usage text,
      // and only the Privacy settings change it now.
      return ble_failure(BleFailureKind::PermissionRefused);
    case ManagerState::PoweredOff: return ble_failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off");
    case ManagerState::Unsupported: return ble_failure(BleFailureKind::Unsupported, "this Mac has no Bluetooth LE");
    case ManagerState::Unknown:
    case ManagerState::Resetting: break;
  }
  return ble_timeout(ready_timeout_);
}

BleResult<void> ManagerReadiness::interruption() const {
  return settled() ? readiness() : ble_failure(BleFailureKind::PeripheralNotConnected);
}

void ManagerReadiness::update(ManagerState state, Authorization authorization) {
  state_ = state;
  authorization_ = authorization;
}

void ManagerReadiness::answer_waiters() {
  if (!settled()) return;
  auto settling = std::move(settle_waiters_);
  settle_waiters_.clear();
  for (auto& [id, then] : settling) then(state_);
  auto readying = std::move(ready_waiters_);
  ready_waiters_.clear();
  for (auto& [id, then] : readying) then(readiness());
}

void ManagerReadiness::when_settled(std::function<void(ManagerState)> then) {
  if (settled()) {
    then(state_);
    return;
  }
  const std::uint64_t id = next_wait_++;
  settle_waiters_.emplace(id, std::move(then));
  timer_(settle_timeout_, [this, id] {
    auto node = settle_waiters_.extract(id);
    if (!node.empty()) node.mapped()(state_);
  });
}

void ManagerReadiness::when_ready(std::function<void(BleResult<void>)> then) {
  if (settled()) {
    then(readiness());
    return;
  }
  const std::uint64_t id = next_wait_++;
  ready_waiters_.emplace(id, std::move(then));
  timer_(ready_timeout_, [this, id] {
    auto node = ready_waiters_.extract(id);
    if (!node.empty()) node.mapped()(ble_timeout(ready_timeout_));
  });
}

}  // namespace quorvin::corebluetooth
