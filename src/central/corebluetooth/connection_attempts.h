#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "central/ble_failure.h"
#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/queue_work.h"

namespace quorvin::corebluetooth {

// This central's connect(_:options:) calls under way: one per peripheral however many callers
// wait for it, each with the limit CoreBluetooth itself never puts on an attempt, and cancelled
// when this central gives it up, so that CoreBluetooth does not go on trying. Queue only.
class ConnectionAttempts {
 public:
  struct Commands {
    // connect(_:options:); false when the port knows no such peripheral.
    std::function<bool(const PeripheralId&)> connect;
    std::function<void(const PeripheralId&)> cancel;  // cancelPeripheralConnection(_:)
    Timer timer;
  };
  ConnectionAttempts(Commands commands, std::chrono::nanoseconds limit);

  bool pending(const PeripheralId& peripheral) const { return attempts_.contains(peripheral); }
  // Joins the attempt under way, or starts one; `done` gets its outcome.
  void start(const PeripheralId& peripheral, Reply<void> done);
  // CoreBluetooth connected the peripheral: true when an attempt waits for it (finish() then
  // answers its callers); false for a connection nobody wants any more (the limit passed, or
  // disconnect() came first), which is cancelled.
  bool accept(const PeripheralId& peripheral);
  // The attempt ends with `result` (nothing happens when none is under way): it connected, or
  // CoreBluetooth ended it.
  void finish(const PeripheralId& peripheral, const BleResult<void>& result);
  void finish_all(const BleResult<void>& result);
  // This central gives the attempt up: CoreBluetooth is told to stop trying, the callers get `why`.
  void cancel(const PeripheralId& peripheral, const BleResult<void>& why);

  // CoreBluetooth may tell of the end of what this central cancelled (an attempt, or a
  // connection nobody wanted) with centralManager(_:didDisconnectPeripheral:error:), or not at
  // all, and only later: true when this end event, which carries no error, is the late word of
  // such a cancel, so that it ends nothing now. Nothing else ends without an error: "if the
  // disconnection was not initiated by cancelPeripheralConnection, the cause will be detailed".
  bool absorb_cancelled_end(const PeripheralId& peripheral);
  // The end events owed to earlier cancels no longer matter: this central cancels the connection
  // itself now and waits for its end, or the peripheral is forgotten.
  void forget_cancelled(const PeripheralId& peripheral) { owed_ends_.erase(peripheral); }

 private:
  struct Attempt {
    std::uint64_t id = 0;
    std::vector<Reply<void>> waiters;
  };

  Commands commands_;
  const std::chrono::nanoseconds limit_;
  std::map<PeripheralId, Attempt> attempts_;
  std::map<PeripheralId, int> owed_ends_;  // cancels whose end event has not come
  std::uint64_t next_id_ = 0;
};

}  // namespace quorvin::corebluetooth
