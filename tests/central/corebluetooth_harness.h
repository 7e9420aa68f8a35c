#pragma once

#include <map>
#include <memory>
#include <string>

#include "central/central_harness.h"
#include "central/corebluetooth/corebluetooth_central.h"
#include "corebluetooth/simulated_corebluetooth.h"

namespace quorvin::testing_support {

// The contract's phones on the CoreBluetooth central, against the simulated CoreBluetooth.
// Ids are the identifiers the Mac gives the phones, not their addresses.
class CoreBluetoothHarness final : public CentralHarness {
 public:
  CoreBluetoothHarness() : owned_(std::make_unique<SimulatedCoreBluetooth>()), simulation_(owned_.get()) {}

  // The central owns the simulation from here on; the harness keeps reaching it until the
  // central goes, which the contract's fixture makes happen before the harness goes.
  std::unique_ptr<Central> make_central() override { return make_corebluetooth_central(std::move(owned_)); }

  std::string add_phone(const std::string& /*address*/, bool linked_elsewhere = false) override {
    const ContractUuids& u = contract_uuids();
    using Characteristic = SimulatedCoreBluetooth::Characteristic;
    SimulatedCoreBluetooth::Phone phone;
    phone.name = "Quorvin Phone";
    phone.services.push_back(
        {u.service,
         {
             Characteristic{u.notify_char, char_property::READ | char_property::NOTIFY, {0x01, 0x02}},
             Characteristic{u.indicate_char, char_property::READ | char_property::INDICATE, {0x03}},
             Characteristic{u.write_char, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE, {}},
             Characteristic{u.quiet_char, char_property::READ | char_property::NOTIFY, {}},
         }});
    phone.services.push_back({u.battery_service, {Characteristic{u.battery_level, char_property::READ, {0x64}}}});
    const corebluetooth::PeripheralId id = simulation_->add_phone(std::move(phone));
    if (linked_elsewhere) simulation_->set_other_app_link(id, true);
    phones_[uuid_text(id)] = id;
    return uuid_text(id);
  }

  void advertise(const std::string& id) override {
    const ContractUuids& u = contract_uuids();
    simulation_->advertise(phones_.at(id), {"Quorvin Phone", {u.service, u.battery_service}, {}}, -60);
  }
  void notify(const std::string& id, const Uuid128& characteristic, const std::vector<std::uint8_t>& value) override {
    simulation_->notify(phones_.at(id), characteristic, value);
  }
  void notify_during_next_read(const std::string& id, const Uuid128& characteristic,
                               const std::vector<std::uint8_t>& value) override {
    simulation_->notify_during_next_read(phones_.at(id), characteristic, value);
  }
  // Out of range, the link's supervision timer runs out.
  void drop_link(const std::string& id) override {
    simulation_->drop_link(
        phones_.at(id), corebluetooth::CbError{
                            corebluetooth::CbError::Domain::Core, 6, "The connection has timed out unexpectedly.", {}});
  }
  void move_characteristics(const std::string& id) override { simulation_->modify_services(phones_.at(id)); }

  bool linked(const std::string& id) override { return simulation_->linked(phones_.at(id)); }
  std::pair<std::string, std::string> last_write(const std::string& id, const Uuid128& characteristic) override {
    return simulation_->last_write(phones_.at(id), characteristic);
  }
  bool subscribed(const std::string& id, const Uuid128& characteristic) override {
    return simulation_->notifying(phones_.at(id), characteristic);
  }

  SimulatedCoreBluetooth& simulation() { return *simulation_; }

 private:
  std::unique_ptr<SimulatedCoreBluetooth> owned_;
  SimulatedCoreBluetooth* simulation_;
  std::map<std::string, corebluetooth::PeripheralId> phones_;
};

}  // namespace quorvin::testing_support
