#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "central/ble_failure.h"
#include "central/bluez/notify_socket.h"
#include "central/central.h"
#include "central/uuid.h"

namespace quorvin::bluez {

class DbusConnection;
class DeviceWatches;
struct DeviceState;

// One characteristic whose notifications the central turned on.
struct Subscription {
  enum class Mode {
    Acquired,  // AcquireNotify: values arrive on a socket of ours alone
    Session,   // StartNotify: values arrive as changes of Value, which every client sees
  };
  std::uint8_t properties = 0;
  Mode mode = Mode::Session;
  std::string path;                      // where it is on now; empty while BlueZ has moved the characteristic
  std::unique_ptr<NotifySocket> socket;  // Acquired only
};

// Turns characteristics' notifications on into their device's stream and keeps them on:
// AcquireNotify where BlueZ allows it and StartNotify where it does not, on again where BlueZ
// exports a characteristic after moving it, and off when the central gives the device up.
//
// The subscriptions are part of each device's state, which DeviceWatches owns; it also owns
// this engine and calls in here when BlueZ's objects come and go. D-Bus thread only: every
// member is called there, and every `done` runs there, exactly once, when BlueZ has answered
// (or at once when there is nothing to ask).
class NotificationSubscriber {
 public:
  using Done = std::function<void(BleResult<void>)>;

  NotificationSubscriber(std::chrono::microseconds call_timeout, DeviceWatches& watches)
      : call_timeout_(call_timeout), watches_(watches) {}

  // Turns on the characteristic's notifications into the device's stream, once: AcquireNotify
  // when it notifies, StartNotify when it only indicates or BlueZ refuses the acquisition.
  // Fails with PeripheralNotConnected when the link is down or drops before BlueZ answers.
  void subscribe(DbusConnection& bus, const std::string& device_path, const CharInfo& info, Done done);

  // Gives up the device's notification sessions and sockets. Sends StopNotify for each session
  // and waits for no answer: the central forgets them either way.
  void release(DbusConnection& bus, const std::string& device_path);

  // BlueZ exported a characteristic below the device: turns the subscriptions that lost their
  // characteristic back on where BlueZ exports it now.
  void reenable(DbusConnection& bus, const std::string& device_path);

  // The subscriptions on the characteristic at `path`, or below it, lose it: it moved, or
  // BlueZ closed its socket.
  void detach(DeviceState& device, const std::string& path);

 private:
  // A characteristic by its service's UUID and its own, which survive BlueZ moving the objects.
  using SubscriptionKey = std::pair<Uuid128, Uuid128>;

  // Turns notifications on at `path`, trying AcquireNotify first when the characteristic
  // notifies.
  void enable(DbusConnection& bus, const std::string& device_path, SubscriptionKey key, std::string path,
              std::uint8_t properties, Done done);
  void start_session(DbusConnection& bus, const std::string& device_path, SubscriptionKey key, std::string path,
                     std::uint8_t properties, Done done);
  // Notes that BlueZ turned notifications on at `path`; nothing when the link went down
  // meanwhile, since nothing more will come that way.
  Subscription* record(const std::string& device_path, SubscriptionKey key, const std::string& path,
                       std::uint8_t properties, Subscription::Mode mode);

  const std::chrono::microseconds call_timeout_;
  DeviceWatches& watches_;  // the owner: the devices' state and their streams
};

}  // namespace quorvin::bluez
