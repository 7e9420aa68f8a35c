#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quorvin::bluez {

// The devices this process has heard advertising while its own discovery ran, with what their
// latest advertisement said.
//
// BlueZ keeps device objects it did not hear now: bonded phones forever (their services come
// from storage) and any other device for a while after anyone last heard it, whoever was
// scanning. A central knows what it has discovered, so a scan lists only what this log holds.
// BlueZ also clears RSSI when discovery stops; the log keeps the last one heard.
class AdvertisementLog {
 public:
  struct Heard {
    std::optional<std::int16_t> rssi;
    std::optional<std::string> name;
  };

  // Our discovery on `adapter` starts or stops. Only what arrives in between counts as heard.
  void set_discovering(const std::string& adapter, bool discovering);
  bool discovering_on(const std::string& device_path) const;

  // A device object appeared, or properties that only an advertisement changes (RSSI,
  // ManufacturerData, ServiceData, UUIDs) changed. Ignored while our discovery is off.
  void heard(const std::string& device_path, std::optional<std::int16_t> rssi, std::optional<std::string> name);
  // The name of a device already heard changed.
  void renamed(const std::string& device_path, std::string name);

  // What was heard of the device, if it ever was.
  std::optional<Heard> find(const std::string& device_path) const;

  // BlueZ removed the device object: what was heard of it goes too. BlueZ's next object at that
  // path is a device heard anew.
  void forget(const std::string& device_path) { heard_.erase(device_path); }

 private:
  std::set<std::string> discovering_;  // adapter paths
  std::map<std::string, Heard> heard_;
};

}  // namespace quorvin::bluez
