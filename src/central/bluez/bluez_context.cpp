#include "central/bluez/bluez_context.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "central/bluez/bluez_names.h"

namespace quorvin::bluez {
namespace {

std::optional<LinkShares> open_shares(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  auto shares = LinkShares::open(folder);
  // Without its folder the central keeps to itself, as a bridge alone does.
  if (!shares) return std::nullopt;
  return std::move(*shares);
}

// "system" for the system bus however it is spelt (sd-bus's default when DBUS_SYSTEM_BUS_ADDRESS
// is unset), else a digest of the address, which names no file of its own.
std::string bus_name_for_shares() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string_view text = address == nullptr ? std::string_view{} : std::string_view(address);
  if (text.empty() || text == "unix:path=/run/dbus/system_bus_socket" ||
      text == "unix:path=/var/run/dbus/system_bus_socket") {
    return "system";
  }
  std::uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a
  for (const char c : text) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 0x100000001b3u;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return std::string("bus") + hex;
}

}  // namespace

BluezContext::BluezContext(BluezCentralOptions central_options)
    : options(central_options),
      shares(open_shares(central_options.link_shares_folder)),
      share_prefix(bus_name_for_shares()),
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

std::string BluezContext::share_name(const std::string& device_path) const {
  // /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF: the adapter and the device, in D-Bus path characters.
  constexpr std::string_view ROOT = "/org/bluez/";
  std::string_view rest = device_path;
  if (rest.starts_with(ROOT)) rest.remove_prefix(ROOT.size());
  std::string name = share_prefix + '-';
  for (const char c : rest) name += c == '/' ? '-' : c;
  return name;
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
