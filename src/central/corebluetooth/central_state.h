#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "central/central.h"
#include "central/corebluetooth/corebluetooth_central.h"
#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/gatt_catalog.h"
#include "central/notification_channel.h"

namespace quorvin::corebluetooth {

template <class T>
using Reply = std::function<void(BleResult<T>)>;
using Bytes = std::vector<std::uint8_t>;

// Everything the central knows of one peripheral. Queue only.
struct PeripheralRecord {
  // What this process's scans heard of it.
  PeripheralProperties heard;

  // This process's own connection.
  bool connected = false;
  std::optional<std::uint64_t> connect_attempt;  // pending connect(_:options:)
  std::vector<Reply<void>> connect_waiters;
  std::vector<Reply<void>> disconnect_waiters;

  // Its GATT table and the discovery that fills it.
  GattCatalog gatt;
  bool discovered_once = false;
  bool discovering = false;
  bool discover_again = false;  // the services changed while discovering
  int characteristic_discoveries = 0;
  std::optional<BleFailure> discovery_failure;
  std::vector<Reply<void>> discovery_waiters;
  std::vector<std::function<void()>> after_discovery;  // calls that wait for the table

  // Calls in flight, answered in order per characteristic as CoreBluetooth does. A change of
  // notification state this central asked for itself (turning a subscription back on after
  // Service Changed) waits here too, with an empty reply.
  std::map<ObjectHandle, std::deque<Reply<Bytes>>> reads;
  std::map<ObjectHandle, std::deque<Reply<void>>> writes;
  std::map<ObjectHandle, std::deque<Reply<void>>> notify_changes;
  struct Command {
    ObjectHandle characteristic;
    Bytes value;
    Reply<void> done;
  };
  std::deque<Command> commands;  // writes without response waiting for the flow control

  // This central's subscriptions by (service UUID, characteristic UUID): the object they are
  // on now (none while Service Changed took it and the new one is not yet found), and whether
  // the phone confirmed notifications there.
  struct Subscription {
    std::optional<ObjectHandle> object;
    bool enabled = false;
  };
  std::map<std::pair<Uuid128, Uuid128>, Subscription> subscriptions;
  std::shared_ptr<NotificationChannel> channel;
};

// The central's state and the delegate of the port. Everything here runs on the port's queue:
// the calls below are made from tasks posted to it, and each reply is made there too (a Reply
// hands its result to the awaiting coroutine's executor).
class CentralState final : public CoreBluetoothDelegate {
 public:
  CentralState(CoreBluetoothPort& port, CoreBluetoothCentralOptions options);
  // Ends every stream still open, so that its reader sees the end.
  ~CentralState() override;

  // The manager: `then` once its state is known, or after the settle limit with what it is then.
  void when_settled(std::function<void(ManagerState)> then);

  // Scanning.
  void start_scan(std::vector<Uuid128> services, Reply<void> done);
  void stop_scan(Reply<void> done);
  std::vector<PeripheralId> discovered() const { return discovery_order_; }
  std::optional<PeripheralProperties> properties(const PeripheralId& peripheral) const;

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
  // Runs `then` once the manager is powered on, or with the failure its state means: at once
  // for a settled state, after the state changes for unknown and resetting, and with TimedOut
  // once the ready limit passes.
  void when_ready(std::function<void(BleResult<void>)> then);
  bool settled() const;
  BleResult<void> readiness() const;
  void settle_waiters();

  PeripheralRecord& record(const PeripheralId& peripheral) { return peripherals_[peripheral]; }
  // Runs `call` with the peripheral's GATT table once no discovery is filling it; fails `fail`
  // with PeripheralNotConnected while this process has no connection.
  void with_gatt(const PeripheralId& peripheral, std::function<void()> call, std::function<void(BleFailure)> fail);
  // The object a descriptor names now, by its UUIDs.
  std::optional<ObjectHandle> object_of(PeripheralRecord& link, const PeripheralId& peripheral,
                                        const CharInfo& info) const;

  void start_discovery(const PeripheralId& peripheral);
  void finish_discovery(const PeripheralId& peripheral, BleResult<void> result);
  void reenable_subscriptions(const PeripheralId& peripheral);
  void send_commands(const PeripheralId& peripheral);

  void finish_connect(PeripheralRecord& link, const BleResult<void>& result);
  void finish_disconnect(PeripheralRecord& link);
  // This process's connection is gone: calls in flight fail with `why`, the stream ends, the
  // subscriptions and the GATT table are forgotten.
  void drop_link(PeripheralRecord& link, const BleFailure& why);
  // Calls in flight on these characteristics fail with `why`.
  void fail_calls_on(PeripheralRecord& link, const std::vector<ObjectHandle>& characteristics, const BleFailure& why);

  CoreBluetoothPort& port_;
  const CoreBluetoothCentralOptions options_;
  ManagerState state_ = ManagerState::Unknown;
  Authorization authorization_ = Authorization::NotDetermined;
  std::uint64_t next_wait_ = 0;
  std::map<std::uint64_t, std::function<void(ManagerState)>> settle_waiters_;
  std::map<std::uint64_t, std::function<void(BleResult<void>)>> ready_waiters_;
  std::map<PeripheralId, PeripheralRecord> peripherals_;
  std::vector<PeripheralId> discovery_order_;
};

}  // namespace quorvin::corebluetooth
