// The central's GATT work: discovery, reads, writes, subscriptions and what the phone sends.
#include <algorithm>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/central_state.h"

namespace quorvin::corebluetooth {
namespace {

const BleFailure NOT_CONNECTED{BleFailureKind::PeripheralNotConnected, {}, {}};
const BleFailure MISSING{BleFailureKind::CharacteristicMissing, {}, {}};

template <class T>
std::function<void(BleFailure)> failing(Reply<T> done) {
  return [done = std::move(done)](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
}

}  // namespace

void CentralState::withdraw(const PeripheralId& peripheral, CallId call) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  link->calls.withdraw(call);
  link->discovery.waiters.erase(call);
  link->discovery.calls_after.erase(call);
}

void CentralState::with_characteristic(const PeripheralId& peripheral, const CharInfo& info, CallId call_id,
                                       CharacteristicCall call, std::function<void(BleFailure)> fail) {
  PeripheralRecord* link = find(peripheral);
  // The framework ignores GATT commands without this process's connection.
  if (link == nullptr || !link->connected) {
    fail(NOT_CONNECTED);
    return;
  }
  if (link->discovery.running) {
    link->discovery.calls_after.emplace(
        call_id, [this, peripheral, info, call_id, call = std::move(call), fail = std::move(fail)] {
          with_characteristic(peripheral, info, call_id, call, fail);
        });
    return;
  }
  // A descriptor of another peripheral names nothing here.
  const auto preferred = handle_of(peripheral, info.locator);
  const auto characteristic =
      preferred ? link->gatt.find(info.service_uuid, info.uuid, preferred) : std::optional<ObjectHandle>{};
  if (!characteristic) {
    fail(MISSING);
    return;
  }
  call(*link, *characteristic);
}

void CentralState::discover(const PeripheralId& peripheral, Reply<std::vector<CharInfo>> done) {
  const CallId call = next_call_++;
  auto answer = [this, peripheral,
                 done = bounded(peripheral, call, options_.call_timeout, std::move(done))](BleResult<void> result) {
    const PeripheralRecord* link = find(peripheral);
    if (result && link == nullptr) result = Unexpected<BleFailure>{NOT_CONNECTED};
    if (!result) {
      done(Unexpected<BleFailure>{std::move(result).error()});
      return;
    }
    done(link->gatt.characteristics(peripheral));
  };
  auto start = [this, peripheral, call, answer] {
    PeripheralRecord* link = find(peripheral);
    if (link == nullptr || !link->connected) {
      answer(Unexpected<BleFailure>{NOT_CONNECTED});
      return;
    }
    link->discovery.waiters.emplace(call, answer);
    if (!link->discovery.running) start_discovery(peripheral);
  };
  const PeripheralRecord* link = find(peripheral);
  if (link != nullptr && link->connected) {
    start();
    return;
  }
  if (!is_connected(peripheral)) {
    answer(Unexpected<BleFailure>{NOT_CONNECTED});
    return;
  }
  // Another application's link: this process needs a connection of its own to use it, which
  // attaches to the link rather than bringing one up.
  connect(peripheral, [start, answer](BleResult<void> attached) {
    if (attached) {
      start();
    } else {
      answer(std::move(attached));
    }
  });
}

void CentralState::start_discovery(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  auto& discovery = link.discovery;
  discovery.running = true;
  discovery.again = false;
  discovery.failure.reset();
  discovery.services_pending = true;
  discovery.characteristics_pending.clear();
  const CallId run = next_call_++;
  discovery.run = run;
  // Every service: the interface lists the characteristics of all of them.
  port_.discover_services(peripheral, {});
  // didDiscoverServices may never come (openradar 22436839), nor a characteristic discovery's
  // answer: the run ends at the limit, so that the calls waiting for the table go on.
  timer_(options_.call_timeout, [this, peripheral, run] {
    const PeripheralRecord* running = find(peripheral);
    if (running == nullptr || !running->discovery.running || running->discovery.run != run) return;
    finish_discovery(peripheral, ble_timeout(options_.call_timeout));
  });
}

void CentralState::did_discover_services(const PeripheralId& peripheral, MaybeError error) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr || !link->discovery.running || !link->discovery.services_pending) return;
  link->discovery.services_pending = false;
  if (error) {
    finish_discovery(peripheral, Unexpected<BleFailure>{failure_from_error(*error)});
    return;
  }
  for (const ServiceInfo& service : port_.services(peripheral)) {
    // Services kept through Service Changed keep their characteristics; a service whose
    // characteristics an earlier run did not get is asked again.
    if (link->gatt.knows_characteristics_of(service.handle)) continue;
    link->gatt.add_service(service);
    link->discovery.characteristics_pending.insert(service.handle);
    port_.discover_characteristics(peripheral, service.handle, {});
  }
  if (link->discovery.characteristics_pending.empty()) finish_discovery(peripheral, BleResult<void>{});
}

void CentralState::did_discover_characteristics(const PeripheralId& peripheral, ObjectHandle service,
                                                MaybeError error) {
  PeripheralRecord* link = find(peripheral);
  // Only an answer still awaited counts: not a late one of an earlier run, nor one for a service
  // that Service Changed took meanwhile (the port names that 0).
  if (link == nullptr || !link->discovery.running || link->discovery.characteristics_pending.erase(service) == 0) {
    return;
  }
  if (error) {
    if (!link->discovery.failure) link->discovery.failure = failure_from_error(*error);
  } else {
    for (const CharacteristicInfo& characteristic : port_.characteristics(peripheral, service)) {
      link->gatt.add_characteristic(service, characteristic);
    }
    link->gatt.characteristics_found(service);
  }
  if (!link->discovery.characteristics_pending.empty()) return;
  if (link->discovery.failure) {
    finish_discovery(peripheral, Unexpected<BleFailure>{*link->discovery.failure});
  } else {
    finish_discovery(peripheral, BleResult<void>{});
  }
}

void CentralState::finish_discovery(const PeripheralId& peripheral, BleResult<void> result) {
  PeripheralRecord& link = record(peripheral);
  if (result && link.discovery.again) {
    // The services changed meanwhile: what was found may already be gone.
    start_discovery(peripheral);
    return;
  }
  link.discovery.running = false;
  if (result) link.discovery.done_once = true;
  auto waiters = std::exchange(link.discovery.waiters, {});
  for (auto& [id, reply] : waiters) reply(result);
  if (result) reenable_subscriptions(peripheral);
  auto waiting = std::exchange(link.discovery.calls_after, {});
  for (auto& [id, call] : waiting) call();
}

void CentralState::did_modify_services(const PeripheralId& peripheral, std::vector<ObjectHandle> invalidated) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  const std::vector<ObjectHandle> gone = link->gatt.remove_services(invalidated);
  link->calls.fail_on(gone, MISSING);
  link->subscriptions.objects_gone(gone);
  if (!link->connected) return;
  // The list holds only the changed services this process had discovered: a service added (or
  // one changed before its discovery) leaves it empty, and is found only by discovering again,
  // as are the successors of the invalidated ones. A discovery under way may already have
  // missed them.
  auto& discovery = link->discovery;
  if (discovery.running) {
    discovery.again = true;
    // The characteristics of a service that is gone may never be told: whether CoreBluetooth
    // still answers a discoverCharacteristics(_:for:) of an invalidated service is not said.
    for (const ObjectHandle service : invalidated) discovery.characteristics_pending.erase(service);
    // Nothing left to wait for: discover again at once (a failure of this run concerned a table
    // that has changed since).
    if (!discovery.services_pending && discovery.characteristics_pending.empty()) {
      finish_discovery(peripheral, BleResult<void>{});
    }
  } else if (discovery.done_once) {
    start_discovery(peripheral);
  }
}

void CentralState::reenable_subscriptions(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  const auto successors = link.subscriptions.claim_successors(
      [&](const SubscriptionBook::Key& key) { return link.gatt.find(key.first, key.second, std::nullopt); });
  for (const ObjectHandle successor : successors) {
    // Nobody waits for this change but the book, which the answer updates.
    const CallId change = next_call_++;
    if (link.calls.join_notification_change(successor, change, Reply<void>{})) {
      start_notification_change(peripheral, successor, change);
    }
  }
}

void CentralState::start_notification_change(const PeripheralId& peripheral, ObjectHandle characteristic,
                                             CallId change) {
  port_.set_notify_value(peripheral, characteristic, true);
  timer_(options_.gatt_call_timeout, [this, peripheral, characteristic, change] {
    if (PeripheralRecord* link = find(peripheral)) {
      link->calls.expire_notification_change(characteristic, change,
                                             BleFailure{BleFailureKind::TimedOut, {}, options_.gatt_call_timeout});
    }
  });
}

void CentralState::read(const PeripheralId& peripheral, const CharInfo& info, Reply<Bytes> done) {
  const CallId call = next_call_++;
  auto answer = bounded(peripheral, call, options_.gatt_call_timeout, std::move(done));
  with_characteristic(
      peripheral, info, call,
      [this, peripheral, call, answer](PeripheralRecord& link, ObjectHandle characteristic) {
        link.calls.add_read(characteristic, call, answer);
        port_.read_value(peripheral, characteristic);
      },
      failing(answer));
}

void CentralState::did_update_value(const PeripheralId& peripheral, ObjectHandle characteristic, Bytes value,
                                    MaybeError error) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  // One delegate method carries both: a read in flight on this very characteristic takes the
  // update; an update of another characteristic never answers it.
  if (auto reply = link->calls.take_read(characteristic)) {
    if (error) {
      (*reply)(Unexpected<BleFailure>{failure_from_error(*error)});
    } else {
      (*reply)(std::move(value));
    }
    return;
  }
  if (error || !link->channel) return;
  const auto identity = link->gatt.identity(characteristic);
  if (!identity) return;
  if (!link->subscriptions.delivers({identity->service, identity->uuid}, characteristic)) return;
  link->channel->push(CharNotification{identity->uuid, std::move(value)});
}

void CentralState::write(const PeripheralId& peripheral, const CharInfo& info, Bytes value, WriteMode mode,
                         Reply<void> done) {
  const CallId call = next_call_++;
  auto answer = bounded(peripheral, call, options_.gatt_call_timeout, std::move(done));
  auto fail = failing(answer);
  with_characteristic(
      peripheral, info, call,
      [this, peripheral, info, value = std::move(value), mode, call, answer, fail](PeripheralRecord& link,
                                                                                   ObjectHandle characteristic) {
        if (!sent_as_command(mode, info.properties)) {
          link.calls.add_write(characteristic, call, answer);
          port_.write_value(peripheral, characteristic, value, WriteType::WithResponse);
          return;
        }
        // CoreBluetooth drops a write without response longer than one packet without a word.
        const std::size_t longest = port_.maximum_write_value_length(peripheral, WriteType::WithoutResponse);
        if (value.size() > longest) {
          fail(BleFailure{BleFailureKind::Unsupported,
                          "a write without response carries at most " + std::to_string(longest) + " bytes on this link",
                          {}});
          return;
        }
        link.calls.add_command(CallsInFlight::Command{characteristic, value, answer, call});
        // canSendWriteWithoutResponse may stay false (tinygo-org/bluetooth#435, JuulLabs/kable#1185,
        // chipweinberger/flutter_blue_plus#1331): the write is refused rather than sent to be lost.
        timer_(options_.flow_control_timeout, [this, peripheral, call] {
          if (PeripheralRecord* waiting = find(peripheral)) {
            waiting->calls.fail_command(call, BleFailure{BleFailureKind::TimedOut, {}, options_.flow_control_timeout});
          }
        });
        send_commands(peripheral);
      },
      fail);
}

void CentralState::send_commands(const PeripheralId& peripheral) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  // Each waits, in order, until canSendWriteWithoutResponse says yes.
  link->calls.send_commands([&] { return port_.can_send_write_without_response(peripheral); },
                            [&](const CallsInFlight::Command& command) {
                              port_.write_value(peripheral, command.characteristic, command.value,
                                                WriteType::WithoutResponse);
                            });
  if (!link->calls.commands_waiting() || link->flow_control_look_due) return;
  // peripheralIsReadyToSendWriteWithoutResponse(_:) follows "a failed call to writeValue", which
  // this central never makes, while canSendWriteWithoutResponse's own documentation promises it
  // once the writes are flushed: the flag is looked at again shortly whether or not it comes.
  link->flow_control_look_due = true;
  timer_(options_.flow_control_poll, [this, peripheral] {
    PeripheralRecord* waiting = find(peripheral);
    if (waiting == nullptr) return;
    waiting->flow_control_look_due = false;
    send_commands(peripheral);
  });
}

void CentralState::is_ready_to_send_write_without_response(const PeripheralId& peripheral) {
  send_commands(peripheral);
}

void CentralState::did_write_value(const PeripheralId& peripheral, ObjectHandle characteristic, MaybeError error) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  auto reply = link->calls.take_write(characteristic);
  if (!reply) return;
  if (error) {
    (*reply)(Unexpected<BleFailure>{failure_from_error(*error)});
  } else {
    (*reply)(BleResult<void>{});
  }
}

void CentralState::subscribe(const PeripheralId& peripheral, const CharInfo& info, Reply<void> done) {
  const CallId call = next_call_++;
  auto answer = bounded(peripheral, call, options_.gatt_call_timeout, std::move(done));
  with_characteristic(
      peripheral, info, call,
      [this, peripheral, info, call, answer](PeripheralRecord& link, ObjectHandle characteristic) {
        if (link.subscriptions.confirmed({info.service_uuid, info.uuid}, characteristic)) {
          answer(BleResult<void>{});
          return;
        }
        // A change under way, the central's own turning it back on say, answers this call too.
        if (link.calls.join_notification_change(characteristic, call, answer)) {
          start_notification_change(peripheral, characteristic, call);
        }
      },
      failing(answer));
}

void CentralState::did_update_notification_state(const PeripheralId& peripheral, ObjectHandle characteristic,
                                                 bool notifying, MaybeError error) {
  PeripheralRecord* link = find(peripheral);
  if (link == nullptr) return;
  // Nothing asked for it: not this central's change.
  auto waiters = link->calls.take_notification_change(characteristic);
  if (!waiters) return;
  BleResult<void> result;
  if (error) {
    result = Unexpected<BleFailure>{failure_from_error(*error)};
  } else if (!notifying) {
    result = ble_failure(BleFailureKind::RuntimeFailure, "the peripheral left notifications off");
  }
  if (const auto identity = link->gatt.identity(characteristic)) {
    link->subscriptions.answered({identity->service, identity->uuid}, characteristic, result.has_value(), notifying);
  }
  for (auto& reply : *waiters) {
    if (reply) reply(result);
  }
}

}  // namespace quorvin::corebluetooth
