#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "central/central.h"

namespace quorvin {

struct BluezCentralOptions {
  // How long a connected device may take until BlueZ reports its services resolved.
  std::chrono::nanoseconds services_resolved_timeout = std::chrono::seconds(30);
  // The D-Bus timeout of BlueZ calls; the one D-Bus uses when a caller names none.
  std::chrono::microseconds method_call_timeout = std::chrono::seconds(25);
  // Device1.Connect: the controller gives up an LE connection attempt after about 20 s.
  std::chrono::microseconds connect_call_timeout = std::chrono::seconds(30);
  // Where this user's bridges record which links each of them uses, so that one lets a link go
  // down only when no other uses it (see link_shares.h); empty: the central shares nothing, and
  // brings down a link when it brought it up itself.
  std::string link_shares_folder;
};

// The central over BlueZ on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it).
// Building it never blocks and never fails: a bus that cannot be reached, a bus without
// BlueZ, or no powered adapter all show up as adapters() finding none.
//
// Every call completes on the awaiting coroutine's executor, once BlueZ answers or the call's
// D-Bus timeout passes; a call cannot be cancelled. The central, its adapters and
// peripherals share one D-Bus connection, which closes when the last of them is released;
// release them before the executors of coroutines that still await one of their calls or
// notification streams.
std::unique_ptr<Central> make_bluez_central(BluezCentralOptions options = {});

}  // namespace quorvin
