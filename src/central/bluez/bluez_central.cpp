#include "central/bluez/bluez_central.h"

#include <system_error>

#include "central/bluez/adapter1.h"
#include "central/bluez/bluez_context.h"
#include "central/no_central.h"

namespace quorvin {
namespace bluez {
namespace {

class BluezCentral final : public Central {
 public:
  explicit BluezCentral(std::shared_ptr<BluezContext> context) : context_(std::move(context)) {}

  // The powered adapters in object path order, so the first is BlueZ's first (hci0 before
  // hci1). An adapter that is switched off cannot scan or connect, so it counts as absent.
  asio::awaitable<BleResult<std::vector<AdapterHandle>>> adapters() override {
    auto objects = co_await context_->managed_objects();
    if (!objects) co_return Unexpected<BleFailure>{std::move(objects).error()};
    std::vector<AdapterHandle> adapters;
    for (const AdapterObject& adapter : objects->adapters) {
      if (adapter.powered) adapters.push_back(std::make_shared<BluezAdapter>(context_, adapter.path));
    }
    co_return adapters;
  }

 private:
  std::shared_ptr<BluezContext> context_;
};

}  // namespace
}  // namespace bluez

std::unique_ptr<Central> make_bluez_central(BluezCentralOptions options) {
  try {
    return std::make_unique<bluez::BluezCentral>(std::make_shared<bluez::BluezContext>(options));
  } catch (const std::system_error&) {
    // No thread for the bus: a central without adapters still serves.
    return std::make_unique<NoCentral>();
  }
}

}  // namespace quorvin
