#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "central/central.h"
#include "central/corebluetooth/calls_in_flight.h"
#include "central/corebluetooth/connection_attempts.h"
#include "central/corebluetooth/corebluetooth_central.h"
#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/gatt_catalog.h"
#include "central/corebluetooth/manager_readiness.h"
#include "central/corebluetooth/queue_work.h"
#include "central/corebluetooth/subscription_book.h"
#include "central/notification_channel.h"

namespace quorvin::corebluetooth {

// Everything the central knows of one peripheral. Queue only.
struct PeripheralRecord {
  // What this process's scans heard of it, and when they last did (on the port's clock).
  PeripheralProperties heard;
  std::optional<std::chrono::nanoseconds> last_heard;

  // This process's own connection, and the disconnect() calls waiting for its end.
  bool connected = false;
  std::vector<Reply<void>> disconnect_waiters;
  CallId ending = 0;  // names the cancel those wait for, for its limit

  // Its GATT table and the discovery that fills it.
  GattCatalog gatt;
  struct Discovery {
    bool done_once = false;
    bool running = false;
    bool again = false;  // the services changed while discovering
    CallId run = 0;      // names this run, for its limit
    bool services_pending = false;
    std::set<ObjectHandle> characteristics_pending;  // the services whose characteristics are awaited
    std::optional<BleFailure> failure;
    std::map<CallId, Reply<void>> waiters;
    std::map<CallId, std::function<void()>> calls_after;  // calls that wait for the table
  } discovery;

  CallsInFlight calls;
  bool flow_control_look_due = false;  // a look at canSendWriteWithoutResponse is posted
  SubscriptionBook subscriptions;
  std::shared_ptr<NotificationChannel> channel;
};

// The central's state and the delegate of the port. Everything here runs on the port's queue:
// the calls below are made from tasks posted to it, and each reply is made there too (a Reply
// hands its result to the awaiting coroutine's executor).
//
// It puts together the central's parts, each in a file of its own: ManagerReadiness (state and
// authorization), ConnectionAttempts (the limit and the cancel), and per peripheral the
// GattCatalog, the CallsInFlight and the SubscriptionBook. Its own members are in
// central_state.cpp (the manager, scanning and what it remembers of peripherals),
// link_operations.cpp (connections) and gatt_operations.cpp (discovery, reads, writes,
// subscriptions and what the phone sends). Every call ends within its limit whatever
// CoreBluetooth does, and a call that ran out of time holds up no later one.
class CentralState final : public CoreBluetoothDelegate {
 public:
  CentralState(CoreBluetoothPort& port, CoreBluetoothCentralOptions options);
  // Ends every stream still open, so that its reader sees the end.
  ~CentralState() override;

  // The manager: `then` once its state is known, or after the settle limit with what it is then.
  void when_settled(std::function<void(ManagerState)> then) { readiness_.when_settled(std::move(then)); }
  bool lists_adapter() const { return readiness_.lists_adapter(); }

  // Scanning.
  void start_scan(std::vector<Uuid128> services, Reply<void> done);
  void stop_scan(Reply<void> done);
  // The peripherals heard within the forget limit, and those this process is connected or
  // connecting to, in the order first heard. Lets go of every other that nothing holds.
  std::vector<PeripheralId> discovered();
  std::optional<PeripheralProperties> properties(const PeripheralId& peripheral) const;
  // How many peripherals the central keeps a record of.
  std::size_t records() const { return peripherals_.size(); }

  // Links.
  bool is_connected(const PeripheralId& peripheral);
  void connect(const PeripheralId& peripheral, Reply<void> done);
  void disconnect(const PeripheralId& peripheral, Reply<void> done);
  void open_stream(const PeripheralId& peripheral, std::shared_ptr<NotificationChannel> channel);

  // GATT.
  void discover(const PeripheralId& peripheral, Reply<std::vector<CharInfo>> done);
  void read(const PeripheralId& peripheral, const CharInfo& info, Reply<Bytes> done);
  void write(const PeripheralId& peripheral, const CharInfo& info, Bytes value, WriteMode mode, Reply<void> done);
  void subscribe(const PeripheralId& peripheral, const CharInfo& info, Reply<void> done);

  // Before the manager is let go: no scan left running, and no link or attempt of this process
  // left for the framework to force down when it cleans up the peripheral (Chromium's adapter
  // stops scanning and cancels its links first too).
  void shut_down();

  // CoreBluetoothDelegate.
  void did_update_state(ManagerState state, Authorization authorization) override;
  void did_discover(const PeripheralId& peripheral, std::optional<std::string> name, Advertisement advertisement,
                    int rssi) override;
  void did_connect(const PeripheralId& peripheral) override;
  void did_fail_to_connect(const PeripheralId& peripheral, MaybeError error) override;
  void did_disconnect(const PeripheralId& peripheral, MaybeError error) override;
  void did_discover_services(const PeripheralId& peripheral, MaybeError error) override;
  void did_discover_characteristics(const PeripheralId& peripheral, ObjectHandle service, MaybeError error) override;
  void did_update_value(const PeripheralId& peripheral, ObjectHandle characteristic, Bytes value,
                        MaybeError error) override;
  void did_write_value(const PeripheralId& peripheral, ObjectHandle characteristic, MaybeError error) override;
  void did_update_notification_state(const PeripheralId& peripheral, ObjectHandle characteristic, bool notifying,
                                     MaybeError error) override;
  void is_ready_to_send_write_without_response(const PeripheralId& peripheral) override;
  void did_modify_services(const PeripheralId& peripheral, std::vector<ObjectHandle> invalidated) override;

 private:
  // The record of a peripheral, made if there is none: for what this process starts. What
  // CoreBluetooth reports only finds one, so that a late event of a peripheral let go of does
  // not bring its record back.
  PeripheralRecord& record(const PeripheralId& peripheral) { return peripherals_[peripheral]; }
  PeripheralRecord* find(const PeripheralId& peripheral);
  // Whether this process is connected or connecting to it, or waits for the end of its link.
  bool holds(const PeripheralId& peripheral, const PeripheralRecord& link) const;

  // `done`, answered at most once: with what the call gets, or with TimedOut once `limit`
  // passes, when the call is taken out of whatever it waited in.
  template <class T>
  Reply<T> bounded(const PeripheralId& peripheral, CallId call, std::chrono::nanoseconds limit, Reply<T> done);
  void withdraw(const PeripheralId& peripheral, CallId call);

  // Runs `call` with the object the descriptor names now (by its UUIDs), once no discovery is
  // filling the peripheral's GATT table; fails `fail` with PeripheralNotConnected while this
  // process has no connection, and with CharacteristicMissing when the table has no such object.
  using CharacteristicCall = std::function<void(PeripheralRecord& link, ObjectHandle characteristic)>;
  void with_characteristic(const PeripheralId& peripheral, const CharInfo& info, CallId call_id,
                           CharacteristicCall call, std::function<void(BleFailure)> fail);

  void start_discovery(const PeripheralId& peripheral);
  void finish_discovery(const PeripheralId& peripheral, BleResult<void> result);
  void reenable_subscriptions(const PeripheralId& peripheral);
  void start_notification_change(const PeripheralId& peripheral, ObjectHandle characteristic, CallId change);
  void send_commands(const PeripheralId& peripheral);

  void finish_disconnect(PeripheralRecord& link);
  // This process's connection is gone: calls in flight fail with `why`, the stream ends, the
  // subscriptions and the GATT table are forgotten, and disconnect() is done.
  void drop_link(PeripheralRecord& link, const BleFailure& why);

  CoreBluetoothPort& port_;
  const CoreBluetoothCentralOptions options_;
  const Timer timer_;
  ManagerReadiness readiness_;
  ConnectionAttempts attempts_;
  bool scanning_ = false;
  std::map<PeripheralId, PeripheralRecord> peripherals_;
  std::vector<PeripheralId> discovery_order_;
  CallId next_call_ = 1;
};

template <class T>
Reply<T> CentralState::bounded(const PeripheralId& peripheral, CallId call, std::chrono::nanoseconds limit,
                               Reply<T> done) {
  auto open = std::make_shared<bool>(true);
  timer_(limit, [this, peripheral, call, limit, open, done] {
    if (!std::exchange(*open, false)) return;
    withdraw(peripheral, call);
    done(ble_timeout(limit));
  });
  return [open, done](BleResult<T> result) {
    if (std::exchange(*open, false)) done(std::move(result));
  };
}

}  // namespace quorvin::corebluetooth
