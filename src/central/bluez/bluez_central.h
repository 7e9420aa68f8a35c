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
  // ReadValue, WriteValue, StartNotify and AcquireNotify. The first access to a characteristic
  // the phone keeps behind an encrypted link pairs first (change_security in
  // src/shared/att.c): the kernel's pairing gives the phone's user 30 s to accept (SMP's own
  // limit), and the ATT request that follows has 30 s of its own.
  std::chrono::microseconds gatt_call_timeout = std::chrono::seconds(65);
  // The kernel's limit on a step of a pairing (SMP_TIMEOUT): a GATT call whose pairing failed
  // after this long failed because nobody accepted on the phone.
  std::chrono::nanoseconds pairing_step_limit = std::chrono::seconds(30);
  // How long after a GATT call failed as it does when the link went down with it the central
  // waits for BlueZ to report that link down: the reply comes first.
  std::chrono::nanoseconds link_down_grace = std::chrono::seconds(2);
  // Whether the central registers its pairing agent (PairingAgent) while it lives: the bridge
  // does, the doctor's probe does not.
  bool pairing_agent = false;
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
