#include "central/bluez/bluez_objects.h"

#include "central/bluez/bluez_names.h"

namespace quorvin::bluez {
namespace {

using InterfaceMap = std::map<std::string, PropertyMap>;

const PropertyMap* interface_of(const InterfaceMap& interfaces, const char* name) {
  const auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

DeviceObject read_device(const std::string& path, const PropertyMap& properties) {
  DeviceObject device;
  device.path = path;
  device.adapter_path = property<sdbus::ObjectPath>(properties, "Adapter").value_or(sdbus::ObjectPath{});
  // Every BlueZ device has an address; the path is a stable stand-in should one ever lack it.
  device.address = property<std::string>(properties, "Address").value_or(path);
  for (const std::string& text :
       property<std::vector<std::string>>(properties, "UUIDs").value_or(std::vector<std::string>{})) {
    if (auto uuid = parse_uuid(text)) device.properties.services.push_back(*uuid);
  }
  device.properties.name = property<std::string>(properties, "Name");
  device.properties.rssi = rssi_property(properties);
  return device;
}

}  // namespace

std::optional<std::int16_t> rssi_property(const PropertyMap& properties) {
  constexpr std::int16_t RSSI_NOT_AVAILABLE = 127;
  auto rssi = property<std::int16_t>(properties, "RSSI");
  if (rssi == RSSI_NOT_AVAILABLE) return std::nullopt;
  return rssi;
}

bool is_below(const std::string& path, const std::string& ancestor) {
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

BluezObjects read_managed_objects(sdbus::MethodReply& reply) {
  std::map<sdbus::ObjectPath, InterfaceMap> objects;
  reply >> objects;

  BluezObjects result;
  for (const auto& [path, interfaces] : objects) {
    if (const PropertyMap* adapter = interface_of(interfaces, ADAPTER1)) {
      result.adapters.push_back(AdapterObject{path, property<bool>(*adapter, "Powered").value_or(false)});
    }
    if (const PropertyMap* device = interface_of(interfaces, DEVICE1)) {
      result.devices.push_back(read_device(path, *device));
    }
    if (const PropertyMap* service = interface_of(interfaces, GATT_SERVICE1)) {
      result.services.push_back(
          GattServiceObject{path, property<sdbus::ObjectPath>(*service, "Device").value_or(sdbus::ObjectPath{}),
                            property<std::string>(*service, "UUID").value_or(std::string{})});
    }
    if (const PropertyMap* characteristic = interface_of(interfaces, GATT_CHARACTERISTIC1)) {
      result.characteristics.push_back(GattCharacteristicObject{
          path, property<sdbus::ObjectPath>(*characteristic, "Service").value_or(sdbus::ObjectPath{}),
          property<std::string>(*characteristic, "UUID").value_or(std::string{}),
          property<std::vector<std::string>>(*characteristic, "Flags").value_or(std::vector<std::string>{})});
    }
  }
  return result;
}

}  // namespace quorvin::bluez
