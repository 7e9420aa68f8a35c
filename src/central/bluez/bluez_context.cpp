#include "central/bluez/bluez_context.h"

#include "central/bluez/bluez_names.h"

namespace quorvin::bluez {

BluezContext::BluezContext(BluezCentralOptions central_options)
    : options(central_options),
      watches(central_options.method_call_timeout, central_options.gatt_call_timeout),
      agent([this] { return watches.in_use(); }),
      bus(
          device_watch_match_rules(), [this](sdbus::Message& signal) { watches.on_signal(bus, signal); },
          [this] { watches.on_bus_lost(); }) {
  if (!options.pairing_agent) return;
  // Set before the first signal can arrive: this runs before anything posted to the D-Bus thread.
  bus.post([this] {
    watches.on_bluez_back([this] { agent.bluez_back(bus); });
    bus.before_close([this] { agent.stop(bus); });
    agent.start(bus);
  });
}

DbusCall BluezContext::call_to(std::string path, std::string interface, std::string method) const {
  return DbusCall{std::move(path), std::move(interface), std::move(method), options.method_call_timeout, {}};
}

asio::awaitable<BleResult<BluezObjects>> BluezContext::managed_objects() {
  std::function<BluezObjects(sdbus::MethodReply&)> read = read_managed_objects;
  co_return co_await bus.call<BluezObjects>(call_to(BLUEZ_ROOT_PATH, OBJECT_MANAGER, "GetManagedObjects"),
                                            std::move(read));
}

}  // namespace quorvin::bluez
