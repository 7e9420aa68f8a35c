#include "adapter1.h"

#include "bluez_names.h"
#include "device1.h"

namespace quorvin::bluez {

BluezAdapter::BluezAdapter(std::shared_ptr<BluezContext> context, std::string path)
    : context_(std::move(context)), path_(std::move(path)) {}

asio::awaitable<BleResult<void>> BluezAdapter::start_discovery(std::vector<Uuid128> services) {
  std::vector<std::string> uuids;
  for (const Uuid128& service : services) uuids.push_back(uuid_text(service));
  auto filter = context_->call_to(path_, ADAPTER1, "SetDiscoveryFilter");
  // DuplicateData keeps every advertisement coming, so Name and RSSI follow the latest one.
  filter.write_args = [uuids = std::move(uuids)](sdbus::MethodCall& message) {
    message << std::map<std::string, sdbus::Variant>{{"UUIDs", sdbus::Variant(uuids)},
                                                     {"Transport", sdbus::Variant(std::string("le"))},
                                                     {"DuplicateData", sdbus::Variant(true)}};
  };
  if (auto filtered = co_await context_->bus.call(std::move(filter)); !filtered) co_return filtered;
  co_return co_await context_->bus.call(context_->call_to(path_, ADAPTER1, "StartDiscovery"));
}

asio::awaitable<BleResult<void>> BluezAdapter::stop_discovery() {
  co_return co_await context_->bus.call(context_->call_to(path_, ADAPTER1, "StopDiscovery"));
}

asio::awaitable<BleResult<std::vector<PeripheralHandle>>> BluezAdapter::known_peripherals() {
  auto objects = co_await context_->managed_objects();
  if (!objects) co_return Unexpected<BleFailure>{std::move(objects).error()};
  std::vector<PeripheralHandle> peripherals;
  for (const DeviceObject& device : objects->devices) {
    if (device.adapter_path == path_) peripherals.push_back(device_handle(context_, device));
  }
  co_return peripherals;
}

}  // namespace quorvin::bluez
