#include "central/bluez/advertisement_log.h"

#include <utility>

#include "central/bluez/bluez_objects.h"

namespace quorvin::bluez {

void AdvertisementLog::set_discovering(const std::string& adapter, bool discovering) {
  if (discovering) {
    discovering_.insert(adapter);
  } else {
    discovering_.erase(adapter);
  }
}

bool AdvertisementLog::discovering_on(const std::string& device_path) const {
  for (const std::string& adapter : discovering_) {
    if (is_below(device_path, adapter)) return true;
  }
  return false;
}

void AdvertisementLog::heard(const std::string& device_path, std::optional<std::int16_t> rssi,
                             std::optional<std::string> name) {
  if (!discovering_on(device_path)) return;
  Heard& entry = heard_[device_path];
  if (rssi) entry.rssi = rssi;
  if (name) entry.name = std::move(name);
}

void AdvertisementLog::renamed(const std::string& device_path, std::string name) {
  const auto found = heard_.find(device_path);
  if (found != heard_.end()) found->second.name = std::move(name);
}

std::optional<AdvertisementLog::Heard> AdvertisementLog::find(const std::string& device_path) const {
  const auto found = heard_.find(device_path);
  if (found == heard_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvin::bluez
