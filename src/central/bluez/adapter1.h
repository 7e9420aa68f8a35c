#pragma once

#include <memory>
#include <string>
#include <vector>

#include "central/bluez/bluez_context.h"
#include "central/central.h"

namespace quorvin::bluez {

// One org.bluez.Adapter1 object. Its known peripherals are the devices this process heard
// advertising during its own discovery, not every device object BlueZ keeps (see
// AdvertisementLog).
class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<BluezContext> context, std::string path);

  asio::awaitable<BleResult<void>> start_discovery(std::vector<Uuid128> services) override;
  asio::awaitable<BleResult<void>> stop_discovery() override;
  asio::awaitable<BleResult<std::vector<PeripheralHandle>>> known_peripherals() override;

 private:
  // Our discovery on this adapter starts or stops, for what counts as heard.
  void set_discovering(bool discovering);
  // The devices of `devices` heard advertising during our discovery, with the RSSI and name
  // last heard where BlueZ no longer has them.
  asio::awaitable<BleResult<std::vector<DeviceObject>>> heard_devices(std::vector<DeviceObject> devices);

  const std::shared_ptr<BluezContext> context_;
  const std::string path_;
};

}  // namespace quorvin::bluez
