#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>
#include <vector>

#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin::corebluetooth {

// The framework's objects that the port hands the central by name: each peripheral by its
// identifier, each service and characteristic by an ObjectHandle. The table holds the objects
// (the framework drops a peripheral nobody holds) and finds an object's handle from its identity
// in constant time, for every delegate event, notifications included. It lets go of what the
// framework invalidates, so that it does not grow across reconnects nor keep stale objects alive:
// a peripheral's services and characteristics when its link drops, a service's characteristics
// with the service, every peripheral when the manager goes below powered off.
//
// `Object` is an owning reference to a framework object: a strong `id` under ARC in the glue;
// anything copyable in the tests. A default-constructed Object is "none". Identity is the
// object's address, which stays unique while the table holds the object. Queue only.
template <class Object>
class ObjectTable {
 public:
  using Identity = const void*;

  // Peripherals, by CBPeripheral.identifier.
  void keep_peripheral(const PeripheralId& peripheral, Object object) {
    peripherals_.insert_or_assign(peripheral, std::move(object));
  }
  Object peripheral(const PeripheralId& peripheral) const {
    const auto found = peripherals_.find(peripheral);
    return found == peripherals_.end() ? Object{} : found->second;
  }
  std::vector<Object> peripherals() const {
    std::vector<Object> all;
    for (const auto& [id, object] : peripherals_) all.push_back(object);
    return all;
  }

  // Names a service of `owner`, or a characteristic of the service `service`; an object named
  // before keeps its handle.
  ObjectHandle name_service(const PeripheralId& owner, Identity identity, Object object) {
    return name(identity, Entry{std::move(object), Kind::Service, owner, 0});
  }
  ObjectHandle name_characteristic(ObjectHandle service, Identity identity, Object object) {
    const auto parent = entries_.find(service);
    if (parent == entries_.end() || parent->second.kind != Kind::Service) return 0;
    return name(identity, Entry{std::move(object), Kind::Characteristic, parent->second.owner, service});
  }

  // The handle of an object named and not let go of since; 0 otherwise.
  ObjectHandle handle_of(Identity identity) const {
    const auto found = handles_.find(identity);
    return found == handles_.end() ? 0 : found->second;
  }
  Object service(ObjectHandle handle) const { return object(handle, Kind::Service); }
  Object characteristic(ObjectHandle handle) const { return object(handle, Kind::Characteristic); }

  // Letting go.
  void forget_gatt_of(const PeripheralId& peripheral) {
    erase_if([&](const Entry& entry) { return entry.owner == peripheral; });
  }
  void forget_services(const std::vector<ObjectHandle>& services) {
    const auto listed = [&](ObjectHandle handle) {
      for (const ObjectHandle service : services) {
        if (service != 0 && service == handle) return true;
      }
      return false;
    };
    erase_if(
        [&](const Entry& entry) { return entry.kind == Kind::Service ? listed(entry.handle) : listed(entry.service); });
  }
  // The central let go of the peripheral: its object and everything discovered on it.
  void forget_peripheral(const PeripheralId& peripheral) {
    forget_gatt_of(peripheral);
    peripherals_.erase(peripheral);
  }
  void forget_all_gatt() {
    erase_if([](const Entry&) { return true; });
  }
  void forget_peripherals() {
    forget_all_gatt();
    peripherals_.clear();
  }

  // How many objects the table holds: peripherals, services and characteristics.
  std::size_t size() const { return peripherals_.size() + entries_.size(); }

 private:
  enum class Kind { Service, Characteristic };
  struct Entry {
    Object object;
    Kind kind;
    PeripheralId owner;
    ObjectHandle service;  // a characteristic's; 0 for a service
    Identity identity = nullptr;
    ObjectHandle handle = 0;
  };

  ObjectHandle name(Identity identity, Entry entry) {
    if (const ObjectHandle known = handle_of(identity); known != 0) return known;
    const ObjectHandle handle = next_handle_++;
    entry.identity = identity;
    entry.handle = handle;
    handles_.emplace(identity, handle);
    entries_.emplace(handle, std::move(entry));
    return handle;
  }

  Object object(ObjectHandle handle, Kind kind) const {
    const auto found = entries_.find(handle);
    return found == entries_.end() || found->second.kind != kind ? Object{} : found->second.object;
  }

  template <class Predicate>
  void erase_if(Predicate doomed) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (doomed(entry->second)) {
        handles_.erase(entry->second.identity);
        entry = entries_.erase(entry);
      } else {
        ++entry;
      }
    }
  }

  std::map<PeripheralId, Object> peripherals_;
  std::map<ObjectHandle, Entry> entries_;
  std::unordered_map<Identity, ObjectHandle> handles_;
  // Handles are never reused, so the name of an object let go of stays invalid.
  ObjectHandle next_handle_ = 1;
};

}  // namespace quorvin::corebluetooth
