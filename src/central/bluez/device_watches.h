#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "ble_failure.h"
#include "completion.h"
#include "notification_channel.h"
#include "uuid.h"

namespace quorvin::bluez {

class DbusConnection;

// The match rules whose signals DeviceWatches consumes: property changes and removals of
// BlueZ's objects, and BlueZ leaving the bus (a crashed bluetoothd sends no removals).
std::vector<std::string> device_watch_match_rules();

// What the central follows of each device it works with, fed by BlueZ's signals: the
// notification stream, the characteristics that may notify into it, and the connects waiting
// for service resolution. Everything here runs on the D-Bus thread.
class DeviceWatches {
 public:
  // Ends every stream still open, so that its reader sees the end.
  ~DeviceWatches();

  void on_signal(sdbus::Message& signal);

  // The bus connection closed: streams end and waits fail.
  void on_bus_lost();

  // Makes `channel` the device's stream, ending the one opened before it.
  void open_stream(const std::string& device_path, std::shared_ptr<NotificationChannel> channel);

  // The characteristics found by the latest discovery, by object path: a Value change of one
  // of them is a notification.
  void set_characteristics(const std::string& device_path, std::map<std::string, Uuid128> characteristics);

  // A read of the characteristic at `path` starts. BlueZ keeps a read's result as the
  // characteristic's Value and announces it exactly as it announces a notification, so until
  // the read ends that characteristic's changes wait here.
  void begin_read(const std::string& path);
  // The read ended with `value` (nothing when it failed). The one announcement of that value,
  // whether it came during the read or comes shortly after, is not a notification and is
  // dropped; every other change goes out in the order it came.
  void end_read(const std::string& path, const std::optional<std::vector<std::uint8_t>>& value);

  // Resumes with success once the device's ServicesResolved is true (at once when it already
  // is). Fails when the device is not connected, disconnects or goes away meanwhile, and with
  // TimedOut after `bound`.
  void wait_services_resolved(DbusConnection& bus, const std::string& device_path, std::chrono::nanoseconds bound,
                              std::chrono::microseconds call_timeout, Resumer<BleResult<void>> resume);

 private:
  struct ResolveWait {
    Resumer<BleResult<void>> resume;
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Watch {
    std::shared_ptr<NotificationChannel> channel;
    std::map<std::string, Uuid128> characteristics;
    std::map<std::uint64_t, ResolveWait> resolve_waits;
  };

  // The announcement of a read's result that has not come yet. gdbus sends property changes
  // from its idle handler, after the read's reply; the first change of the same value within
  // this window is taken for it.
  static constexpr std::chrono::seconds READ_ECHO_WINDOW{1};
  struct AwaitedEcho {
    std::vector<std::uint8_t> value;
    std::chrono::steady_clock::time_point expires;
  };
  struct ReadEcho {
    int reads = 0;                                // in flight
    std::vector<std::vector<std::uint8_t>> held;  // changes that came while a read was in flight
    std::deque<AwaitedEcho> awaited;              // of finished reads, oldest first
  };
  // Takes the first awaited announcement of `value`, if there is one; forgets expired ones.
  static bool take_awaited(ReadEcho& state, const std::vector<std::uint8_t>& value);

  // A notification from the characteristic at `path`, into its device's stream.
  void deliver(const std::string& path, std::vector<std::uint8_t> value);
  void on_properties_changed(const std::string& path, sdbus::Message& signal);
  void on_interfaces_removed(sdbus::Message& signal);
  void on_name_owner_changed(sdbus::Message& signal);
  void finish_wait(const std::string& device_path, std::uint64_t id, BleResult<void> result);
  void finish_all_waits(Watch& watch, const BleResult<void>& result);
  // The link went down or the device went away: its stream ends and its waits fail.
  void drop(Watch& watch, BleFailure why);

  std::map<std::string, Watch> watches_;
  std::map<std::string, ReadEcho> reads_;  // by characteristic path
  std::uint64_t next_wait_id_ = 0;
};

}  // namespace quorvin::bluez
