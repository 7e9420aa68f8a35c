#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "central/ble_failure.h"
#include "central/bluez/advertisement_log.h"
#include "central/bluez/gatt_table.h"
#include "central/bluez/link_shares.h"
#include "central/bluez/notification_subscriber.h"
#include "central/bluez/read_echo_filter.h"
#include "central/bluez/services_resolved_waits.h"
#include "central/central.h"
#include "central/notification_channel.h"
#include "central/uuid.h"

namespace quorvin::bluez {

class DbusConnection;

// The match rules whose signals DeviceWatches consumes: BlueZ's objects appearing, changing and
// going away, and BlueZ leaving the bus (a crashed bluetoothd sends no removals).
std::vector<std::string> device_watch_match_rules();

// What the central knows of one device object, fed by BlueZ's signals and by its own calls.
struct DeviceState {
  bool gone = false;        // BlueZ removed the object while this central held it, or bluetoothd left
  bool linked = false;      // Connected, as last seen
  bool brought_up = false;  // this central's Connect brought the link up
  // This bridge's share of the link, from its connect or discovery until it disconnects.
  std::optional<LinkShare> share;
  // Linked or linking for this central, from its connect or discovery until it disconnects or
  // the link goes: a pairing with this device is the bridge's to allow.
  bool in_use = false;
  bool connecting = false;            // this central's Connect is under way
  bool link_seen_connecting = false;  // the link came up during that Connect, whatever it answers
  // Called once when the link goes down (or the device goes), and when BlueZ next announces
  // Connected at all.
  std::vector<std::function<void()>> on_link_down;
  std::vector<std::function<void()>> on_link_announced;
  std::shared_ptr<NotificationChannel> channel;
  GattTable gatt;
  // By (service UUID, characteristic UUID), which survive BlueZ moving the objects.
  std::map<std::pair<Uuid128, Uuid128>, Subscription> subscriptions;
};

// The central's view of BlueZ's devices: it takes in BlueZ's signals, holds what they say of
// each device, and hands the changes on to the subscriptions, the waits for ServicesResolved
// and the devices' streams. It holds no more than BlueZ does: what it knows of a device goes
// when BlueZ removes the device's object (phones that rotate their random addresses leave a
// new object behind every few minutes), unless this central still holds the device (a link it
// brought up or holds a share of, its stream or its subscriptions), which is forgotten once the
// central lets go.
// Everything here runs on the D-Bus thread.
class DeviceWatches {
 public:
  // `gatt_call_timeout` bounds the calls that turn notifications on, which may pair first.
  DeviceWatches(std::chrono::microseconds call_timeout, std::chrono::microseconds gatt_call_timeout)
      : subscriber_(gatt_call_timeout, *this), resolve_waits_(call_timeout, *this) {}
  // Ends every stream still open, so that its reader sees the end.
  ~DeviceWatches();

  // The subscriber and the waits keep a reference to the watches that own them.
  DeviceWatches(const DeviceWatches&) = delete;
  DeviceWatches& operator=(const DeviceWatches&) = delete;

  void on_signal(DbusConnection& bus, sdbus::Message& signal);

  // Called when bluetoothd takes its bus name (again).
  void on_bluez_back(std::function<void()> hook) { bluez_back_ = std::move(hook); }

  // The device object paths this central is linked or linking to.
  std::set<std::string, std::less<>> in_use() const;

  // The bus connection closed: streams end, sockets close and waits fail.
  void on_bus_lost();

  // BlueZ removed the device object: its link, stream, subscriptions and waits end, and the
  // central forgets the device, unless it holds it; then the device stays, gone, until let_go.
  void device_removed(const std::string& path);
  // The central gives the device up (it disconnected): a device BlueZ removed meanwhile is
  // forgotten now.
  void let_go(const std::string& path);

  DeviceState& device(const std::string& path) { return devices_[path]; }
  // Whether the central holds any state of the device, and whether BlueZ removed its object
  // while the central held it.
  bool knows(const std::string& path) const { return devices_.contains(path); }
  bool gone(const std::string& path) const;
  AdvertisementLog& advertisements() { return advertisements_; }
  NotificationSubscriber& subscriber() { return subscriber_; }
  ServicesResolvedWaits& resolve_waits() { return resolve_waits_; }

  // Makes `channel` the device's stream, ending the one opened before it.
  void open_stream(const std::string& device_path, std::shared_ptr<NotificationChannel> channel);

  // The GATT objects of the device, from a fresh listing after its services resolved.
  void set_gatt(const std::string& device_path, GattTable table);

  // Where the characteristic is now, checked against the link: PeripheralNotConnected when the
  // link is down, CharacteristicMissing when BlueZ exports no such characteristic.
  BleResult<std::string> usable_path(const std::string& device_path, const CharInfo& info);

  // A read of the characteristic at `path` starts, and ends with `value` (nothing when it
  // failed): until then that characteristic's Value changes are held, see ReadEchoFilter.
  void begin_read(const std::string& path);
  void end_read(const std::string& path, const std::optional<std::vector<std::uint8_t>>& value);

  // A notification from the characteristic `uuid` into the stream of the device at
  // `device_path`; nothing when the device has no stream open.
  void deliver(const std::string& device_path, const Uuid128& uuid, std::vector<std::uint8_t> value);

 private:
  void on_properties_changed(const std::string& path, sdbus::Message& signal);
  void on_device_changed(const std::string& path, const std::map<std::string, sdbus::Variant>& changed);
  void on_interfaces_added(DbusConnection& bus, sdbus::Message& signal);
  void on_interfaces_removed(sdbus::Message& signal);
  void on_name_owner_changed(sdbus::Message& signal);

  // A Value change of the characteristic at `path`: a notification only for a characteristic
  // this central holds a StartNotify session on.
  void on_value(const std::string& path, std::vector<std::uint8_t> value);
  void deliver_session_value(const std::string& path, std::vector<std::uint8_t> value);

  // The link went down or the device went away: its stream ends, its sockets close, its
  // subscriptions are forgotten and its waits fail. `link_seen_down` clears the record of who
  // brought the link up in this bridge's share; the bus connection closing says nothing of the
  // link, and the other bridges may still use it.
  void drop(const std::string& device_path, DeviceState& device, BleFailure why, bool link_seen_down = true);

  std::function<void()> bluez_back_;
  std::map<std::string, DeviceState> devices_;
  std::map<std::string, ReadEchoFilter> reads_;  // by characteristic path
  NotificationSubscriber subscriber_;
  ServicesResolvedWaits resolve_waits_;
  AdvertisementLog advertisements_;
};

}  // namespace quorvin::bluez
