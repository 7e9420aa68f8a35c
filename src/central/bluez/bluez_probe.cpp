#include "central/bluez/bluez_probe.h"

#include <sdbus-c++/sdbus-c++.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <functional>

#include "central/bluez/bluez_central.h"
#include "central/bluez/bluez_context.h"
#include "central/bluez/bluez_names.h"

namespace quorvin::bluez {
namespace {

// sd-bus's own default when DBUS_SYSTEM_BUS_ADDRESS is unset.
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

// Runs one operation on a context of its own, on this thread, to its end.
template <class T>
std::optional<T> run_here(std::function<asio::awaitable<T>()> operation) {
  asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result.emplace(co_await operation()); }, [](std::exception_ptr) {});
  context.run();
  return result;
}

void probe_bus(BluezProbe& probe, std::chrono::microseconds call_timeout) {
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto daemon = sdbus::createProxy(*connection, DBUS_SERVICE, "/org/freedesktop/DBus");
    bool owned = false;
    daemon->callMethod("NameHasOwner")
        .onInterface(DBUS_SERVICE)
        .withTimeout(call_timeout)
        .withArguments(std::string(BLUEZ_SERVICE))
        .storeResultsTo(owned);
    probe.bluez_on_bus = owned;
  } catch (const sdbus::Error& e) {
    probe.bus_failure = e.getMessage().empty() ? e.getName() : e.getMessage();
  } catch (const std::exception& e) {
    probe.bus_failure = e.what();
  }
}

}  // namespace

BluezProbe probe_bluez(std::chrono::microseconds call_timeout) {
  BluezProbe probe;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  probe.bus_address = address != nullptr && *address != '\0' ? address : kDefaultSystemBus;
  probe_bus(probe, call_timeout);
  if (probe.bus_failure || !probe.bluez_on_bus) return probe;

  BluezCentralOptions options;
  options.method_call_timeout = call_timeout;
  try {
    // The central's context: its connection, its call and its reading of BlueZ's tree.
    auto context = std::make_shared<BluezContext>(options);
    using Objects = Expected<BluezObjects, DbusErrorInfo>;
    const auto objects = run_here<Objects>([&context]() {
      return context->bus.call_raw<BluezObjects>(context->call_to(BLUEZ_ROOT_PATH, OBJECT_MANAGER, "GetManagedObjects"),
                                                 read_managed_objects);
    });
    if (!objects) {
      probe.objects_error_name = "org.freedesktop.DBus.Error.Failed";
      probe.objects_error_message = "the call was abandoned";
      return probe;
    }
    if (!*objects) {
      probe.objects_error_name = objects->error().name;
      probe.objects_error_message = objects->error().message;
      return probe;
    }
    for (const AdapterObject& adapter : (*objects)->adapters) probe.adapters.push_back({adapter.path, adapter.powered});
  } catch (const std::exception& e) {
    probe.objects_error_name = "org.freedesktop.DBus.Error.Failed";
    probe.objects_error_message = e.what();
    return probe;
  }

  // The central the bridge builds, asked what the bridge asks at start-up.
  auto central = make_bluez_central(options);
  using Adapters = BleResult<std::vector<AdapterHandle>>;
  const auto picked = run_here<Adapters>([&central]() { return central->adapters(); });
  probe.central_finds_adapter = picked && *picked && !(*picked)->empty();
  return probe;
}

}  // namespace quorvin::bluez
