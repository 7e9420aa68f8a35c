#pragma once

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "central/bluez/bluez_central.h"
#include "central/central_harness.h"
#include "support/simulated_bluez.h"

namespace quorvin::testing_support {

// The contract's phones on the BlueZ central, against the simulated bluetoothd on a private bus.
class BluezHarness final : public CentralHarness {
 public:
  BluezHarness();

  std::unique_ptr<Central> make_central() override;
  std::string add_phone(const std::string& address, bool linked_elsewhere = false) override;

  void advertise(const std::string& id) override;
  void notify(const std::string& id, const Uuid128& characteristic, const std::vector<std::uint8_t>& value) override;
  void notify_during_next_read(const std::string& id, const Uuid128& characteristic,
                               const std::vector<std::uint8_t>& value) override;
  void drop_link(const std::string& id) override;
  void move_characteristics(const std::string& id) override;

  bool linked(const std::string& id) override;
  std::pair<std::string, std::string> last_write(const std::string& id, const Uuid128& characteristic) override;
  bool subscribed(const std::string& id, const Uuid128& characteristic) override;

  SimulatedBluez& bluez() { return bluez_; }

 private:
  struct Phone {
    std::string device;
    std::string address;
    std::map<std::string, std::string> characteristics;  // UUID text -> object path
  };
  const std::string& path_of(const std::string& id, const Uuid128& characteristic);

  SimulatedBluez bluez_;
  std::map<std::string, Phone> phones_;
};

}  // namespace quorvin::testing_support
