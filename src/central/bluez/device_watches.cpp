#include "central/bluez/device_watches.h"

#include <algorithm>
#include <array>
#include <utility>

#include "central/bluez/bluez_names.h"
#include "central/bluez/bluez_objects.h"
#include "central/bluez/dbus_connection.h"

namespace quorvin::bluez {
namespace {

using InterfaceMap = std::map<std::string, PropertyMap>;

// Properties that change only when the device's advertisement is heard.
constexpr std::array<const char*, 4> ADVERTISED_PROPERTIES{"RSSI", "ManufacturerData", "ServiceData", "UUIDs"};

std::string parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

const PropertyMap* interface_of(const InterfaceMap& interfaces, const char* name) {
  const auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

}  // namespace

std::vector<std::string> device_watch_match_rules() {
  const std::string from_bluez = std::string("type='signal',sender='") + BLUEZ_SERVICE + "',interface='";
  return {
      from_bluez + PROPERTIES + "',member='PropertiesChanged'",
      from_bluez + OBJECT_MANAGER + "',member='InterfacesAdded'",
      from_bluez + OBJECT_MANAGER + "',member='InterfacesRemoved'",
      std::string("type='signal',sender='") + DBUS_SERVICE + "',interface='" + DBUS_SERVICE +
          "',member='NameOwnerChanged',arg0='" + BLUEZ_SERVICE + "'",
  };
}

DeviceWatches::~DeviceWatches() {
  for (auto& [path, device] : devices_) {
    if (device.channel) device.channel->end();
  }
}

void DeviceWatches::on_signal(DbusConnection& bus, sdbus::Message& signal) {
  try {
    const std::string interface = signal.getInterfaceName();
    const std::string member = signal.getMemberName();
    if (interface == PROPERTIES && member == "PropertiesChanged") {
      on_properties_changed(signal.getPath(), signal);
    } else if (interface == OBJECT_MANAGER && member == "InterfacesAdded") {
      on_interfaces_added(bus, signal);
    } else if (interface == OBJECT_MANAGER && member == "InterfacesRemoved") {
      on_interfaces_removed(signal);
    } else if (interface == DBUS_SERVICE && member == "NameOwnerChanged") {
      on_name_owner_changed(signal);
    }
  } catch (const std::exception&) {
    // A signal of an unexpected shape carries nothing the central could use.
  }
}

void DeviceWatches::on_properties_changed(const std::string& path, sdbus::Message& signal) {
  std::string interface;
  PropertyMap changed;
  signal >> interface >> changed;
  if (interface == GATT_CHARACTERISTIC1) {
    if (auto value = property<std::vector<std::uint8_t>>(changed, "Value")) on_value(path, std::move(*value));
  } else if (interface == DEVICE1) {
    on_device_changed(path, changed);
  }
}

void DeviceWatches::on_device_changed(const std::string& path, const PropertyMap& changed) {
  const bool advertised = std::any_of(ADVERTISED_PROPERTIES.begin(), ADVERTISED_PROPERTIES.end(),
                                      [&changed](const char* name) { return changed.contains(name); });
  if (advertised) {
    advertisements_.heard(path, rssi_property(changed), property<std::string>(changed, "Name"));
  } else if (auto name = property<std::string>(changed, "Name")) {
    advertisements_.renamed(path, std::move(*name));
  }

  const auto found = devices_.find(path);
  if (found == devices_.end()) return;
  DeviceState& device = found->second;
  if (const auto connected = property<bool>(changed, "Connected")) {
    // A link that comes up and goes within one turn of bluetoothd's loop is announced once, as
    // down (gdbus sends the properties' values when it flushes its changes): any announcement
    // during a Connect means the link came up.
    if (device.connecting) device.link_seen_connecting = true;
    for (auto& hook : std::exchange(device.on_link_announced, {})) hook();
    if (!*connected) {
      drop(path, device, BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}});
      return;
    }
    device.linked = true;
  }
  if (const auto resolved = property<bool>(changed, "ServicesResolved"); resolved && *resolved) {
    device.linked = true;
    resolve_waits_.finish_all_of(path, BleResult<void>{});
  }
}

void DeviceWatches::on_interfaces_added(DbusConnection& bus, sdbus::Message& signal) {
  sdbus::ObjectPath object_path;
  InterfaceMap interfaces;
  signal >> object_path >> interfaces;
  const std::string path = object_path;

  if (const PropertyMap* device = interface_of(interfaces, DEVICE1)) {
    if (const auto found = devices_.find(path); found != devices_.end()) found->second.gone = false;
    advertisements_.heard(path, rssi_property(*device), property<std::string>(*device, "Name"));
  }
  if (const PropertyMap* service = interface_of(interfaces, GATT_SERVICE1)) {
    const std::string device_path = property<sdbus::ObjectPath>(*service, "Device").value_or(parent_path(path));
    const auto found = devices_.find(device_path);
    const auto uuid = parse_uuid(property<std::string>(*service, "UUID").value_or(std::string{}));
    if (found != devices_.end() && uuid) found->second.gatt.add_service(path, *uuid);
  }
  if (const PropertyMap* characteristic = interface_of(interfaces, GATT_CHARACTERISTIC1)) {
    const std::string service_path =
        property<sdbus::ObjectPath>(*characteristic, "Service").value_or(parent_path(path));
    const std::string device_path = parent_path(service_path);
    const auto found = devices_.find(device_path);
    const auto uuid = parse_uuid(property<std::string>(*characteristic, "UUID").value_or(std::string{}));
    if (found != devices_.end() && uuid) {
      found->second.gatt.add_characteristic(path, service_path, *uuid);
      subscriber_.reenable(bus, device_path);
    }
  }
}

void DeviceWatches::on_interfaces_removed(sdbus::Message& signal) {
  sdbus::ObjectPath object_path;
  std::vector<std::string> interfaces;
  signal >> object_path >> interfaces;
  const std::string path = object_path;
  const auto has = [&interfaces](const char* name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
  };

  if (has(DEVICE1)) {
    device_removed(path);
    return;
  }
  if (!has(GATT_SERVICE1) && !has(GATT_CHARACTERISTIC1)) return;
  for (auto& [device_path, device] : devices_) {
    if (!is_below(path, device_path)) continue;
    device.gatt.remove(path);
    subscriber_.detach(device, path);
    return;
  }
}

void DeviceWatches::on_name_owner_changed(sdbus::Message& signal) {
  std::string name;
  std::string old_owner;
  std::string new_owner;
  signal >> name >> old_owner >> new_owner;
  if (name != BLUEZ_SERVICE) return;
  if (!new_owner.empty()) {
    if (bluez_back_) bluez_back_();
    return;
  }
  // bluetoothd left: every link it held is gone with it, and so is every object.
  for (auto& [path, device] : devices_) {
    drop(path, device, BleFailure{BleFailureKind::DeviceUnknown, {}, {}});
    device.gone = true;
  }
}

void DeviceWatches::device_removed(const std::string& path) {
  advertisements_.forget(path);
  const auto found = devices_.find(path);
  if (found == devices_.end()) return;
  DeviceState& device = found->second;
  const bool held = device.brought_up || device.share || device.channel || !device.subscriptions.empty();
  drop(path, device, BleFailure{BleFailureKind::DeviceUnknown, {}, {}});
  if (held) {
    // Its holder's next call learns that the device is gone, whatever BlueZ exports by then.
    device.gone = true;
  } else {
    devices_.erase(found);
  }
}

void DeviceWatches::let_go(const std::string& path) {
  const auto found = devices_.find(path);
  if (found != devices_.end() && found->second.gone) devices_.erase(found);
}

std::set<std::string, std::less<>> DeviceWatches::in_use() const {
  std::set<std::string, std::less<>> paths;
  for (const auto& [path, device] : devices_) {
    if (device.in_use && !device.gone) paths.insert(path);
  }
  return paths;
}

bool DeviceWatches::gone(const std::string& path) const {
  const auto found = devices_.find(path);
  return found != devices_.end() && found->second.gone;
}

void DeviceWatches::on_bus_lost() {
  const BleFailure closed{BleFailureKind::OtherFailure, "the system bus connection closed", {}};
  for (auto& [path, device] : devices_) drop(path, device, closed, false);
  // What is left waits on devices this central holds no state of yet.
  resolve_waits_.fail_all(closed);
}

void DeviceWatches::drop(const std::string& device_path, DeviceState& device, BleFailure why, bool link_seen_down) {
  if (device.channel) {
    device.channel->end();
    device.channel.reset();
  }
  // bluetoothd closes acquired sockets with the link and keeps StartNotify sessions for the
  // next link; either way nothing reaches this central until it subscribes again.
  device.subscriptions.clear();
  device.linked = false;
  device.brought_up = false;
  if (device.share && link_seen_down) device.share->link_down();
  device.in_use = false;
  for (auto& hook : std::exchange(device.on_link_down, {})) hook();
  resolve_waits_.finish_all_of(device_path, Unexpected<BleFailure>{std::move(why)});
}

void DeviceWatches::open_stream(const std::string& device_path, std::shared_ptr<NotificationChannel> channel) {
  DeviceState& device = devices_[device_path];
  if (device.channel) device.channel->end();
  device.channel = std::move(channel);
}

void DeviceWatches::set_gatt(const std::string& device_path, GattTable table) {
  DeviceState& device = devices_[device_path];
  device.gatt = std::move(table);
}

BleResult<std::string> DeviceWatches::usable_path(const std::string& device_path, const CharInfo& info) {
  DeviceState& device = devices_[device_path];
  if (!device.linked) return ble_failure(BleFailureKind::PeripheralNotConnected);
  auto path = device.gatt.find(info.service_uuid, info.uuid, info.locator);
  if (!path) return ble_failure(BleFailureKind::CharacteristicMissing);
  return std::move(*path);
}

void DeviceWatches::deliver(const std::string& device_path, const Uuid128& uuid, std::vector<std::uint8_t> value) {
  const auto found = devices_.find(device_path);
  if (found == devices_.end() || !found->second.channel) return;
  found->second.channel->push(CharNotification{uuid, std::move(value)});
}

void DeviceWatches::on_value(const std::string& path, std::vector<std::uint8_t> value) {
  if (const auto reading = reads_.find(path); reading != reads_.end()) {
    auto notification = reading->second.on_change(std::move(value), ReadEchoFilter::Clock::now());
    if (reading->second.idle()) reads_.erase(reading);
    if (notification) deliver_session_value(path, std::move(*notification));
    return;
  }
  deliver_session_value(path, std::move(value));
}

void DeviceWatches::deliver_session_value(const std::string& path, std::vector<std::uint8_t> value) {
  for (auto& [device_path, device] : devices_) {
    if (!is_below(path, device_path)) continue;
    for (const auto& [key, subscription] : device.subscriptions) {
      if (subscription.mode == Subscription::Mode::Session && subscription.path == path) {
        deliver(device_path, key.second, std::move(value));
        return;
      }
    }
    return;
  }
}

void DeviceWatches::begin_read(const std::string& path) { reads_[path].begin_read(); }

void DeviceWatches::end_read(const std::string& path, const std::optional<std::vector<std::uint8_t>>& value) {
  const auto found = reads_.find(path);
  if (found == reads_.end()) return;
  auto notifications = found->second.end_read(value, ReadEchoFilter::Clock::now());
  if (found->second.idle()) reads_.erase(found);
  for (auto& notification : notifications) deliver_session_value(path, std::move(notification));
}

}  // namespace quorvin::bluez
