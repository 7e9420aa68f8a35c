#pragma once

#include <map>
#include <memory>
#include <string>

#include "central/central_harness.h"
#include "central/fake_central.h"
#include "common/hex_text.h"

namespace quorvin::testing_support {

// The contract's phones on the in-memory fake central.
class FakeHarness final : public CentralHarness {
 public:
  FakeHarness() : central_(std::make_unique<FakeCentral>()), adapter_(&central_->add_adapter("hci0")) {}

  std::unique_ptr<Central> make_central() override { return std::move(central_); }

  std::string add_phone(const std::string& address, bool linked_elsewhere = false) override {
    const ContractUuids& u = contract_uuids();
    FakePeripheral& phone = adapter_->add_peripheral(address);
    phone.set_properties(PeripheralProperties{{u.service, u.battery_service}, "Quorvin Phone", -60});
    phone.add_characteristic(u.service, u.notify_char, char_property::READ | char_property::NOTIFY, {0x01, 0x02});
    phone.add_characteristic(u.service, u.indicate_char, char_property::READ | char_property::INDICATE, {0x03});
    phone.add_characteristic(u.service, u.write_char, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE);
    phone.add_characteristic(u.service, u.quiet_char, char_property::READ | char_property::NOTIFY);
    phone.add_characteristic(u.battery_service, u.battery_level, char_property::READ, {0x64});
    phone.set_connected(linked_elsewhere);
    phones_[address] = &phone;
    return address;
  }

  // The fake knows its peripherals from the start.
  void advertise(const std::string&) override {}
  void notify(const std::string& id, const Uuid128& characteristic, const std::vector<std::uint8_t>& value) override {
    phones_.at(id)->notify(characteristic, value);
  }
  void notify_during_next_read(const std::string& id, const Uuid128& characteristic,
                               const std::vector<std::uint8_t>& value) override {
    phones_.at(id)->notify_during_next_read(characteristic, value);
  }
  void drop_link(const std::string& id) override { phones_.at(id)->set_connected(false); }
  void move_characteristics(const std::string& id) override { phones_.at(id)->move_characteristics(); }

  bool linked(const std::string& id) override { return phones_.at(id)->connected(); }
  std::pair<std::string, std::string> last_write(const std::string& id, const Uuid128& characteristic) override {
    return {hex_text(phones_.at(id)->value_of(characteristic)), phones_.at(id)->last_write_type(characteristic)};
  }
  bool subscribed(const std::string& id, const Uuid128& characteristic) override {
    return phones_.at(id)->subscribed(characteristic);
  }

 private:
  std::unique_ptr<FakeCentral> central_;
  FakeAdapter* adapter_;
  std::map<std::string, FakePeripheral*> phones_;
};

}  // namespace quorvin::testing_support
