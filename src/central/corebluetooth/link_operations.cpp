// The central's connections: connecting, cancelling and losing them.
#include <algorithm>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/central_state.h"

namespace quorvin::corebluetooth {
namespace {

template <class T>
void fail_all(std::vector<Reply<T>>& waiters, const BleFailure& why) {
  auto failing = std::move(waiters);
  waiters.clear();
  for (auto& reply : failing) reply(Unexpected<BleFailure>{why});
}

template <class T>
void fail_queue(std::deque<Reply<T>>& waiters, const BleFailure& why) {
  auto failing = std::move(waiters);
  waiters.clear();
  for (auto& reply : failing) {
    if (reply) reply(Unexpected<BleFailure>{why});
  }
}

}  // namespace

bool CentralState::is_connected(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  if (link.connected) return true;
  if (state_ != ManagerState::PoweredOn || link.heard.services.empty()) return false;
  // Another application's link counts, as BlueZ's Connected counts every client's. The system
  // lists connected peripherals only by the services they offer.
  const auto linked = port_.retrieve_connected_peripherals(link.heard.services);
  return std::find(linked.begin(), linked.end(), peripheral) != linked.end();
}

void CentralState::connect(const PeripheralId& peripheral, Reply<void> done) {
  when_ready([this, peripheral, done = std::move(done)](BleResult<void> ready) mutable {
    if (!ready) {
      done(std::move(ready));
      return;
    }
    PeripheralRecord& link = record(peripheral);
    if (link.connected) {
      done(BleResult<void>{});
      return;
    }
    link.connect_waiters.push_back(std::move(done));
    if (link.connect_attempt) return;
    if (!port_.connect(peripheral)) {
      finish_connect(link, ble_failure(BleFailureKind::DeviceUnknown));
      return;
    }
    const std::uint64_t attempt = next_wait_++;
    link.connect_attempt = attempt;
    // CoreBluetooth keeps trying for as long as it is asked to.
    port_.post_after(options_.connect_timeout, [this, peripheral, attempt] {
      PeripheralRecord& pending = record(peripheral);
      if (pending.connect_attempt != attempt) return;
      port_.cancel_peripheral_connection(peripheral);
      finish_connect(pending, ble_timeout(options_.connect_timeout));
    });
  });
}

void CentralState::finish_connect(PeripheralRecord& link, const BleResult<void>& result) {
  link.connect_attempt.reset();
  auto waiters = std::move(link.connect_waiters);
  link.connect_waiters.clear();
  for (auto& reply : waiters) reply(result);
}

void CentralState::did_connect(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  // macOS may report one connection twice (Chromium's Mac layer ignores the repeat): the link
  // the user has is kept.
  if (link.connected) return;
  // A connection this central gave up on (its limit passed, or disconnect() came first) is not
  // wanted any more.
  if (!link.connect_attempt) {
    port_.cancel_peripheral_connection(peripheral);
    return;
  }
  link.connected = true;
  finish_connect(link, BleResult<void>{});
}

void CentralState::did_fail_to_connect(const PeripheralId& peripheral, MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  if (!link.connect_attempt) return;
  finish_connect(link, Unexpected<BleFailure>{failure_from_error(error, "connecting")});
}

void CentralState::disconnect(const PeripheralId& peripheral, Reply<void> done) {
  PeripheralRecord& link = record(peripheral);
  // This central's notifications end with its use of the link.
  link.subscriptions.clear();
  if (link.connect_attempt) {
    port_.cancel_peripheral_connection(peripheral);
    finish_connect(link, ble_failure(BleFailureKind::PeripheralNotConnected));
  }
  if (!link.connected) {
    done(BleResult<void>{});
    return;
  }
  // Cancels only this process's connection; CoreBluetooth keeps a link other applications use.
  // The disconnection event ends it on this side.
  link.disconnect_waiters.push_back(std::move(done));
  if (link.disconnect_waiters.size() == 1) port_.cancel_peripheral_connection(peripheral);
}

void CentralState::did_disconnect(const PeripheralId& peripheral, MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  if (link.connect_attempt) {
    finish_connect(link, Unexpected<BleFailure>{failure_from_error(error, "connecting")});
  }
  if (link.connected) drop_link(link, BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}});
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

void CentralState::fail_calls_on(PeripheralRecord& link, const std::vector<ObjectHandle>& characteristics,
                                 const BleFailure& why) {
  for (const ObjectHandle characteristic : characteristics) {
    if (auto found = link.reads.find(characteristic); found != link.reads.end()) fail_queue(found->second, why);
    if (auto found = link.writes.find(characteristic); found != link.writes.end()) fail_queue(found->second, why);
    if (auto found = link.notify_changes.find(characteristic); found != link.notify_changes.end()) {
      fail_queue(found->second, why);
    }
    std::deque<PeripheralRecord::Command> kept;
    for (auto& command : link.commands) {
      if (command.characteristic == characteristic) {
        command.done(Unexpected<BleFailure>{why});
      } else {
        kept.push_back(std::move(command));
      }
    }
    link.commands = std::move(kept);
  }
}

void CentralState::drop_link(PeripheralRecord& link, const BleFailure& why) {
  link.connected = false;
  for (auto& [characteristic, waiters] : link.reads) fail_queue(waiters, why);
  for (auto& [characteristic, waiters] : link.writes) fail_queue(waiters, why);
  for (auto& [characteristic, waiters] : link.notify_changes) fail_queue(waiters, why);
  link.reads.clear();
  link.writes.clear();
  link.notify_changes.clear();
  // Writes still waiting for the flow control are refused, never dropped unsaid.
  auto commands = std::move(link.commands);
  link.commands.clear();
  for (auto& command : commands) command.done(Unexpected<BleFailure>{why});
  fail_all(link.discovery_waiters, why);
  link.discovering = false;
  link.discover_again = false;
  link.characteristic_discoveries = 0;
  link.discovery_failure.reset();
  // Calls that waited for the table now find no connection.
  auto waiting = std::move(link.after_discovery);
  link.after_discovery.clear();
  for (auto& call : waiting) call();
  // The framework forgets discovered services with the connection.
  link.gatt.clear();
  link.discovered_once = false;
  link.subscriptions.clear();
  if (link.channel) {
    link.channel->end();
    link.channel.reset();
  }
  // A disconnect() waiting for its event is done: the connection is gone either way.
  finish_disconnect(link);
}

}  // namespace quorvin::corebluetooth
