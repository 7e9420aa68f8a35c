#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "central/uuid.h"

namespace quorvin::corebluetooth {

// The narrow seam between the CoreBluetooth central and Apple's framework, in CoreBluetooth's
// own terms: CBCentralManager and CBPeripheral commands one way, the delegate events of
// CBCentralManagerDelegate and CBPeripheralDelegate the other. On a Mac the Objective-C++ glue
// implements it over the real framework; the tests implement it over a simulation.

// CBManagerState, with the framework's values.
enum class ManagerState {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5
};

// CBManagerAuthorization, with the framework's values.
enum class Authorization { NotDetermined = 0, Restricted = 1, Denied = 2, AllowedAlways = 3 };

// CBPeripheralState of this process's own connection, with the framework's values.
enum class PeripheralState { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

// CBCharacteristicWriteType, with the framework's values.
enum class WriteType { WithResponse = 0, WithoutResponse = 1 };

// An NSError a delegate method received: its domain sorted, its code and its localized text.
struct CbError {
  enum class Domain {
    Core,  // CBErrorDomain: CBError codes
    Att,   // CBATTErrorDomain: CBATTError codes, the phone's ATT error responses
    Other,
  };
  Domain domain = Domain::Other;
  long code = 0;
  std::string description;
  std::string other_domain;  // the domain's name when Other

  friend bool operator==(const CbError&, const CbError&) = default;
};
using MaybeError = std::optional<CbError>;

// CBPeripheral.identifier: chosen by the Mac for each peripheral and stable on that Mac.
using PeripheralId = Uuid128;

// A CBService or CBCharacteristic object, as the port names it. Names grow in the order the
// port first reports the objects and are never reused, so the name of an object that Service
// Changed invalidated stays invalid. 0 names nothing: an event about an object the port never
// reported, or one it let go of, carries 0.
using ObjectHandle = std::uint64_t;

// What centralManager(_:didDiscover:advertisementData:rssi:) reports of one advertisement.
struct Advertisement {
  std::optional<std::string> local_name;        // CBAdvertisementDataLocalNameKey
  std::vector<Uuid128> service_uuids;           // CBAdvertisementDataServiceUUIDsKey
  std::vector<Uuid128> overflow_service_uuids;  // CBAdvertisementDataOverflowServiceUUIDsKey
};

struct ServiceInfo {
  ObjectHandle handle = 0;
  Uuid128 uuid;
};

struct CharacteristicInfo {
  ObjectHandle handle = 0;
  Uuid128 uuid;
  std::uint32_t properties = 0;  // CBCharacteristicProperties; the low eight bits are GATT's
};

// The delegate methods, all called on the port's queue, one at a time, in the order the
// framework delivers them.
class CoreBluetoothDelegate {
 public:
  virtual ~CoreBluetoothDelegate() = default;

  // centralManagerDidUpdateState(_:), with CBManager.authorization read at that moment.
  virtual void did_update_state(ManagerState state, Authorization authorization) = 0;
  // centralManager(_:didDiscover:advertisementData:rssi:); `name` is CBPeripheral.name.
  virtual void did_discover(const PeripheralId& peripheral, std::optional<std::string> name,
                            Advertisement advertisement, int rssi) = 0;
  virtual void did_connect(const PeripheralId& peripheral) = 0;
  virtual void did_fail_to_connect(const PeripheralId& peripheral, MaybeError error) = 0;
  virtual void did_disconnect(const PeripheralId& peripheral, MaybeError error) = 0;

  // CBPeripheralDelegate.
  virtual void did_discover_services(const PeripheralId& peripheral, MaybeError error) = 0;
  virtual void did_discover_characteristics(const PeripheralId& peripheral, ObjectHandle service, MaybeError error) = 0;
  // peripheral(_:didUpdateValueFor:error:): the answer of a read and a notification alike.
  virtual void did_update_value(const PeripheralId& peripheral, ObjectHandle characteristic,
                                std::vector<std::uint8_t> value, MaybeError error) = 0;
  virtual void did_write_value(const PeripheralId& peripheral, ObjectHandle characteristic, MaybeError error) = 0;
  virtual void did_update_notification_state(const PeripheralId& peripheral, ObjectHandle characteristic,
                                             bool notifying, MaybeError error) = 0;
  virtual void is_ready_to_send_write_without_response(const PeripheralId& peripheral) = 0;
  // peripheral(_:didModifyServices:): these services are gone; discover again to see what is new.
  virtual void did_modify_services(const PeripheralId& peripheral, std::vector<ObjectHandle> invalidated) = 0;
};

// CBCentralManager and its CBPeripheral objects.
//
// Threads: start(), post() and post_after() from any thread; every other member only on the
// queue, that is from a task given to post() or post_after() or from a delegate method.
// Destroying the port (never on its own queue) stops it: once the destructor has returned no
// task and no delegate method runs any more, and tasks not yet run are dropped unrun.
class CoreBluetoothPort {
 public:
  using Task = std::function<void()>;

  virtual ~CoreBluetoothPort() = default;

  // Creates the manager with `delegate` on the port's own serial queue. Once only.
  virtual void start(CoreBluetoothDelegate& delegate) = 0;
  // Runs `task` on the queue after everything posted before it.
  virtual void post(Task task) = 0;
  // Runs `task` on the queue once `delay` has passed on a clock that runs while the Mac sleeps:
  // the central's limits are how long its caller waits, and the time a phone went unheard.
  virtual void post_after(std::chrono::nanoseconds delay, Task task) = 0;
  // The time on that clock, from an origin of the port's own.
  virtual std::chrono::nanoseconds now() = 0;

  // CBManager.state.
  virtual ManagerState state() = 0;
  // scanForPeripherals(withServices:options:) with CBCentralManagerScanOptionAllowDuplicatesKey.
  virtual void scan_for_peripherals(const std::vector<Uuid128>& services, bool allow_duplicates) = 0;
  virtual void stop_scan() = 0;
  // retrieveConnectedPeripherals(withServices:): linked to the system, by any application.
  virtual std::vector<PeripheralId> retrieve_connected_peripherals(const std::vector<Uuid128>& services) = 0;
  // connect(_:options:) on the peripheral this process discovered or retrieved with that
  // identifier; false when there is no such peripheral (retrievePeripherals(withIdentifiers:)
  // found none either).
  virtual bool connect(const PeripheralId& peripheral) = 0;
  virtual void cancel_peripheral_connection(const PeripheralId& peripheral) = 0;
  // Lets go of the CBPeripheral object, which the framework then cleans up ("a discovered
  // peripheral must be retained in order to use it"); a later connect() retrieves it again by
  // its identifier.
  virtual void forget_peripheral(const PeripheralId& peripheral) = 0;
  // CBPeripheral.state.
  virtual PeripheralState peripheral_state(const PeripheralId& peripheral) = 0;

  // CBPeripheral; each needs this process's connection to the peripheral.
  virtual void discover_services(const PeripheralId& peripheral, const std::vector<Uuid128>& services) = 0;
  virtual std::vector<ServiceInfo> services(const PeripheralId& peripheral) = 0;
  virtual void discover_characteristics(const PeripheralId& peripheral, ObjectHandle service,
                                        const std::vector<Uuid128>& characteristics) = 0;
  virtual std::vector<CharacteristicInfo> characteristics(const PeripheralId& peripheral, ObjectHandle service) = 0;
  virtual void read_value(const PeripheralId& peripheral, ObjectHandle characteristic) = 0;
  virtual void write_value(const PeripheralId& peripheral, ObjectHandle characteristic,
                           const std::vector<std::uint8_t>& value, WriteType type) = 0;
  // CBPeripheral.maximumWriteValueLength(for:): the longest value one write of the type carries.
  virtual std::size_t maximum_write_value_length(const PeripheralId& peripheral, WriteType type) = 0;
  // CBPeripheral.canSendWriteWithoutResponse.
  virtual bool can_send_write_without_response(const PeripheralId& peripheral) = 0;
  virtual void set_notify_value(const PeripheralId& peripheral, ObjectHandle characteristic, bool enabled) = 0;
};

}  // namespace quorvin::corebluetooth
