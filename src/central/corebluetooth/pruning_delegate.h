#pragma once

#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/object_table.h"

namespace quorvin::corebluetooth {

// Stands between the framework's delegate callbacks and the central: hands every event on
// unchanged, then lets the object table go of what the event invalidated. The central has had
// its say about those objects by then (Service Changed names the services it drops), and no
// later command can reach them. Queue only.
template <class Object>
class PruningDelegate final : public CoreBluetoothDelegate {
 public:
  PruningDelegate(ObjectTable<Object>& table, CoreBluetoothDelegate& central) : table_(table), central_(central) {}

  void did_update_state(ManagerState state, Authorization authorization) override {
    central_.did_update_state(state, authorization);
    // centralManagerDidUpdateState(_:): below powered on every connection is gone, and with it
    // the services discovered over it; below powered off the peripheral objects are invalid
    // too, to be retrieved or discovered again.
    if (state == ManagerState::PoweredOn) return;
    if (state == ManagerState::PoweredOff) {
      table_.forget_all_gatt();
    } else {
      table_.forget_peripherals();
    }
  }
  void did_discover(const PeripheralId& peripheral, std::optional<std::string> name, Advertisement advertisement,
                    int rssi) override {
    central_.did_discover(peripheral, std::move(name), std::move(advertisement), rssi);
  }
  void did_connect(const PeripheralId& peripheral) override { central_.did_connect(peripheral); }
  void did_fail_to_connect(const PeripheralId& peripheral, MaybeError error) override {
    central_.did_fail_to_connect(peripheral, std::move(error));
  }
  void did_disconnect(const PeripheralId& peripheral, MaybeError error) override {
    central_.did_disconnect(peripheral, std::move(error));
    // The framework forgets the services it discovered over a connection with the connection.
    table_.forget_gatt_of(peripheral);
  }
  void did_discover_services(const PeripheralId& peripheral, MaybeError error) override {
    central_.did_discover_services(peripheral, std::move(error));
  }
  void did_discover_characteristics(const PeripheralId& peripheral, ObjectHandle service, MaybeError error) override {
    central_.did_discover_characteristics(peripheral, service, std::move(error));
  }
  void did_update_value(const PeripheralId& peripheral, ObjectHandle characteristic, std::vector<std::uint8_t> value,
                        MaybeError error) override {
    central_.did_update_value(peripheral, characteristic, std::move(value), std::move(error));
  }
  void did_write_value(const PeripheralId& peripheral, ObjectHandle characteristic, MaybeError error) override {
    central_.did_write_value(peripheral, characteristic, std::move(error));
  }
  void did_update_notification_state(const PeripheralId& peripheral, ObjectHandle characteristic, bool notifying,
                                     MaybeError error) override {
    central_.did_update_notification_state(peripheral, characteristic, notifying, std::move(error));
  }
  void is_ready_to_send_write_without_response(const PeripheralId& peripheral) override {
    central_.is_ready_to_send_write_without_response(peripheral);
  }
  void did_modify_services(const PeripheralId& peripheral, std::vector<ObjectHandle> invalidated) override {
    central_.did_modify_services(peripheral, invalidated);
    // peripheral(_:didModifyServices:): "you can no longer use" the invalidated services.
    table_.forget_services(invalidated);
  }

 private:
  ObjectTable<Object>& table_;
  CoreBluetoothDelegate& central_;
};

}  // namespace quorvin::corebluetooth
