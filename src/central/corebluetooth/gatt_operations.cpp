// The central's GATT work: discovery, reads, writes, subscriptions and what the phone sends.
#include <algorithm>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/central_state.h"

namespace quorvin::corebluetooth {
namespace {

const BleFailure NOT_CONNECTED{BleFailureKind::PeripheralNotConnected, {}, {}};
const BleFailure MISSING{BleFailureKind::CharacteristicMissing, {}, {}};

}  // namespace

void CentralState::with_characteristic(const PeripheralId& peripheral, const CharInfo& info, CharacteristicCall call,
                                       std::function<void(BleFailure)> fail) {
  PeripheralRecord& link = record(peripheral);
  // The framework ignores GATT commands without this process's connection.
  if (!link.connected) {
    fail(NOT_CONNECTED);
    return;
  }
  if (link.discovery.running) {
    link.discovery.calls_after.push_back([this, peripheral, info, call = std::move(call), fail = std::move(fail)] {
      with_characteristic(peripheral, info, call, fail);
    });
    return;
  }
  // A descriptor of another peripheral names nothing here.
  const auto preferred = handle_of(peripheral, info.locator);
  const auto characteristic =
      preferred ? link.gatt.find(info.service_uuid, info.uuid, preferred) : std::optional<ObjectHandle>{};
  if (!characteristic) {
    fail(MISSING);
    return;
  }
  call(link, *characteristic);
}

void CentralState::discover(const PeripheralId& peripheral, Reply<std::vector<CharInfo>> done) {
  auto answer = [this, peripheral, done](BleResult<void> result) {
    if (!result) {
      done(Unexpected<BleFailure>{std::move(result).error()});
      return;
    }
    done(record(peripheral).gatt.characteristics(peripheral));
  };
  auto start = [this, peripheral, answer] {
    PeripheralRecord& link = record(peripheral);
    link.discovery.waiters.push_back(answer);
    if (!link.discovery.running) start_discovery(peripheral);
  };
  PeripheralRecord& link = record(peripheral);
  if (link.connected) {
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
  link.discovery.running = true;
  link.discovery.again = false;
  link.discovery.failure.reset();
  // Every service: the interface lists the characteristics of all of them.
  port_.discover_services(peripheral, {});
}

void CentralState::did_discover_services(const PeripheralId& peripheral, MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  if (!link.discovery.running) return;
  if (error) {
    finish_discovery(peripheral, Unexpected<BleFailure>{failure_from_error(*error)});
    return;
  }
  for (const ServiceInfo& service : port_.services(peripheral)) {
    // Services kept through Service Changed keep their characteristics.
    if (link.gatt.has_service(service.handle)) continue;
    link.gatt.add_service(service);
    ++link.discovery.characteristic_discoveries;
    port_.discover_characteristics(peripheral, service.handle, {});
  }
  if (link.discovery.characteristic_discoveries == 0) finish_discovery(peripheral, BleResult<void>{});
}

void CentralState::did_discover_characteristics(const PeripheralId& peripheral, ObjectHandle service,
                                                MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  if (!link.discovery.running || link.discovery.characteristic_discoveries == 0) return;
  if (error) {
    if (!link.discovery.failure) link.discovery.failure = failure_from_error(*error);
  } else {
    for (const CharacteristicInfo& characteristic : port_.characteristics(peripheral, service)) {
      link.gatt.add_characteristic(service, characteristic);
    }
  }
  if (--link.discovery.characteristic_discoveries > 0) return;
  if (link.discovery.failure) {
    finish_discovery(peripheral, Unexpected<BleFailure>{*link.discovery.failure});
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
  auto waiters = std::move(link.discovery.waiters);
  link.discovery.waiters.clear();
  for (auto& reply : waiters) reply(result);
  if (result) reenable_subscriptions(peripheral);
  auto waiting = std::move(link.discovery.calls_after);
  link.discovery.calls_after.clear();
  for (auto& call : waiting) call();
}

void CentralState::did_modify_services(const PeripheralId& peripheral, std::vector<ObjectHandle> invalidated) {
  PeripheralRecord& link = record(peripheral);
  const std::vector<ObjectHandle> gone = link.gatt.remove_services(invalidated);
  link.calls.fail_on(gone, MISSING);
  link.subscriptions.objects_gone(gone);
  if (!link.connected) return;
  // The list holds only the changed services this process had discovered: a service added (or
  // one changed before its discovery) leaves it empty, and is found only by discovering again,
  // as are the successors of the invalidated ones. A discovery under way may already have
  // missed them.
  if (link.discovery.running) {
    link.discovery.again = true;
  } else if (link.discovery.done_once) {
    start_discovery(peripheral);
  }
}

void CentralState::reenable_subscriptions(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  const auto successors = link.subscriptions.claim_successors(
      [&](const SubscriptionBook::Key& key) { return link.gatt.find(key.first, key.second, std::nullopt); });
  for (const ObjectHandle successor : successors) {
    // Nobody waits for this change but the book, which the answer updates.
    link.calls.add_notification_change(successor, Reply<void>{});
    port_.set_notify_value(peripheral, successor, true);
  }
}

void CentralState::read(const PeripheralId& peripheral, const CharInfo& info, Reply<Bytes> done) {
  auto fail = [done](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
  with_characteristic(
      peripheral, info,
      [this, peripheral, done](PeripheralRecord& link, ObjectHandle characteristic) {
        link.calls.add_read(characteristic, done);
        port_.read_value(peripheral, characteristic);
      },
      fail);
}

void CentralState::did_update_value(const PeripheralId& peripheral, ObjectHandle characteristic, Bytes value,
                                    MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  // One delegate method carries both: a read in flight on this very characteristic takes the
  // update; an update of another characteristic never answers it.
  if (auto reply = link.calls.take_read(characteristic)) {
    if (error) {
      (*reply)(Unexpected<BleFailure>{failure_from_error(*error)});
    } else {
      (*reply)(std::move(value));
    }
    return;
  }
  if (error || !link.channel) return;
  const auto identity = link.gatt.identity(characteristic);
  if (!identity) return;
  if (!link.subscriptions.delivers({identity->service, identity->uuid}, characteristic)) return;
  link.channel->push(CharNotification{identity->uuid, std::move(value)});
}

void CentralState::write(const PeripheralId& peripheral, const CharInfo& info, Bytes value, WriteMode mode,
                         Reply<void> done) {
  auto fail = [done](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
  with_characteristic(
      peripheral, info,
      [this, peripheral, info, value = std::move(value), mode, done, fail](PeripheralRecord& link,
                                                                           ObjectHandle characteristic) {
        if (sent_as_command(mode, info.properties)) {
          // CoreBluetooth drops a write without response longer than one packet without a word.
          const std::size_t longest = port_.maximum_write_value_length(peripheral, WriteType::WithoutResponse);
          if (value.size() > longest) {
            fail(BleFailure{
                BleFailureKind::Unsupported,
                "a write without response carries at most " + std::to_string(longest) + " bytes on this link",
                {}});
            return;
          }
          link.calls.add_command(CallsInFlight::Command{characteristic, value, done});
          send_commands(peripheral);
          return;
        }
        link.calls.add_write(characteristic, done);
        port_.write_value(peripheral, characteristic, value, WriteType::WithResponse);
      },
      fail);
}

void CentralState::send_commands(const PeripheralId& peripheral) {
  // Each waits, in order, until canSendWriteWithoutResponse says yes.
  record(peripheral)
      .calls.send_commands([&] { return port_.can_send_write_without_response(peripheral); },
                           [&](const CallsInFlight::Command& command) {
                             port_.write_value(peripheral, command.characteristic, command.value,
                                               WriteType::WithoutResponse);
                           });
}

void CentralState::is_ready_to_send_write_without_response(const PeripheralId& peripheral) {
  send_commands(peripheral);
}

void CentralState::did_write_value(const PeripheralId& peripheral, ObjectHandle characteristic, MaybeError error) {
  auto reply = record(peripheral).calls.take_write(characteristic);
  if (!reply) return;
  if (error) {
    (*reply)(Unexpected<BleFailure>{failure_from_error(*error)});
  } else {
    (*reply)(BleResult<void>{});
  }
}

void CentralState::subscribe(const PeripheralId& peripheral, const CharInfo& info, Reply<void> done) {
  auto fail = [done](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
  with_characteristic(
      peripheral, info,
      [this, peripheral, info, done](PeripheralRecord& link, ObjectHandle characteristic) {
        if (link.subscriptions.confirmed({info.service_uuid, info.uuid}, characteristic)) {
          done(BleResult<void>{});
          return;
        }
        link.calls.add_notification_change(characteristic, done);
        port_.set_notify_value(peripheral, characteristic, true);
      },
      fail);
}

void CentralState::did_update_notification_state(const PeripheralId& peripheral, ObjectHandle characteristic,
                                                 bool notifying, MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  // Nothing asked for it: not this central's change.
  auto reply = link.calls.take_notification_change(characteristic);
  if (!reply) return;
  BleResult<void> result;
  if (error) {
    result = Unexpected<BleFailure>{failure_from_error(*error)};
  } else if (!notifying) {
    result = ble_failure(BleFailureKind::RuntimeFailure, "the peripheral left notifications off");
  }
  if (const auto identity = link.gatt.identity(characteristic)) {
    link.subscriptions.answered({identity->service, identity->uuid}, characteristic, result.has_value(), notifying);
  }
  if (*reply) (*reply)(std::move(result));
}

}  // namespace quorvin::corebluetooth
