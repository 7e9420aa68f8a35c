#include "central/corebluetooth/gatt_catalog.h"

#include <charconv>

namespace quorvin::corebluetooth {
namespace {

std::string locator_prefix(const PeripheralId& peripheral) { return "corebluetooth:" + uuid_text(peripheral) + "/"; }

}  // namespace

void GattCatalog::add_service(const ServiceInfo& service) { services_.insert_or_assign(service.handle, service.uuid); }

void GattCatalog::add_characteristic(ObjectHandle service, const CharacteristicInfo& characteristic) {
  if (!services_.contains(service)) return;
  // CBCharacteristicProperties adds bits above GATT's eight (encryption required for
  // notifications and indications); the central interface carries GATT's.
  characteristics_.insert_or_assign(
      characteristic.handle,
      Characteristic{service, characteristic.uuid, static_cast<std::uint8_t>(characteristic.properties & 0xff)});
}

void GattCatalog::characteristics_found(ObjectHandle service) {
  if (services_.contains(service)) complete_.insert(service);
}

std::vector<ObjectHandle> GattCatalog::remove_services(const std::vector<ObjectHandle>& services) {
  std::vector<ObjectHandle> removed;
  for (const ObjectHandle service : services) {
    services_.erase(service);
    complete_.erase(service);
    std::erase_if(characteristics_, [&](const auto& entry) {
      if (entry.second.service != service) return false;
      removed.push_back(entry.first);
      return true;
    });
  }
  return removed;
}

void GattCatalog::clear() {
  services_.clear();
  complete_.clear();
  characteristics_.clear();
}

std::optional<ObjectHandle> GattCatalog::find(const Uuid128& service, const Uuid128& uuid,
                                              std::optional<ObjectHandle> preferred) const {
  const auto matches = [&](const std::pair<const ObjectHandle, Characteristic>& entry) {
    const auto owner = services_.find(entry.second.service);
    return entry.second.uuid == uuid && owner != services_.end() && owner->second == service;
  };
  if (preferred) {
    const auto found = characteristics_.find(*preferred);
    if (found != characteristics_.end() && matches(*found)) return *preferred;
  }
  for (const auto& entry : characteristics_) {
    if (matches(entry)) return entry.first;
  }
  return std::nullopt;
}

std::optional<GattCatalog::Identity> GattCatalog::identity(ObjectHandle characteristic) const {
  const auto found = characteristics_.find(characteristic);
  if (found == characteristics_.end()) return std::nullopt;
  const auto service = services_.find(found->second.service);
  if (service == services_.end()) return std::nullopt;
  return Identity{service->second, found->second.uuid, found->second.properties};
}

std::vector<CharInfo> GattCatalog::characteristics(const PeripheralId& peripheral) const {
  std::vector<CharInfo> infos;
  // Handles grow with discovery, so handle order is discovery order.
  for (const auto& [service, service_uuid] : services_) {
    for (const auto& [handle, characteristic] : characteristics_) {
      if (characteristic.service != service) continue;
      infos.push_back(
          CharInfo{characteristic.uuid, service_uuid, characteristic.properties, locator_of(peripheral, handle)});
    }
  }
  return infos;
}

std::string locator_of(const PeripheralId& peripheral, ObjectHandle characteristic) {
  return locator_prefix(peripheral) + std::to_string(characteristic);
}

std::optional<ObjectHandle> handle_of(const PeripheralId& peripheral, const std::string& locator) {
  const std::string prefix = locator_prefix(peripheral);
  if (!locator.starts_with(prefix)) return std::nullopt;
  ObjectHandle handle = 0;
  const char* begin = locator.data() + prefix.size();
  const char* end = locator.data() + locator.size();
  const auto [at, error] = std::from_chars(begin, end, handle);
  if (error != std::errc() || at != end) return std::nullopt;
  return handle;
}

}  // namespace quorvin::corebluetooth
