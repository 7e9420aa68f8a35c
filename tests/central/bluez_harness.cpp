#include "central/bluez_harness.h"

#include <stdexcept>

#include <sdbus-c++/sdbus-c++.h>

#include "common/hex_text.h"

namespace quorvin::testing_support {
namespace {

constexpr const char* DEVICE1 = "org.bluez.Device1";

// The quoted strings of a flat JSON object of strings, in order: key, value, key, value...
std::vector<std::string> quoted_strings(const std::string& json) {
  std::vector<std::string> strings;
  for (std::size_t at = json.find('"'); at != std::string::npos; at = json.find('"', at + 1)) {
    const auto end = json.find('"', at + 1);
    if (end == std::string::npos) break;
    strings.push_back(json.substr(at + 1, end - at - 1));
    at = end;
  }
  return strings;
}

}  // namespace

BluezHarness::BluezHarness() {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez_.address().c_str(), 1);
  bluez_.add_adapter("hci0");
}

std::unique_ptr<Central> BluezHarness::make_central() { return make_bluez_central(); }

std::string BluezHarness::add_phone(const std::string& address, bool linked_elsewhere) {
  const ContractUuids& u = contract_uuids();
  const std::vector<std::string> services{uuid_text(u.service), uuid_text(u.battery_service)};
  Phone phone;
  phone.device = bluez_.add_device({.address = address, .uuids = services, .connected = linked_elsewhere});
  const std::string service = bluez_.add_service(phone.device, "service0010", uuid_text(u.service));
  const auto add = [&](const std::string& service_path, const char* name, const Uuid128& uuid,
                       const std::vector<std::string>& flags, const std::string& value) {
    phone.characteristics[uuid_text(uuid)] =
        bluez_.add_characteristic(service_path, name, uuid_text(uuid), flags, value);
  };
  add(service, "char0011", u.notify_char, {"read", "notify"}, "0102");
  add(service, "char0013", u.indicate_char, {"read", "indicate"}, "03");
  add(service, "char0015", u.write_char, {"write", "write-without-response"}, "");
  add(service, "char0017", u.quiet_char, {"read", "notify"}, "");
  const std::string battery = bluez_.add_service(phone.device, "service0020", uuid_text(u.battery_service));
  add(battery, "char0021", u.battery_level, {"read"}, "64");
  phone.address = address;
  phones_[address] = std::move(phone);
  return address;
}

const std::string& BluezHarness::path_of(const std::string& id, const Uuid128& characteristic) {
  return phones_.at(id).characteristics.at(uuid_text(characteristic));
}

void BluezHarness::advertise(const std::string& id) {
  const ContractUuids& u = contract_uuids();
  bluez_.advertise({.address = phones_.at(id).address,
                    .name = "Quorvin Phone",
                    .rssi = -60,
                    .uuids = {uuid_text(u.service), uuid_text(u.battery_service)}});
}

void BluezHarness::notify(const std::string& id, const Uuid128& characteristic,
                          const std::vector<std::uint8_t>& value) {
  bluez_.notify(path_of(id, characteristic), hex_text(value));
}

void BluezHarness::notify_during_next_read(const std::string& id, const Uuid128& characteristic,
                                           const std::vector<std::uint8_t>& value) {
  bluez_.notify_during_next_read(path_of(id, characteristic), hex_text(value));
}

void BluezHarness::drop_link(const std::string& id) { bluez_.drop_link(phones_.at(id).device); }

void BluezHarness::move_characteristics(const std::string& id) {
  const auto moved = quoted_strings(bluez_.service_changed(phones_.at(id).device));
  for (std::size_t i = 0; i + 1 < moved.size(); i += 2) {
    for (auto& [uuid, path] : phones_.at(id).characteristics) {
      if (path == moved[i]) path = moved[i + 1];
    }
  }
}

// Read over a connection of the test's own, as any other client of BlueZ would.
bool BluezHarness::linked(const std::string& id) {
  auto connection = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*connection, "org.bluez", phones_.at(id).device);
  return proxy->getProperty("Connected").onInterface(DEVICE1).get<bool>();
}

std::pair<std::string, std::string> BluezHarness::last_write(const std::string& id, const Uuid128& characteristic) {
  const std::string written = bluez_.last_write(path_of(id, characteristic));
  const auto colon = written.find(':');
  if (colon == std::string::npos) return {"", ""};
  return {written.substr(0, colon), written.substr(colon + 1)};
}

bool BluezHarness::subscribed(const std::string& id, const Uuid128& characteristic) {
  const std::string sessions = bluez_.sessions(path_of(id, characteristic));
  return sessions.find(R"("acquired": "")") == std::string::npos ||
         sessions.find(R"("notify": [])") == std::string::npos;
}

}  // namespace quorvin::testing_support
