// The central's connections: connecting, cancelling and losing them.
#include <algorithm>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/central_state.h"

namespace quorvin::corebluetooth {

bool CentralState::is_connected(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  if (link.connected) return true;
  if (!readiness_.powered_on() || link.heard.services.empty()) return false;
  // Another application's link counts, as BlueZ's Connected counts every client's. The system
  // lists connected peripherals only by the services they offer.
  const auto linked = port_.retrieve_connected_peripherals(link.heard.services);
  return std::find(linked.begin(), linked.end(), peripheral) != linked.end();
}

void CentralState::connect(const PeripheralId& peripheral, Reply<void> done) {
  readiness_.when_ready([this, peripheral, done = std::move(done)](BleResult<void> ready) mutable {
    if (!ready) {
      done(std::move(ready));
      return;
    }
    if (record(peripheral).connected) {
      done(BleResult<void>{});
      return;
    }
    attempts_.start(peripheral, std::move(done));
  });
}

void CentralState::did_connect(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  // macOS may report one connection twice (Chromium's Mac layer ignores the repeat): the link
  // the user has is kept.
  if (link.connected) return;
  if (!attempts_.accept(peripheral)) return;
  link.connected = true;
  attempts_.finish(peripheral, BleResult<void>{});
}

void CentralState::did_fail_to_connect(const PeripheralId& peripheral, MaybeError error) {
  attempts_.finish(peripheral, Unexpected<BleFailure>{failure_from_error(error, "connecting")});
}

void CentralState::disconnect(const PeripheralId& peripheral, Reply<void> done) {
  PeripheralRecord& link = record(peripheral);
  // This central's notifications end with its use of the link.
  link.subscriptions.clear();
  attempts_.cancel(peripheral, ble_failure(BleFailureKind::PeripheralNotConnected));
  if (!link.connected) {
    done(BleResult<void>{});
    return;
  }
  // Cancels only this process's connection; CoreBluetooth keeps a link other applications use.
  // The disconnection event ends it on this side.
  link.disconnect_waiters.push_back(std::move(done));
  if (link.disconnect_waiters.size() == 1) port_.cancel_peripheral_connection(peripheral);
}

namespace {

// What the calls under way are answered when the link ends: "not connected", unless the link
// ended because the pairing they waited for did not complete (the phone removed its bond,
// the encryption timed out), which the answer then says.
BleFailure ended_calls_failure(const MaybeError& error) {
  if (error && error->domain == CbError::Domain::Core && (error->code == 14 || error->code == 15)) {
    return failure_from_error(*error);
  }
  return BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}};
}

}  // namespace

void CentralState::did_disconnect(const PeripheralId& peripheral, MaybeError error) {
  attempts_.finish(peripheral, Unexpected<BleFailure>{failure_from_error(error, "connecting")});
  PeripheralRecord& link = record(peripheral);
  if (link.connected) drop_link(link, ended_calls_failure(error));
  finish_disconnect(link);
}

void CentralState::finish_disconnect(PeripheralRecord& link) {
  auto waiters = std::move(link.disconnect_waiters);
  link.disconnect_waiters.clear();
  for (auto& reply : waiters) reply(BleResult<void>{});
}

void CentralState::open_stream(const PeripheralId& peripheral, std::shared_ptr<NotificationChannel> channel) {
  PeripheralRecord& link = record(peripheral);
  if (link.channel) link.channel->end();
  link.channel = std::move(channel);
  // Without a connection nothing will ever come: the reader sees the end at once.
  if (!link.connected) {
    link.channel->end();
    link.channel.reset();
  }
}

void CentralState::drop_link(PeripheralRecord& link, const BleFailure& why) {
  link.connected = false;
  link.calls.fail_all(why);
  auto discovery = std::exchange(link.discovery, {});
  for (auto& reply : discovery.waiters) reply(Unexpected<BleFailure>{why});
  // Calls that waited for the table now find no connection.
  for (auto& call : discovery.calls_after) call();
  // The framework forgets discovered services with the connection.
  link.gatt.clear();
  link.subscriptions.clear();
  if (link.channel) {
    link.channel->end();
    link.channel.reset();
  }
  // A disconnect() waiting for its event is done: the connection is gone either way.
  finish_disconnect(link);
}

}  // namespace quorvin::corebluetooth
