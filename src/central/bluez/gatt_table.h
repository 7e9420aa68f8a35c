#pragma once

#include <map>
#include <optional>
#include <string>

#include "central/uuid.h"

namespace quorvin::bluez {

// The GATT objects BlueZ currently exports below one device. BlueZ removes a service's objects
// and exports new ones at new paths when the peer sends Service Changed (its app restarted,
// say), so a characteristic found at connect is looked up again by its UUIDs at every use.
class GattTable {
 public:
  void add_service(const std::string& path, const Uuid128& uuid);
  void add_characteristic(const std::string& path, const std::string& service_path, const Uuid128& uuid);
  // Removes the object at `path` and, for a service, the characteristics below it.
  void remove(const std::string& path);
  void clear();

  // Where the characteristic `uuid` of the service `service` is now: `preferred` when it still
  // names that characteristic, else the first such path; nothing when BlueZ exports none.
  std::optional<std::string> find(const Uuid128& service, const Uuid128& uuid, const std::string& preferred) const;

  // The service and characteristic UUIDs of the characteristic at `path`.
  struct Identity {
    Uuid128 service;
    Uuid128 uuid;
  };
  std::optional<Identity> identity(const std::string& path) const;

 private:
  struct Characteristic {
    std::string service_path;
    Uuid128 uuid;
  };
  std::map<std::string, Uuid128> services_;
  std::map<std::string, Characteristic> characteristics_;
};

}  // namespace quorvin::bluez
