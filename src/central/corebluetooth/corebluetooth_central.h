#pragma once

#include <chrono>
#include <memory>

#include "central/central.h"
#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin {

struct CoreBluetoothCentralOptions {
  // How long listing the adapter waits for a manager that does not know its state yet. After
  // that the adapter is listed, and its calls wait for the state themselves.
  std::chrono::nanoseconds state_settle_timeout = std::chrono::seconds(5);
  // How long a call waits for a manager whose state is unknown or resetting (the user may be
  // answering the Bluetooth permission prompt) before it fails with TimedOut; or that reports
  // unauthorized while the grant is not refused, before it fails with PermissionRefused.
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(60);
  // CoreBluetooth never gives up a connection attempt; this central does, after this long, as
  // BlueZ's controller does after about 20 s.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // How long discovery and the end of a disconnect() wait for the delegate method that answers
  // them before they fail with TimedOut, as BlueZ's calls are bounded by D-Bus's 25 s.
  // CoreBluetooth may never answer.
  std::chrono::nanoseconds call_timeout = std::chrono::seconds(25);
  // The same for a read, a write with response and turning notifications on. The first access to
  // a characteristic the phone keeps behind an encrypted link pairs first: the system's dialog
  // may take the pairing's whole 30 s (SMP's limit) before the request has the 30 s of an ATT
  // transaction, as the BlueZ central allows for the same reason.
  std::chrono::nanoseconds gatt_call_timeout = std::chrono::seconds(65);
  // How long a write without response waits for canSendWriteWithoutResponse to allow it before
  // it fails with TimedOut, and how often the flag is looked at again meanwhile: the readiness
  // event may never come. Apple's accessory guidelines put connection intervals at 15 ms or more.
  std::chrono::nanoseconds flow_control_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds flow_control_poll = std::chrono::milliseconds(15);
  // How long a peripheral stays listed after its last advertisement, unless this process is
  // connected to it or connecting: bluetoothd's TemporaryTimeout. A phone that is not bonded to
  // the Mac rotates its private address, and the Mac then names it by a new identifier.
  std::chrono::nanoseconds forget_after = std::chrono::seconds(30);
};

// The central over CoreBluetooth, through `port` (the framework on a Mac, a simulation in the
// tests). Building it never blocks and never fails. It has one adapter, the manager, unless the
// manager reports Bluetooth LE unsupported or switched off when listed.
//
// Every call completes on the awaiting coroutine's executor, once CoreBluetooth's delegate
// method for it arrives on the port's queue or a limit above runs out, whichever comes first;
// a call cannot be cancelled. The central, its adapter and its peripherals share the port,
// which stops when the last of them is released, once the central has stopped its scan and
// cancelled this process's links and attempts; release them before the executors of coroutines
// that still await one of their calls or notification streams.
//
// Where CoreBluetooth's model differs from BlueZ's, and what this central makes of it:
// - Ids are CBPeripheral.identifier, a UUID the Mac makes up per peripheral; the phone's
//   Bluetooth address is never seen. A phone that is not bonded to the Mac rotates its private
//   address every few minutes and gets a new identifier each time. A scan lists the peripherals
//   this process's own scans heard within forget_after, and those it is connected or connecting
//   to, with the name and RSSI of their latest advertisement (an RSSI of 127, CoreBluetooth's
//   "not available", is no reading: the last real one stays), as bluetoothd lists a temporary
//   device; the central lets go of the others' objects.
// - The manager ignores commands until it is powered on, so every call waits for the state:
//   switched off fails with RuntimeFailure, unsupported with Unsupported. Unauthorized fails
//   with PermissionRefused at once only when CBManager.authorization is denied or restricted
//   (the user refused the permission, asked with the usage text of the executable's property
//   list); otherwise macOS is still asking, or settling after a cold start with the grant
//   standing, and calls wait within the ready limit, then fail with PermissionRefused. A
//   switched-off or unsupported manager is no adapter when listed, like BlueZ's unpowered
//   adapter, unless the switch-off is part of that settling (unauthorized, then powered off,
//   then powered on).
// - No delegate method is sure to come. Every call that waits for one has a limit
//   (call_timeout, gatt_call_timeout; connect_timeout for a connection) and then fails with TimedOut; the call is
//   taken out, so that it holds up no later call, and an answer that still comes goes to the
//   next call of its kind on the characteristic. A discovery without its answers ends at the
//   limit too, and a service whose characteristics it did not get is asked for again; a
//   disconnect() without its event counts the connection gone.
// - Bluetooth switched off or resetting ends every link, and the framework need not say so link
//   by link (iOS since 10 does not): the central ends the links itself on the state change,
//   failing the calls in flight with PeripheralNotConnected, ending the streams and completing a
//   disconnect() that waited for its event. A disconnection event that does follow finds nothing
//   left to end.
// - Connection attempts never time out in CoreBluetooth; this central gives up after its limit
//   and cancels the attempt, so that the phone is not connected behind the caller's back. One
//   that fails while Bluetooth is on (didFailToConnect: CBError connectionFailed,
//   peerRemovedPairingInformation, encryptionTimedOut) fails that connect() only. A connection
//   reported twice, as macOS may, is kept; one reported after the central gave up is cancelled.
//   The end of what the central cancelled may be reported (with no error, which nothing else
//   ends with) late, or never: one such event per cancel passes without ending the next attempt
//   or its connection.
// - Calls in flight when this process's connection ends fail with PeripheralNotConnected
//   whether CoreBluetooth answers them first (with CBError peripheralDisconnected or
//   operationCancelled) or never does.
// - A read's answer and a notification arrive through the same delegate method. A pending read
//   of the characteristic takes the next update of it; any other update is a notification and
//   reaches the stream only for a characteristic this central subscribed to. When the phone
//   notifies while a read is in flight, the read may therefore answer the notified value and
//   the read's own value be pushed instead: both values arrive, each once.
// - Links are per application: connect() attaches this process to a link another application
//   holds (it brings no link up), and disconnect() cancels only this process's connection;
//   CoreBluetooth keeps a shared link up for the others. is_connected() answers for the system's
//   link, as BlueZ's Connected does, and discover_services() attaches to a link held elsewhere.
// - Write without response is flow-controlled: a write command waits until
//   canSendWriteWithoutResponse allows it and completes once handed to CoreBluetooth; the
//   readiness event may not come, so the flag is looked at again every flow_control_poll, and
//   a write the flag never allows fails with TimedOut after flow_control_timeout, unsent; a lost
//   link fails the writes still waiting. None is dropped: one longer than
//   maximumWriteValueLength(for:) allows, which CoreBluetooth would drop without a word, fails
//   at once with Unsupported. A write with response may be longer (CoreBluetooth writes it in
//   parts, up to 512 bytes), and what CoreBluetooth answers is the call's answer.
// - Service Changed arrives as peripheral(_:didModifyServices:), listing only the changed
//   services this process had discovered (none for an added service). The central discovers
//   again either way, keeps the objects and subscriptions of the services not listed, finds
//   characteristics by UUID (calls meanwhile wait for the discovery) and turns its own
//   subscriptions on the changed services back on. Calls in flight on an invalidated
//   characteristic fail with CharacteristicMissing, and a characteristic discovery of an
//   invalidated service is no longer waited for. A subscription the phone refuses to turn back
//   on is no longer counted as on: a later subscribe() asks CoreBluetooth again, and so does the
//   next discovery.
// - One change of notification state is in flight per characteristic: the delegate method does
//   not say which request it answers, and two requests may get one answer. A subscribe() that
//   comes while one is under way (the central's own turning back on, say) takes its answer.
std::unique_ptr<Central> make_corebluetooth_central(std::unique_ptr<corebluetooth::CoreBluetoothPort> port,
                                                    CoreBluetoothCentralOptions options = {});

}  // namespace quorvin
