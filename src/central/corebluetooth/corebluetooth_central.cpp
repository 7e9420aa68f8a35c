#include "central/corebluetooth/corebluetooth_central.h"

#include "central/corebluetooth/cb_context.h"
#include "central/corebluetooth/cb_peripheral.h"

namespace quorvin {
namespace corebluetooth {
namespace {

// The manager: CoreBluetooth's only adapter.
class CbAdapter final : public Adapter {
 public:
  explicit CbAdapter(std::shared_ptr<CbContext> context) : context_(std::move(context)) {}

  asio::awaitable<BleResult<void>> start_discovery(std::vector<Uuid128> services) override {
    return context_->on_queue<BleResult<void>>([services = std::move(services)](CentralState& state, auto reply) {
      state.start_scan(services, std::move(reply));
    });
  }

  asio::awaitable<BleResult<void>> stop_discovery() override {
    return context_->on_queue<BleResult<void>>(
        [](CentralState& state, auto reply) { state.stop_scan(std::move(reply)); });
  }

  // The peripherals this process's scans heard lately, in the order first heard.
  asio::awaitable<BleResult<std::vector<PeripheralHandle>>> known_peripherals() override {
    const auto ids = co_await context_->on_queue<std::vector<PeripheralId>>(
        [](CentralState& state, auto reply) { reply(state.discovered()); });
    std::vector<PeripheralHandle> peripherals;
    for (const PeripheralId& id : ids) peripherals.push_back(context_->handle_of(context_, id));
    co_return peripherals;
  }

 private:
  std::shared_ptr<CbContext> context_;
};

class CbCentral final : public Central {
 public:
  explicit CbCentral(std::shared_ptr<CbContext> context) : context_(std::move(context)) {}

  // Switched off or unsupported counts as no adapter, as BlueZ's unpowered adapter does, unless
  // the switch-off is part of a cold start's settling; an unauthorized manager is listed so that
  // its calls can say why they are refused.
  asio::awaitable<BleResult<std::vector<AdapterHandle>>> adapters() override {
    const bool listed = co_await context_->on_queue<bool>([](CentralState& central, auto reply) {
      central.when_settled([&central, reply](ManagerState) { reply(central.lists_adapter()); });
    });
    std::vector<AdapterHandle> adapters;
    if (listed) adapters.push_back(std::make_shared<CbAdapter>(context_));
    co_return adapters;
  }

 private:
  std::shared_ptr<CbContext> context_;
};

}  // namespace
}  // namespace corebluetooth

std::unique_ptr<Central> make_corebluetooth_central(std::unique_ptr<corebluetooth::CoreBluetoothPort> port,
                                                    CoreBluetoothCentralOptions options) {
  return std::make_unique<corebluetooth::CbCentral>(
      std::make_shared<corebluetooth::CbContext>(std::move(port), options));
}

}  // namespace quorvin
