// The central's connections: connecting, cancelling and losing them.
#include <algorithm>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/central_state.h"

namespace quorvin::corebluetooth {
namespace {

const BleFailure NOT_CONNECTED{BleFailureKind::PeripheralNotConnected, {}, {}};

}  // namespace

bool CentralState::is_connected(const PeripheralId& peripheral) {
  const PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return false;
  if (link->connected) return true;
  if (!readiness_.powered_on() || link->heard.services.empty()) return false;
  // Another application's link counts, as BlueZ's Connected counts every client's. The system
  // lists connected peripherals only by the services they offer.
  const auto linked = port_.retrieve_connected_peripherals(link->heard.services);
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
  PeripheralRecord* link = find(peripheral);
  // macOS may report one connection twice (Chromium's Mac layer ignores the repeat): the link
  // the user has is kept.
  if (link != nullptr && link->connected) return;
  // A connection nobody waits for any more is cancelled, lest the phone stay linked behind the
  // caller's back; one that somebody waits for has its record, made when the attempt started.
  if (!attempts_.accept(peripheral) || link == nullptr) return;
  link->connected = true;
  attempts_.finish(peripheral, BleResult<void>{});
}

void CentralState::did_fail_to_connect(const PeripheralId& peripheral, MaybeError error) {
  if (!error && attempts_.absorb_cancelled_end(peripheral)) return;
  attempts_.finish(peripheral, Unexpected<BleFailure>{failure_from_error(error, "connecting")});
}

void CentralState::disconnect(const PeripheralId& peripheral, Reply<void> done) {
  attempts_.cancel(peripheral, ble_failure(BleFailureKind::PeripheralNotConnected));
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) {
    done(BleResult<void>{});
    return;
  }
  // This central's notifications end with its use of the link.
  link->subscriptions.clear();
  if (!link->connected) {
    done(BleResult<void>{});
    return;
  }
  // Cancels only this process's connection; CoreBluetooth keeps a link other applications use.
  // The disconnection event ends it on this side, whatever earlier cancels still owed one.
  link->disconnect_waiters.push_back(std::move(done));
  if (link->disconnect_waiters.size() > 1) return;
  attempts_.forget_cancelled(peripheral);
  port_.cancel_peripheral_connection(peripheral);
  const CallId ending = next_call_++;
  link->ending = ending;
  // The event may never come: at the limit the connection counts as gone here all the same.
  timer_(options_.call_timeout, [this, peripheral, ending] {
    PeripheralRecord* ended = find(peripheral);
    if (ended == nullptr || ended->ending != ending || ended->disconnect_waiters.empty()) return;
    auto waiters = std::exchange(ended->disconnect_waiters, {});
    ended->ending = 0;
    if (ended->connected) drop_link(*ended, NOT_CONNECTED);
    for (auto& reply : waiters) reply(ble_timeout(options_.call_timeout));
  });
}

namespace {

// What the calls under way are answered when the link ends: "not connected", unless the link
// ended because the pairing they waited for did not complete (the phone removed its bond,
// the encryption timed out), which the answer then says.
BleFailure ended_calls_failure(const MaybeError& error) {
  if (error && error->domain == CbError::Domain::Core && (error->code == 14 || error->code == 15)) {
    return failure_from_error(*error);
  }
  return NOT_CONNECTED;
}

}  // namespace

void CentralState::did_disconnect(const PeripheralId& peripheral, MaybeError error) {
  if (!error && attempts_.absorb_cancelled_end(peripheral)) return;
  attempts_.finish(peripheral, Unexpected<BleFailure>{failure_from_error(error, "connecting")});
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  if (link->connected) drop_link(*link, ended_calls_failure(error));
  finish_disconnect(*link);
}

void CentralState::finish_disconnect(PeripheralRecord& link) {
  auto waiters = std::exchange(link.disconnect_waiters, {});
  link.ending = 0;
  for (auto& reply : waiters) reply(BleResult<void>{});
}

void CentralState::open_stream(const PeripheralId& peripheral, std::shared_ptr<NotificationChannel> channel) {
  PeripheralRecord* link = find(peripheral);
  // Without a connection nothing will ever come: the reader sees the end at once.
  if (link == nullptr || !link->connected) {
    channel->end();
    return;
  }
  if (link->channel) link->channel->end();
  link->channel = std::move(channel);
}

void CentralState::drop_link(PeripheralRecord& link, const BleFailure& why) {
  link.connected = false;
  link.calls.fail_all(why);
  auto discovery = std::exchange(link.discovery, {});
  for (auto& [id, reply] : discovery.waiters) reply(Unexpected<BleFailure>{why});
  // Calls that waited for the table now find no connection.
  for (auto& [id, call] : discovery.calls_after) call();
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
