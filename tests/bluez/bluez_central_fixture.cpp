/*
 * Builds a phone in the simulated BlueZ and takes the central through scan, connect, service
 * discovery and opening the stream, so that a test can start with a device ready for GATT calls.
 * Each asynchronous step runs to its end on the fixture's runtime before the next begins. A failed
 * step throws std::runtime_error, because these helpers return values and gtest's ASSERT macros
 * work only in functions returning void.
 */
#include "bluez/bluez_central_fixture.h"

namespace quorvin::bluez_testing {

Phone add_phone(SimulatedBluez& bluez, const std::string& address, const std::string& connect,
                const std::string& adapter) {
  Phone phone;
  phone.address = address;
  phone.device = bluez.add_device({.adapter = adapter,
                                   .address = address,
                                   .name = "Quorvin Phone",
                                   .uuids = {QUORVIN_SERVICE, BATTERY_SERVICE},
                                   .connect = connect});
  phone.service = bluez.add_service(phone.device, "service0010", QUORVIN_SERVICE);
  // Values are hex text: a read of this one returns the four bytes 01 02 a0 ff. The characteristic
  // at char0017 is given none and reads as empty.
  phone.auth = bluez.add_characteristic(phone.service, "char0011", AUTH_CHAR, {"read", "notify"}, "0102a0ff");
  phone.request = bluez.add_characteristic(phone.service, "char0013", REQUEST_CHAR, {"write"});
  phone.command =
      bluez.add_characteristic(phone.service, "char0015", COMMAND_CHAR, {"write-without-response", "write", "notify"});
  phone.empty = bluez.add_characteristic(phone.service, "char0017", EMPTY_CHAR, {"read", "encrypt-read"});
  phone.battery_service = bluez.add_service(phone.device, "service0020", BATTERY_SERVICE);
  phone.battery_level =
      bluez.add_characteristic(phone.battery_service, "char0021", BATTERY_LEVEL, {"read", "notify"}, "64");
  return phone;
}

CharInfo char_at(const std::vector<CharInfo>& characteristics, const std::string& path) {
  for (const CharInfo& info : characteristics) {
    // The locator is the BlueZ object path, so the paths kept in Phone select an entry directly.
    if (info.locator == path) return info;
  }
  throw std::runtime_error("no characteristic at " + path);
}

AdapterHandle BluezCentralTest::first_adapter(Central& central) {
  auto adapters = runtime.run(central.adapters());
  if (!adapters || adapters->empty()) throw std::runtime_error("no adapter");
  return adapters->front();
}

void BluezCentralTest::advertise(const std::string& address, const std::string& adapter) {
  bluez.advertise({.adapter = adapter,
                   .address = address,
                   .name = "Quorvin Phone",
                   .rssi = -70,
                   .uuids = {QUORVIN_SERVICE, BATTERY_SERVICE}});
}

PeripheralHandle BluezCentralTest::peripheral(Adapter& adapter, const std::string& address) {
  // Discovery has to run before the phone advertises, since the central lists only what it heard
  // during its own discovery.
  if (!runtime.run(adapter.start_discovery({uuid(QUORVIN_SERVICE)}))) throw std::runtime_error("no discovery");
  advertise(address);
  auto known = runtime.run(adapter.known_peripherals());
  (void)runtime.run(adapter.stop_discovery());
  // Checked after the stop, so that a failed listing does not leave discovery running.
  if (!known) throw std::runtime_error("listing failed");
  for (auto& handle : *known) {
    if (handle->id_text() == address) return handle;
  }
  throw std::runtime_error("no peripheral " + address);
}

BluezCentralTest::Connected BluezCentralTest::connect(Adapter& adapter, const std::string& address) {
  Connected connected{peripheral(adapter, address), {}, std::nullopt};
  if (!runtime.run(connected.handle->connect())) throw std::runtime_error("connect failed");
  if (!runtime.run(connected.handle->discover_services())) throw std::runtime_error("discovery failed");
  // Read only after discovery has succeeded; before that the list is empty.
  connected.characteristics = connected.handle->characteristics();
  auto stream = runtime.run(connected.handle->notification_stream());
  if (!stream) throw std::runtime_error("no stream");
  connected.stream.emplace(std::move(stream).value());
  return connected;
}

}  // namespace quorvin::bluez_testing
