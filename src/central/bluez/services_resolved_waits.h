#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/steady_timer.hpp>

#include "central/ble_failure.h"
#include "central/completion.h"

namespace quorvin::bluez {

class DbusConnection;
class DeviceWatches;

// The waits for a device's services to resolve. BlueZ discovers a connected device's services
// by itself and sets the device's ServicesResolved once it is done; DeviceWatches, which owns
// these waits, ends them when that signal comes or the link goes.
//
// D-Bus thread only: every member is called there, and each waiter's Resumer is called from
// there, exactly once (it resumes the waiter on the waiter's own executor).
class ServicesResolvedWaits {
 public:
  ServicesResolvedWaits(std::chrono::microseconds call_timeout, DeviceWatches& watches)
      : call_timeout_(call_timeout), watches_(watches) {}

  // Resumes with success once the device's ServicesResolved is true (at once when it already
  // is). Fails when the device is not connected, disconnects or goes away meanwhile, and with
  // TimedOut of `bound` after that long.
  void wait(DbusConnection& bus, const std::string& device_path, std::chrono::nanoseconds bound,
            Resumer<BleResult<void>> resume);

  // Every wait for the device ends with `result`.
  void finish_all_of(const std::string& device_path, const BleResult<void>& result);

  // Every wait fails with `why`: the bus connection closed.
  void fail_all(const BleFailure& why);

 private:
  struct Wait {
    std::string device_path;
    Resumer<BleResult<void>> resume;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void finish(std::uint64_t id, BleResult<void> result);

  const std::chrono::microseconds call_timeout_;
  DeviceWatches& watches_;  // the owner: a device whose services resolved is linked
  std::map<std::uint64_t, Wait> waits_;
  std::uint64_t next_id_ = 0;
};

}  // namespace quorvin::bluez
