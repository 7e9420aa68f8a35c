#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "central/ble_failure.h"
#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/queue_work.h"

namespace quorvin::corebluetooth {

// Whether the manager takes commands: its state and this application's Bluetooth authorization
// as centralManagerDidUpdateState(_:) last told them, and the calls waiting until it does (the
// manager ignores commands until it is powered on). Queue only.
class ManagerReadiness {
 public:
  // `settle_timeout` bounds the wait for a state at all, `ready_timeout` a call's wait for a
  // state that allows it.
  ManagerReadiness(Timer timer, std::chrono::nanoseconds settle_timeout, std::chrono::nanoseconds ready_timeout);

  ManagerState state() const { return state_; }
  bool powered_on() const { return state_ == ManagerState::PoweredOn; }
  // Whether a listing of adapters counts the manager now: not while it is switched off or has no
  // Bluetooth LE, as BlueZ's unpowered adapter does not count, unless the switch-off is part of
  // the settling after a cold start (an unauthorized state came first while the grant stood).
  bool lists_adapter() const;
  // What a call that a change of state cut short answers: why the manager refuses calls now,
  // or PeripheralNotConnected while it resets.
  BleResult<void> interruption() const;

  // centralManagerDidUpdateState(_:). Waiters are answered by answer_waiters(), once the rest of
  // the central has seen the change.
  void update(ManagerState state, Authorization authorization);
  void answer_waiters();

  // `then` once the state is known, or after the settle limit with what it is then.
  void when_settled(std::function<void(ManagerState)> then);
  // `then` once the manager is powered on, or with the failure its state means: at once for a
  // settled state, after the state changes for unknown, resetting and an unauthorized state whose
  // grant is not refused; once the ready limit passes with TimedOut, or for a manager still
  // unauthorized then with PermissionRefused.
  void when_ready(std::function<void(BleResult<void>)> then);

 private:
  bool refused() const;
  bool settled() const;
  BleResult<void> readiness() const;
  BleResult<void> expired() const;

  Timer timer_;
  const std::chrono::nanoseconds settle_timeout_;
  const std::chrono::nanoseconds ready_timeout_;
  ManagerState state_ = ManagerState::Unknown;
  Authorization authorization_ = Authorization::NotDetermined;
  bool settling_seen_ = false;  // unauthorized was reported while the grant was not refused
  std::uint64_t next_wait_ = 0;
  std::map<std::uint64_t, std::function<void(ManagerState)>> settle_waiters_;
  std::map<std::uint64_t, std::function<void(BleResult<void>)>> ready_waiters_;
};

}  // namespace quorvin::corebluetooth
