#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "central/central.h"
#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin::corebluetooth {

// The services and characteristics discovered on one peripheral, by the objects that stand for
// them. Service Changed invalidates objects and discovery brings new ones for the same UUIDs,
// so a characteristic is looked up again by its UUIDs at every use.
class GattCatalog {
 public:
  void add_service(const ServiceInfo& service);
  void add_characteristic(ObjectHandle service, const CharacteristicInfo& characteristic);
  // The service's characteristics are all known: a discovery of them answered. One whose
  // discovery failed or got no answer is discovered again, though its object stays.
  void characteristics_found(ObjectHandle service);
  bool knows_characteristics_of(ObjectHandle service) const { return complete_.contains(service); }
  // Forgets the services and their characteristics; returns the characteristics forgotten.
  std::vector<ObjectHandle> remove_services(const std::vector<ObjectHandle>& services);
  void clear();

  // The characteristic `uuid` of the service `service`: `preferred` while it still stands for
  // it, else the first discovered; nothing when none is known.
  std::optional<ObjectHandle> find(const Uuid128& service, const Uuid128& uuid,
                                   std::optional<ObjectHandle> preferred) const;

  struct Identity {
    Uuid128 service;
    Uuid128 uuid;
    std::uint8_t properties = 0;
  };
  std::optional<Identity> identity(ObjectHandle characteristic) const;

  // Every characteristic of `peripheral`, services in discovery order and characteristics in
  // theirs; the locator of each names the peripheral and the object.
  std::vector<CharInfo> characteristics(const PeripheralId& peripheral) const;

 private:
  struct Characteristic {
    ObjectHandle service;
    Uuid128 uuid;
    std::uint8_t properties;
  };
  std::map<ObjectHandle, Uuid128> services_;
  std::map<ObjectHandle, Characteristic> characteristics_;
  std::set<ObjectHandle> complete_;
};

// The locator of a characteristic object of `peripheral`, and back: nothing for a locator of
// another peripheral or of another central.
std::string locator_of(const PeripheralId& peripheral, ObjectHandle characteristic);
std::optional<ObjectHandle> handle_of(const PeripheralId& peripheral, const std::string& locator);

}  // namespace quorvin::corebluetooth
