#include "central/bluez/notification_subscriber.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "central/bluez/bluez_names.h"
#include "central/bluez/bluez_objects.h"
#include "central/bluez/dbus_connection.h"
#include "central/bluez/device_watches.h"

namespace quorvin::bluez {
namespace {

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

bool acquires(std::uint8_t properties) { return (properties & char_property::NOTIFY) != 0; }

}  // namespace

void NotificationSubscriber::subscribe(DbusConnection& bus, const std::string& device_path, const CharInfo& info,
                                       Done done) {
  auto path = watches_.usable_path(device_path, info);
  if (!path) {
    done(Unexpected<BleFailure>{std::move(path).error()});
    return;
  }
  const SubscriptionKey key{info.service_uuid, info.uuid};
  DeviceState& device = watches_.device(device_path);
  if (const auto existing = device.subscriptions.find(key);
      existing != device.subscriptions.end() && existing->second.path == *path) {
    // Already on: a second acquisition would be refused, and a second session adds nothing.
    done(BleResult<void>{});
    return;
  }
  enable(bus, device_path, key, std::move(*path), info.properties, std::move(done));
}

void NotificationSubscriber::enable(DbusConnection& bus, const std::string& device_path, SubscriptionKey key,
                                    std::string path, std::uint8_t properties, Done done) {
  if (!acquires(properties)) {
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
          watches_.deliver(device_path, uuid, std::move(value));
        },
        [this, &bus, device_path, path] {
          // Not from inside the socket's own handler, which the detach destroys.
          bus.post([this, device_path, path] { detach(watches_.device(device_path), path); });
        });
    done(BleResult<void>{});
  });
}

void NotificationSubscriber::start_session(DbusConnection& bus, const std::string& device_path, SubscriptionKey key,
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

Subscription* NotificationSubscriber::record(const std::string& device_path, SubscriptionKey key,
                                             const std::string& path, std::uint8_t properties,
                                             Subscription::Mode mode) {
  DeviceState& device = watches_.device(device_path);
  if (!device.linked) return nullptr;
  Subscription& subscription = device.subscriptions[key];
  subscription.properties = properties;
  subscription.mode = mode;
  subscription.path = path;
  subscription.socket.reset();
  return &subscription;
}

void NotificationSubscriber::detach(DeviceState& device, const std::string& path) {
  for (auto& [key, subscription] : device.subscriptions) {
    if (subscription.path.empty()) continue;
    if (subscription.path == path || is_below(subscription.path, path)) {
      subscription.socket.reset();
      subscription.path.clear();
    }
  }
}

void NotificationSubscriber::reenable(DbusConnection& bus, const std::string& device_path) {
  DeviceState& device = watches_.device(device_path);
  if (!device.linked) return;
  for (auto& [subscribed, subscription] : device.subscriptions) {
    if (!subscription.path.empty()) continue;
    const SubscriptionKey key = subscribed;  // a copy a lambda can capture
    auto path = device.gatt.find(key.first, key.second, std::string{});
    if (!path) continue;
    // Claimed now, so that the next characteristic BlueZ exports does not enable it twice.
    subscription.path = *path;
    enable(bus, device_path, key, *path, subscription.properties,
           [this, device_path, key, claimed = *path](BleResult<void> result) {
             if (result) return;
             // Given back, so that the next characteristic BlueZ exports tries again.
             DeviceState& owner = watches_.device(device_path);
             const auto found = owner.subscriptions.find(key);
             if (found != owner.subscriptions.end() && found->second.path == claimed) found->second.path.clear();
           });
  }
}

void NotificationSubscriber::release(DbusConnection& bus, const std::string& device_path) {
  DeviceState& device = watches_.device(device_path);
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
}

}  // namespace quorvin::bluez
