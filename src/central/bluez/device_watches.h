#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "central/bluez/advertisement_log.h"
#include "central/ble_failure.h"
#include "central/central.h"
#include "central/completion.h"
#include "central/bluez/gatt_table.h"
#include "central/notification_channel.h"
#include "central/bluez/notify_socket.h"
#include "central/bluez/read_echo_filter.h"
#include "central/uuid.h"

namespace quorvin::bluez {

class DbusConnection;

// The match rules whose signals DeviceWatches consumes: BlueZ's objects appearing, changing and
// going away, and BlueZ leaving the bus (a crashed bluetoothd sends no removals).
std::vector<std::string> device_watch_match_rules();

// One characteristic whose notifications the central turned on.
struct Subscription {
  enum class Mode {
    Acquired,  // AcquireNotify: values arrive on a socket of ours alone
    Session,   // StartNotify: values arrive as changes of Value, which every client sees
  };
  std::uint8_t properties = 0;
  Mode mode = Mode::Session;
  std::string path;  // where it is on now; empty while BlueZ has moved the characteristic
  std::unique_ptr<NotifySocket> socket;  // Acquired only
};

// What the central knows of one device object, fed by BlueZ's signals and by its own calls.
struct DeviceState {
  bool gone = false;        // BlueZ removed the object (it expired, or bluetoothd left)
  bool linked = false;      // Connected, as last seen
  bool brought_up = false;  // this central's Connect brought the link up
  std::shared_ptr<NotificationChannel> channel;
  GattTable gatt;
  // By (service UUID, characteristic UUID), which survive BlueZ moving the objects.
  std::map<std::pair<Uuid128, Uuid128>, Subscription> subscriptions;
};

// The central's view of BlueZ's devices. Everything here runs on the D-Bus thread.
class DeviceWatches {
 public:
  using Done = std::function<void(BleResult<void>)>;

  explicit DeviceWatches(std::chrono::microseconds call_timeout) : call_timeout_(call_timeout) {}
  // Ends every stream still open, so that its reader sees the end.
  ~DeviceWatches();

  void on_signal(DbusConnection& bus, sdbus::Message& signal);

  // The bus connection closed: streams end, sockets close and waits fail.
  void on_bus_lost();

  DeviceState& device(const std::string& path) { return devices_[path]; }
  AdvertisementLog& advertisements() { return advertisements_; }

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

  // Turns on the characteristic's notifications into the device's stream, once: AcquireNotify
  // when it notifies, StartNotify when it only indicates or BlueZ refuses the acquisition.
  void subscribe(DbusConnection& bus, const std::string& device_path, const CharInfo& info, Done done);

  // Gives up what this central holds on the device: its notification sessions and sockets, and
  // the link itself only when this central brought it up. A link that was up before stays up
  // for whoever else uses it.
  void release(DbusConnection& bus, const std::string& device_path, Done done);

  // Resumes with success once the device's ServicesResolved is true (at once when it already
  // is). Fails when the device is not connected, disconnects or goes away meanwhile, and with
  // TimedOut of `bound` after that long.
  void wait_services_resolved(DbusConnection& bus, const std::string& device_path, std::chrono::nanoseconds bound,
                              Resumer<BleResult<void>> resume);

 private:
  struct ResolveWait {
    std::string device_path;
    Resumer<BleResult<void>> resume;
    std::unique_ptr<asio::steady_timer> timer;
  };
  using SubscriptionKey = std::pair<Uuid128, Uuid128>;

  void on_properties_changed(const std::string& path, sdbus::Message& signal);
  void on_device_changed(const std::string& path, const std::map<std::string, sdbus::Variant>& changed);
  void on_interfaces_added(DbusConnection& bus, sdbus::Message& signal);
  void on_interfaces_removed(sdbus::Message& signal);
  void on_name_owner_changed(sdbus::Message& signal);

  // A notification from the characteristic `uuid` into the stream of the device at
  // `device_path`.
  void deliver(const std::string& device_path, const Uuid128& uuid, std::vector<std::uint8_t> value);
  // A Value change of the characteristic at `path`: a notification only for a characteristic
  // this central holds a StartNotify session on.
  void on_value(const std::string& path, std::vector<std::uint8_t> value);
  void deliver_session_value(const std::string& path, std::vector<std::uint8_t> value);

  // Turns notifications on at `path`, trying AcquireNotify first when `acquire` is set.
  void enable(DbusConnection& bus, const std::string& device_path, SubscriptionKey key, std::string path,
              std::uint8_t properties, bool acquire, Done done);
  void start_session(DbusConnection& bus, const std::string& device_path, SubscriptionKey key, std::string path,
                     std::uint8_t properties, Done done);
  // Notes that BlueZ turned notifications on at `path`; nothing when the link went down
  // meanwhile, since nothing more will come that way.
  Subscription* record(const std::string& device_path, SubscriptionKey key, const std::string& path,
                       std::uint8_t properties, Subscription::Mode mode);
  // Turns the subscriptions that lost their characteristic back on where BlueZ exports it now.
  void reenable(DbusConnection& bus, const std::string& device_path);
  // The subscriptions on the characteristic at `path` lose it (it moved or closed its socket).
  void detach(DeviceState& device, const std::string& path);

  void finish_wait(std::uint64_t id, BleResult<void> result);
  void finish_waits_of(const std::string& device_path, const BleResult<void>& result);
  // The link went down or the device went away: its stream ends, its sockets close, its
  // subscriptions are forgotten and its waits fail.
  void drop(const std::string& device_path, DeviceState& device, BleFailure why);

  const std::chrono::microseconds call_timeout_;
  std::map<std::string, DeviceState> devices_;
  std::map<std::string, ReadEchoFilter> reads_;  // by characteristic path
  std::map<std::uint64_t, ResolveWait> resolve_waits_;
  std::uint64_t next_wait_id_ = 0;
  AdvertisementLog advertisements_;
};

}  // namespace quorvin::bluez
