#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "central/bluez/bluez_context.h"
#include "central/central.h"

namespace quorvin::bluez {

// The system's Bluetooth adapter: one org.bluez.Adapter1 object at a time, the first powered one.
// A controller that goes and comes back under another index (a USB adapter plugged in again:
// hci0 goes, hci1 comes) is followed at the next discovery, as a system with one Bluetooth that
// goes off and on would be. Its known peripherals are the devices this process heard advertising
// during its own discovery on the adapter it follows, not every device object BlueZ keeps (see
// AdvertisementLog).
class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<BluezContext> context, std::string path);

  asio::awaitable<BleResult<void>> start_discovery(std::vector<Uuid128> services) override;
  asio::awaitable<BleResult<void>> stop_discovery() override;
  asio::awaitable<BleResult<std::vector<PeripheralHandle>>> known_peripherals() override;

 private:
  // The adapter to use now: the first powered one; without one, the one followed so far when
  // BlueZ still has it (its calls then answer as a switched-off adapter's do), else the first
  // present. Fails only when BlueZ has no adapter at all or cannot be asked.
  asio::awaitable<BleResult<std::string>> follow();
  std::string path() const;
  // Our discovery on `path` starts or stops, for what counts as heard.
  void set_discovering(const std::string& path, bool discovering);
  // The devices of `devices` heard advertising during our discovery, with the RSSI and name
  // last heard where BlueZ no longer has them.
  asio::awaitable<BleResult<std::vector<DeviceObject>>> heard_devices(std::vector<DeviceObject> devices);

  const std::shared_ptr<BluezContext> context_;
  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace quorvin::bluez
