#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "central/bluez/agent1.h"
#include "central/bluez/bluez_central.h"
#include "central/bluez/bluez_objects.h"
#include "central/bluez/dbus_connection.h"
#include "central/bluez/device_watches.h"
#include "central/bluez/link_shares.h"

namespace quorvin::bluez {

class BluezDevice;

// What the central, its adapters and its devices share. Held through shared pointers by all of
// them; never captured by work posted to the D-Bus thread, so that it is never released there.
struct BluezContext {
  explicit BluezContext(BluezCentralOptions central_options);

  asio::awaitable<BleResult<BluezObjects>> managed_objects();
  DbusCall call_to(std::string path, std::string interface, std::string method) const;

  // The name of the share of the link to the device at `device_path` (see link_shares.h).
  std::string share_name(const std::string& device_path) const;

  const BluezCentralOptions options;
  // None without a folder, or with one that cannot be used. Before the watches, whose devices
  // hold shares in it.
  const std::optional<LinkShares> shares;
  // Links belong to one bluetoothd: shares are named after the bus that reaches it, so that
  // bridges on other buses (the tests' private ones) never meet.
  const std::string share_prefix;
  DeviceWatches watches;  // D-Bus thread only
  PairingAgent agent;     // D-Bus thread only; started only when options.pairing_agent
  DbusConnection bus;     // after the watches and the agent: its thread stops before they go

  // The device handles given out, so that every listing refreshes the same object.
  std::mutex devices_mutex;
  std::map<std::string, std::weak_ptr<BluezDevice>> devices;
};

}  // namespace quorvin::bluez
