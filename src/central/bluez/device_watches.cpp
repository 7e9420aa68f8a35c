#include "device_watches.h"

#include <algorithm>
#include <utility>

#include "bluez_names.h"
#include "bluez_objects.h"
#include "dbus_connection.h"

namespace quorvin::bluez {

std::vector<std::string> device_watch_match_rules() {
  return {
      std::string("type='signal',sender='") + BLUEZ_SERVICE + "',interface='" + PROPERTIES +
          "',member='PropertiesChanged'",
      std::string("type='signal',sender='") + BLUEZ_SERVICE + "',interface='" + OBJECT_MANAGER +
          "',member='InterfacesRemoved'",
      std::string("type='signal',sender='") + DBUS_SERVICE + "',interface='" + DBUS_SERVICE +
          "',member='NameOwnerChanged',arg0='" + BLUEZ_SERVICE + "'",
  };
}

DeviceWatches::~DeviceWatches() {
  for (auto& [path, watch] : watches_) {
    if (watch.channel) watch.channel->end();
  }
}

void DeviceWatches::on_signal(sdbus::Message& signal) {
  try {
    const std::string interface = signal.getInterfaceName();
    const std::string member = signal.getMemberName();
    if (interface == PROPERTIES && member == "PropertiesChanged") {
      on_properties_changed(signal.getPath(), signal);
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
    auto value = property<std::vector<std::uint8_t>>(changed, "Value");
    if (!value) return;
    if (const auto echo = reads_.find(path); echo != reads_.end()) {
      ReadEcho& state = echo->second;
      if (state.reads > 0) {
        state.held.push_back(std::move(*value));
        return;
      }
      // A notification may overtake an announcement, so a different value leaves it awaited.
      const bool announcement = take_awaited(state, *value);
      if (state.awaited.empty()) reads_.erase(echo);
      if (announcement) return;
    }
    deliver(path, std::move(*value));
    return;
  }

  if (interface != DEVICE1) return;
  const auto found = watches_.find(path);
  if (found == watches_.end()) return;
  if (const auto connected = property<bool>(changed, "Connected"); connected && !*connected) {
    drop(found->second, BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}});
    return;
  }
  if (const auto resolved = property<bool>(changed, "ServicesResolved"); resolved && *resolved) {
    finish_all_waits(found->second, BleResult<void>{});
  }
}

void DeviceWatches::deliver(const std::string& path, std::vector<std::uint8_t> value) {
  for (auto& [device_path, watch] : watches_) {
    if (!watch.channel || !is_below(path, device_path)) continue;
    // A characteristic discovery did not report cannot be named in a notification.
    const auto characteristic = watch.characteristics.find(path);
    if (characteristic != watch.characteristics.end()) {
      watch.channel->push(CharNotification{characteristic->second, std::move(value)});
    }
    return;
  }
}

void DeviceWatches::begin_read(const std::string& path) { ++reads_[path].reads; }

bool DeviceWatches::take_awaited(ReadEcho& state, const std::vector<std::uint8_t>& value) {
  const auto now = std::chrono::steady_clock::now();
  while (!state.awaited.empty() && state.awaited.front().expires <= now) state.awaited.pop_front();
  const auto match = std::find_if(state.awaited.begin(), state.awaited.end(),
                                  [&value](const AwaitedEcho& awaited) { return awaited.value == value; });
  if (match == state.awaited.end()) return false;
  state.awaited.erase(match);
  return true;
}

void DeviceWatches::end_read(const std::string& path, const std::optional<std::vector<std::uint8_t>>& value) {
  const auto found = reads_.find(path);
  if (found == reads_.end()) return;
  ReadEcho& state = found->second;
  --state.reads;
  std::vector<std::vector<std::uint8_t>> held = std::move(state.held);
  state.held.clear();
  // What came during the read: the late announcements of earlier reads, this read's own when
  // BlueZ sent it before the reply, and notifications, which go out in the order they came.
  std::vector<std::vector<std::uint8_t>> notifications;
  bool announced = false;
  for (auto& change : held) {
    if (take_awaited(state, change)) continue;
    if (value && !announced && change == *value) {
      announced = true;
      continue;
    }
    notifications.push_back(std::move(change));
  }
  if (value && !announced) {
    state.awaited.push_back(AwaitedEcho{*value, std::chrono::steady_clock::now() + READ_ECHO_WINDOW});
  }
  if (state.reads == 0 && state.awaited.empty()) reads_.erase(found);
  for (auto& change : notifications) deliver(path, std::move(change));
}

void DeviceWatches::on_interfaces_removed(sdbus::Message& signal) {
  sdbus::ObjectPath path;
  std::vector<std::string> interfaces;
  signal >> path >> interfaces;
  if (std::find(interfaces.begin(), interfaces.end(), DEVICE1) == interfaces.end()) return;
  const auto found = watches_.find(path);
  if (found != watches_.end()) drop(found->second, BleFailure{BleFailureKind::DeviceUnknown, {}, {}});
}

void DeviceWatches::on_name_owner_changed(sdbus::Message& signal) {
  std::string name;
  std::string old_owner;
  std::string new_owner;
  signal >> name >> old_owner >> new_owner;
  if (name != BLUEZ_SERVICE || !new_owner.empty()) return;
  for (auto& [path, watch] : watches_) drop(watch, BleFailure{BleFailureKind::DeviceUnknown, {}, {}});
}

void DeviceWatches::on_bus_lost() {
  for (auto& [path, watch] : watches_) {
    drop(watch, BleFailure{BleFailureKind::OtherFailure, "the system bus connection closed", {}});
  }
}

void DeviceWatches::drop(Watch& watch, BleFailure why) {
  if (watch.channel) {
    watch.channel->end();
    watch.channel.reset();
  }
  watch.characteristics.clear();
  finish_all_waits(watch, Unexpected<BleFailure>{std::move(why)});
}

void DeviceWatches::open_stream(const std::string& device_path, std::shared_ptr<NotificationChannel> channel) {
  Watch& watch = watches_[device_path];
  if (watch.channel) watch.channel->end();
  watch.channel = std::move(channel);
}

void DeviceWatches::set_characteristics(const std::string& device_path,
                                        std::map<std::string, Uuid128> characteristics) {
  watches_[device_path].characteristics = std::move(characteristics);
}

void DeviceWatches::wait_services_resolved(DbusConnection& bus, const std::string& device_path,
                                           std::chrono::nanoseconds bound, std::chrono::microseconds call_timeout,
                                           Resumer<BleResult<void>> resume) {
  const std::uint64_t id = next_wait_id_++;
  const auto started = std::chrono::steady_clock::now();
  auto timer = std::make_unique<asio::steady_timer>(bus.io(), bound);
  timer->async_wait([this, device_path, id, started](const asio::error_code& ec) {
    if (ec) return;
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    finish_wait(device_path, id, ble_timeout(waited));
  });
  watches_[device_path].resolve_waits.emplace(id, ResolveWait{std::move(resume), std::move(timer)});

  // The wait is registered before the state is read, so a change that lands in between still
  // arrives as a signal.
  bus.send(DbusCall{device_path, PROPERTIES, "GetAll", call_timeout,
                    [](sdbus::MethodCall& call) { call << std::string(DEVICE1); }},
           [this, device_path, id, call_timeout](sdbus::MethodReply* reply, const DbusErrorInfo* error) {
             if (error != nullptr) {
               finish_wait(device_path, id,
                           Unexpected<BleFailure>{failure_from_dbus_error(error->name, error->message, call_timeout)});
               return;
             }
             try {
               PropertyMap properties;
               *reply >> properties;
               if (!property<bool>(properties, "Connected").value_or(false)) {
                 finish_wait(device_path, id, ble_failure(BleFailureKind::PeripheralNotConnected));
               } else if (property<bool>(properties, "ServicesResolved").value_or(false)) {
                 finish_wait(device_path, id, BleResult<void>{});
               }
             } catch (const std::exception& e) {
               finish_wait(device_path, id,
                           ble_failure(BleFailureKind::OtherFailure, std::string("unexpected reply: ") + e.what()));
             }
           });
}

void DeviceWatches::finish_wait(const std::string& device_path, std::uint64_t id, BleResult<void> result) {
  const auto found = watches_.find(device_path);
  if (found == watches_.end()) return;
  auto node = found->second.resolve_waits.extract(id);
  if (node.empty()) return;
  node.mapped().timer->cancel();
  node.mapped().resume(std::move(result));
}

void DeviceWatches::finish_all_waits(Watch& watch, const BleResult<void>& result) {
  auto waits = std::move(watch.resolve_waits);
  watch.resolve_waits.clear();
  for (auto& [id, wait] : waits) {
    wait.timer->cancel();
    wait.resume(result);
  }
}

}  // namespace quorvin::bluez
