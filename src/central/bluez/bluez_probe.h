#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::bluez {

// What the bridge's way to BlueZ meets, step by step, as plain values: for the doctor, which
// must report what the bridge would hit rather than what some other client sees.
struct BluezProbe {
  std::string bus_address;                 // the system bus it tried (DBUS_SYSTEM_BUS_ADDRESS or the default)
  std::optional<std::string> bus_failure;  // the bus could not be opened: why
  bool bluez_on_bus = false;               // someone owns org.bluez
  // BlueZ's object list through the central's own connection and call, refused: D-Bus error
  // name and message (org.freedesktop.DBus.Error.AccessDenied for a bus policy that says no).
  std::optional<std::string> objects_error_name;
  std::string objects_error_message;
  struct Adapter {
    std::string path;
    bool powered = false;
  };
  std::vector<Adapter> adapters;  // in object path order
  // The central itself, asked as the bridge's adapter bring-up asks, finds an adapter to use.
  bool central_finds_adapter = false;
};

// Never throws; each D-Bus call waits at most `call_timeout`.
BluezProbe probe_bluez(std::chrono::microseconds call_timeout);

}  // namespace quorvin::bluez
