#include "central/bluez/device_watches.h"

#include <algorithm>
#include <utility>

#include "central/bluez/bluez_names.h"
#include "central/bluez/bluez_objects.h"
#include "central/bluez/dbus_connection.h"

namespace quorvin::bluez {
namespace {

using InterfaceMap = std::map<std::string, PropertyMap>;

// Properties that change only when the device's advertisement is heard.
constexpr std::array<const char*, 4> ADVERTISED_PROPERTIES{"RSSI", "ManufacturerData", "ServiceData", "UUIDs"};

// AcquireNotify refusals after which StartNotify still works: the characteristic cannot be
// acquired (NotSupported, NotPermitted: another client acquired it, or it only indicates),
// someone holds a session already (InProgress), or this bluetoothd predates the method.
constexpr std::array<std::string_view, 4> ACQUIRE_FALLBACK_ERRORS{
    "org.bluez.Error.NotSupported",
    "org.bluez.Error.NotPermitted",
    "org.bluez.Error.InProgress",
    "org.freedesktop.DBus.Error.UnknownMethod",
};

bool falls_back_to_session(const std::string& error_name) {
  return std::find(ACQUIRE_FALLBACK_ERRORS.begin(), ACQUIRE_FALLBACK_ERRORS.end(), error_name) !=
         ACQUIRE_FALLBACK_ERRORS.end();
}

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
    if (!*connected) {
      drop(path, device, BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}});
      return;
    }
    device.linked = true;
  }
  if (const auto resolved = property<bool>(changed, "ServicesResolved"); resolved && *resolved) {
    device.linked = true;
    finish_waits_of(path, BleResult<void>{});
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
      reenable(bus, device_path);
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
    DeviceState& device = devices_[path];
    drop(path, device, BleFailure{BleFailureKind::DeviceUnknown, {}, {}});
    device.gone = true;
    return;
  }
  if (!has(GATT_SERVICE1) && !has(GATT_CHARACTERISTIC1)) return;
  for (auto& [device_path, device] : devices_) {
    if (!is_below(path, device_path)) continue;
    device.gatt.remove(path);
    detach(device, path);
    return;
  }
}

void DeviceWatches::on_name_owner_changed(sdbus::Message& signal) {
  std::string name;
  std::string old_owner;
  std::string new_owner;
  signal >> name >> old_owner >> new_owner;
  if (name != BLUEZ_SERVICE || !new_owner.empty()) return;
  // bluetoothd left: every link it held is gone with it, and so is every object.
  for (auto& [path, device] : devices_) {
    drop(path, device, BleFailure{BleFailureKind::DeviceUnknown, {}, {}});
    device.gone = true;
  }
}

void DeviceWatches::on_bus_lost() {
  for (auto& [path, device] : devices_) {
    drop(path, device, BleFailure{BleFailureKind::OtherFailure, "the system bus connection closed", {}});
  }
  auto waits = std::move(resolve_waits_);
  resolve_waits_.clear();
  for (auto& [id, wait] : waits) {
    wait.timer->cancel();
    wait.resume(ble_failure(BleFailureKind::OtherFailure, "the system bus connection closed"));
  }
}

void DeviceWatches::drop(const std::string& device_path, DeviceState& device, BleFailure why) {
  if (device.channel) {
    device.channel->end();
    device.channel.reset();
  }
  // bluetoothd closes acquired sockets with the link and keeps StartNotify sessions for the
  // next link; either way nothing reaches this central until it subscribes again.
  device.subscriptions.clear();
  device.linked = false;
  device.brought_up = false;
  finish_waits_of(device_path, Unexpected<BleFailure>{std::move(why)});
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

void DeviceWatches::subscribe(DbusConnection& bus, const std::string& device_path, const CharInfo& info, Done done) {
  auto path = usable_path(device_path, info);
  if (!path) {
    done(Unexpected<BleFailure>{std::move(path).error()});
    return;
  }
  const SubscriptionKey key{info.service_uuid, info.uuid};
  DeviceState& device = devices_[device_path];
  if (const auto existing = device.subscriptions.find(key);
      existing != device.subscriptions.end() && existing->second.path == *path) {
    // Already on: a second acquisition would be refused, and a second session adds nothing.
    done(BleResult<void>{});
    return;
  }
  const bool acquire = (info.properties & char_property::NOTIFY) != 0;
  enable(bus, device_path, key, std::move(*path), info.properties, acquire, std::move(done));
}

void DeviceWatches::enable(DbusConnection& bus, const std::string& device_path, SubscriptionKey key, std::string path,
                           std::uint8_t properties, bool acquire, Done done) {
  if (!acquire) {
    start_session(bus, device_path, key, std::move(path), properties, std::move(done));
    return;
  }
  DbusCall call{path, GATT_CHARACTERISTIC1, "AcquireNotify", call_timeout_,
                [](sdbus::MethodCall& message) { message << PropertyMap{}; }};
  bus.send(std::move(call), [this, &bus, device_path, key, path, properties, done = std::move(done)](
                                sdbus::MethodReply* reply, const DbusErrorInfo* error) mutable {
    if (error != nullptr) {
      if (falls_back_to_session(error->name)) {
        start_session(bus, device_path, key, std::move(path), properties, std::move(done));
      } else {
        done(Unexpected<BleFailure>{failure(*error, call_timeout_)});
      }
      return;
    }
    sdbus::UnixFd fd;
    std::uint16_t mtu = 0;
    try {
      *reply >> fd >> mtu;
    } catch (const std::exception& e) {
      done(Unexpected<BleFailure>{failure(unexpected_reply(e), call_timeout_)});
      return;
    }
    Subscription* subscription = record(device_path, key, path, properties, Subscription::Mode::Acquired);
    if (subscription == nullptr) {
      done(ble_failure(BleFailureKind::PeripheralNotConnected));
      return;
    }
    subscription->socket = std::make_unique<NotifySocket>(
        bus.io(), fd.release(), mtu,
        [this, device_path, uuid = key.second](std::vector<std::uint8_t> value) {
          deliver(device_path, uuid, std::move(value));
        },
        [this, &bus, device_path, path] {
          // Not from inside the socket's own handler, which the detach destroys.
          bus.post([this, device_path, path] { detach(devices_[device_path], path); });
        });
    done(BleResult<void>{});
  });
}

void DeviceWatches::start_session(DbusConnection& bus, const std::string& device_path, SubscriptionKey key,
                                  std::string path, std::uint8_t properties, Done done) {
  DbusCall call{path, GATT_CHARACTERISTIC1, "StartNotify", call_timeout_, {}};
  bus.send(std::move(call), [this, device_path, key, path, properties, done = std::move(done)](
                                sdbus::MethodReply*, const DbusErrorInfo* error) {
    if (error != nullptr) {
      done(Unexpected<BleFailure>{failure(*error, call_timeout_)});
      return;
    }
    // bluetoothd accepts StartNotify on a link that is down and only queues the session.
    if (record(device_path, key, path, properties, Subscription::Mode::Session) == nullptr) {
      done(ble_failure(BleFailureKind::PeripheralNotConnected));
      return;
    }
    done(BleResult<void>{});
  });
}

Subscription* DeviceWatches::record(const std::string& device_path, SubscriptionKey key, const std::string& path,
                                    std::uint8_t properties, Subscription::Mode mode) {
  DeviceState& device = devices_[device_path];
  if (!device.linked) return nullptr;
  Subscription& subscription = device.subscriptions[key];
  subscription.properties = properties;
  subscription.mode = mode;
  subscription.path = path;
  subscription.socket.reset();
  return &subscription;
}

void DeviceWatches::detach(DeviceState& device, const std::string& path) {
  for (auto& [key, subscription] : device.subscriptions) {
    if (subscription.path.empty()) continue;
    if (subscription.path == path || is_below(subscription.path, path)) {
      subscription.socket.reset();
      subscription.path.clear();
    }
  }
}

void DeviceWatches::reenable(DbusConnection& bus, const std::string& device_path) {
  DeviceState& device = devices_[device_path];
  if (!device.linked) return;
  for (auto& [subscribed, subscription] : device.subscriptions) {
    if (!subscription.path.empty()) continue;
    const SubscriptionKey key = subscribed;  // a copy a lambda can capture
    auto path = device.gatt.find(key.first, key.second, std::string{});
    if (!path) continue;
    // Claimed now, so that the next characteristic BlueZ exports does not enable it twice.
    subscription.path = *path;
    const bool acquire = (subscription.properties & char_property::NOTIFY) != 0;
    enable(bus, device_path, key, *path, subscription.properties, acquire,
           [this, device_path, key, claimed = *path](BleResult<void> result) {
             if (result) return;
             DeviceState& owner = devices_[device_path];
             const auto found = owner.subscriptions.find(key);
             if (found != owner.subscriptions.end() && found->second.path == claimed) found->second.path.clear();
           });
  }
}

void DeviceWatches::release(DbusConnection& bus, const std::string& device_path, Done done) {
  DeviceState& device = devices_[device_path];
  std::vector<std::string> sessions;
  for (const auto& [key, subscription] : device.subscriptions) {
    if (subscription.mode == Subscription::Mode::Session && !subscription.path.empty()) {
      sessions.push_back(subscription.path);
    }
  }
  // Closing an acquired socket ends that acquisition; sessions end with StopNotify.
  device.subscriptions.clear();
  for (const std::string& path : sessions) {
    bus.send(DbusCall{path, GATT_CHARACTERISTIC1, "StopNotify", call_timeout_, {}},
             [](sdbus::MethodReply*, const DbusErrorInfo*) {});
  }
  if (!device.brought_up) {
    done(BleResult<void>{});
    return;
  }
  device.brought_up = false;
  bus.send(DbusCall{device_path, DEVICE1, "Disconnect", call_timeout_, {}},
           [this, done = std::move(done)](sdbus::MethodReply*, const DbusErrorInfo* error) {
             if (error != nullptr) {
               done(Unexpected<BleFailure>{failure(*error, call_timeout_)});
             } else {
               done(BleResult<void>{});
             }
           });
}

void DeviceWatches::wait_services_resolved(DbusConnection& bus, const std::string& device_path,
                                           std::chrono::nanoseconds bound, Resumer<BleResult<void>> resume) {
  const std::uint64_t id = next_wait_id_++;
  auto timer = std::make_unique<asio::steady_timer>(bus.io(), bound);
  // A limit of our own reports the limit, not the time measured.
  timer->async_wait([this, id, bound](const asio::error_code& ec) {
    if (!ec) finish_wait(id, ble_timeout(bound));
  });
  resolve_waits_.emplace(id, ResolveWait{device_path, std::move(resume), std::move(timer)});

  // The wait is registered before the state is read, so a change that lands in between still
  // arrives as a signal.
  bus.send(DbusCall{device_path, PROPERTIES, "GetAll", call_timeout_,
                    [](sdbus::MethodCall& call) { call << std::string(DEVICE1); }},
           [this, device_path, id](sdbus::MethodReply* reply, const DbusErrorInfo* error) {
             if (error != nullptr) {
               finish_wait(id, Unexpected<BleFailure>{failure(*error, call_timeout_)});
               return;
             }
             try {
               PropertyMap properties;
               *reply >> properties;
               if (!property<bool>(properties, "Connected").value_or(false)) {
                 finish_wait(id, ble_failure(BleFailureKind::PeripheralNotConnected));
               } else if (property<bool>(properties, "ServicesResolved").value_or(false)) {
                 finish_wait(id, BleResult<void>{});
               }
             } catch (const std::exception& e) {
               finish_wait(id, ble_failure(BleFailureKind::OtherFailure, std::string("unexpected reply: ") + e.what()));
             }
           });
}

void DeviceWatches::finish_wait(std::uint64_t id, BleResult<void> result) {
  auto node = resolve_waits_.extract(id);
  if (node.empty()) return;
  node.mapped().timer->cancel();
  if (result) devices_[node.mapped().device_path].linked = true;
  node.mapped().resume(std::move(result));
}

void DeviceWatches::finish_waits_of(const std::string& device_path, const BleResult<void>& result) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, wait] : resolve_waits_) {
    if (wait.device_path == device_path) ids.push_back(id);
  }
  for (const std::uint64_t id : ids) finish_wait(id, result);
}

}  // namespace quorvin::bluez
