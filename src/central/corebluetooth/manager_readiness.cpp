#include "central/corebluetooth/manager_readiness.h"

namespace quorvin::corebluetooth {

ManagerReadiness::ManagerReadiness(Timer timer, std::chrono::nanoseconds settle_timeout,
                                   std::chrono::nanoseconds ready_timeout)
    : timer_(std::move(timer)), settle_timeout_(settle_timeout), ready_timeout_(ready_timeout) {}

bool ManagerReadiness::refused() const {
  // Denied or restricted: the system asked the user once, with the executable's usage text, and
  // only the Privacy settings change it now.
  return authorization_ == Authorization::Denied || authorization_ == Authorization::Restricted;
}

bool ManagerReadiness::settled() const {
  // A refused authorization is final whatever state the manager still reports. Unauthorized
  // without it is not: macOS reports it while the permission prompt is on screen
  // (gnachman/iTerm2#457) and, with the grant standing, while a cold start settles, before
  // powered off and powered on (ryanbr/noop#407).
  if (refused()) return true;
  return state_ != ManagerState::Unknown && state_ != ManagerState::Resetting && state_ != ManagerState::Unauthorized;
}

bool ManagerReadiness::lists_adapter() const {
  if (state_ == ManagerState::Unsupported) return false;
  if (state_ == ManagerState::PoweredOff) return settling_seen_;
  return true;
}

BleResult<void> ManagerReadiness::readiness() const {
  if (refused()) return ble_failure(BleFailureKind::PermissionRefused);
  switch (state_) {
    case ManagerState::PoweredOn: return {};
    case ManagerState::PoweredOff: return ble_failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off");
    case ManagerState::Unsupported: return ble_failure(BleFailureKind::Unsupported, "this Mac has no Bluetooth LE");
    case ManagerState::Unauthorized:
    case ManagerState::Unknown:
    case ManagerState::Resetting: break;
  }
  return expired();
}

BleResult<void> ManagerReadiness::expired() const {
  // Still unauthorized after so long, with a grant that reads as given or undecided: the grant
  // may be wedged (ryanbr/noop#440), and giving it again is what helps.
  if (state_ == ManagerState::Unauthorized) return ble_failure(BleFailureKind::PermissionRefused);
  return ble_timeout(ready_timeout_);
}

BleResult<void> ManagerReadiness::interruption() const {
  return settled() ? readiness() : ble_failure(BleFailureKind::PeripheralNotConnected);
}

void ManagerReadiness::update(ManagerState state, Authorization authorization) {
  state_ = state;
  authorization_ = authorization;
  if (state == ManagerState::Unauthorized && !refused()) settling_seen_ = true;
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
    if (!node.empty()) node.mapped()(expired());
  });
}

}  // namespace quorvin::corebluetooth
