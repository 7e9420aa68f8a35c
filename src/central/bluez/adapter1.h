#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bluez_context.h"
#include "central.h"

namespace quorvin::bluez {

// One org.bluez.Adapter1 object.
class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<BluezContext> context, std::string path);

  asio::awaitable<BleResult<void>> start_discovery(std::vector<Uuid128> services) override;
  asio::awaitable<BleResult<void>> stop_discovery() override;
  asio::awaitable<BleResult<std::vector<PeripheralHandle>>> known_peripherals() override;

 private:
  const std::shared_ptr<BluezContext> context_;
  const std::string path_;
};

}  // namespace quorvin::bluez
