#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "central/central.h"

namespace quorvin::bluez {

using PropertyMap = std::map<std::string, sdbus::Variant>;

// A property of the given D-Bus type, or nothing when it is absent or of another type.
// D-Bus thread only, like every sdbus::Variant.
template <class T>
std::optional<T> property(const PropertyMap& properties, const std::string& name) {
  const auto found = properties.find(name);
  if (found == properties.end() || !found->second.template containsValueOfType<T>()) return std::nullopt;
  return found->second.template get<T>();
}

// The device's RSSI in dBm. A controller that cannot measure it reports 127, HCI's "RSSI is not
// available", and bluetoothd passes that on unchanged: no signal strength then.
std::optional<std::int16_t> rssi_property(const PropertyMap& properties);

struct AdapterObject {
  std::string path;
  bool powered = false;
};

struct DeviceObject {
  std::string path;
  std::string adapter_path;
  std::string address;
  PeripheralProperties properties;
};

struct GattServiceObject {
  std::string path;
  std::string device_path;
  std::string uuid;
};

struct GattCharacteristicObject {
  std::string path;
  std::string service_path;
  std::string uuid;
  std::vector<std::string> flags;
};

// BlueZ's object tree, as plain values that may leave the D-Bus thread. Each list is in object
// path order.
struct BluezObjects {
  std::vector<AdapterObject> adapters;
  std::vector<DeviceObject> devices;
  std::vector<GattServiceObject> services;
  std::vector<GattCharacteristicObject> characteristics;
};

// True when `path` names an object below `ancestor` in BlueZ's tree (a characteristic below its
// device, say).
bool is_below(const std::string& path, const std::string& ancestor);

// Reads the reply of ObjectManager.GetManagedObjects. Throws sdbus::Error when the reply has
// another shape.
BluezObjects read_managed_objects(sdbus::MethodReply& reply);

}  // namespace quorvin::bluez
