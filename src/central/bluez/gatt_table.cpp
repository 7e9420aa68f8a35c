#include "central/bluez/gatt_table.h"

namespace quorvin::bluez {

void GattTable::add_service(const std::string& path, const Uuid128& uuid) { services_.insert_or_assign(path, uuid); }

void GattTable::add_characteristic(const std::string& path, const std::string& service_path, const Uuid128& uuid) {
  characteristics_.insert_or_assign(path, Characteristic{service_path, uuid});
}

void GattTable::remove(const std::string& path) {
  services_.erase(path);
  characteristics_.erase(path);
  std::erase_if(characteristics_, [&path](const auto& entry) { return entry.second.service_path == path; });
}

void GattTable::clear() {
  services_.clear();
  characteristics_.clear();
}

std::optional<GattTable::Identity> GattTable::identity(const std::string& path) const {
  const auto characteristic = characteristics_.find(path);
  if (characteristic == characteristics_.end()) return std::nullopt;
  const auto service = services_.find(characteristic->second.service_path);
  if (service == services_.end()) return std::nullopt;
  return Identity{service->second, characteristic->second.uuid};
}

std::optional<std::string> GattTable::find(const Uuid128& service, const Uuid128& uuid,
                                           const std::string& preferred) const {
  const auto matches = [&](const std::string& path) {
    const auto found = identity(path);
    return found && found->service == service && found->uuid == uuid;
  };
  if (matches(preferred)) return preferred;
  for (const auto& [path, characteristic] : characteristics_) {
    if (matches(path)) return path;
  }
  return std::nullopt;
}

}  // namespace quorvin::bluez
