// The central's GATT work: discovery, reads, writes, subscriptions and what the phone sends.
#include <algorithm>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/central_state.h"

namespace quorvin::corebluetooth {
namespace {

const BleFailure NOT_CONNECTED{BleFailureKind::PeripheralNotConnected, {}, {}};
const BleFailure MISSING{BleFailureKind::CharacteristicMissing, {}, {}};

template <class T>
std::optional<Reply<T>> take_first(std::map<ObjectHandle, std::deque<Reply<T>>>& pending, ObjectHandle characteristic) {
  const auto found = pending.find(characteristic);
  if (found == pending.end() || found->second.empty()) return std::nullopt;
  Reply<T> reply = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) pending.erase(found);
  return reply;
}

}  // namespace

void CentralState::with_gatt(const PeripheralId& peripheral, std::function<void()> call,
                             std::function<void(BleFailure)> fail) {
  PeripheralRecord& link = record(peripheral);
  // The framework ignores GATT commands without this process's connection.
  if (!link.connected) {
    fail(NOT_CONNECTED);
    return;
  }
  if (link.discovering) {
    link.after_discovery.push_back(
        [this, peripheral, call = std::move(call), fail = std::move(fail)] { with_gatt(peripheral, call, fail); });
    return;
  }
  call();
}

std::optional<ObjectHandle> CentralState::object_of(PeripheralRecord& link, const PeripheralId& peripheral,
                                                    const CharInfo& info) const {
  const auto preferred = handle_of(peripheral, info.locator);
  // A descriptor of another peripheral names nothing here.
  if (!preferred) return std::nullopt;
  return link.gatt.find(info.service_uuid, info.uuid, preferred);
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
    link.discovery_waiters.push_back(answer);
    if (!link.discovering) start_discovery(peripheral);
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
  link.discovering = true;
  link.discover_again = false;
  link.discovery_failure.reset();
  // Every service: the interface lists the characteristics of all of them.
  port_.discover_services(peripheral, {});
}

void CentralState::did_discover_services(const PeripheralId& peripheral, MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  if (!link.discovering) return;
  if (error) {
    finish_discovery(peripheral, Unexpected<BleFailure>{failure_from_error(*error)});
    return;
  }
  for (const ServiceInfo& service : port_.services(peripheral)) {
    // Services kept through Service Changed keep their characteristics.
    if (link.gatt.has_service(service.handle)) continue;
    link.gatt.add_service(service);
    ++link.characteristic_discoveries;
    port_.discover_characteristics(peripheral, service.handle, {});
  }
  if (link.characteristic_discoveries == 0) finish_discovery(peripheral, BleResult<void>{});
}

void CentralState::did_discover_characteristics(const PeripheralId& peripheral, ObjectHandle service,
                                                MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  if (!link.discovering || link.characteristic_discoveries == 0) return;
  if (error) {
    if (!link.discovery_failure) link.discovery_failure = failure_from_error(*error);
  } else {
    for (const CharacteristicInfo& characteristic : port_.characteristics(peripheral, service)) {
      link.gatt.add_characteristic(service, characteristic);
    }
  }
  if (--link.characteristic_discoveries > 0) return;
  if (link.discovery_failure) {
    finish_discovery(peripheral, Unexpected<BleFailure>{*link.discovery_failure});
  } else {
    finish_discovery(peripheral, BleResult<void>{});
  }
}

void CentralState::finish_discovery(const PeripheralId& peripheral, BleResult<void> result) {
  PeripheralRecord& link = record(peripheral);
  if (result && link.discover_again) {
    // The services changed meanwhile: what was found may already be gone.
    start_discovery(peripheral);
    return;
  }
  link.discovering = false;
  if (result) link.discovered_once = true;
  auto waiters = std::move(link.discovery_waiters);
  link.discovery_waiters.clear();
  for (auto& reply : waiters) reply(result);
  if (result) reenable_subscriptions(peripheral);
  auto waiting = std::move(link.after_discovery);
  link.after_discovery.clear();
  for (auto& call : waiting) call();
}

void CentralState::did_modify_services(const PeripheralId& peripheral, std::vector<ObjectHandle> invalidated) {
  PeripheralRecord& link = record(peripheral);
  const std::vector<ObjectHandle> gone = link.gatt.remove_services(invalidated);
  fail_calls_on(link, gone, MISSING);
  for (auto& [key, subscription] : link.subscriptions) {
    if (subscription.object && std::find(gone.begin(), gone.end(), *subscription.object) != gone.end()) {
      subscription = {};
    }
  }
  if (!link.connected) return;
  // The list holds only the changed services this process had discovered: a service added (or
  // one changed before its discovery) leaves it empty, and is found only by discovering again,
  // as are the successors of the invalidated ones. A discovery under way may already have
  // missed them.
  if (link.discovering) {
    link.discover_again = true;
  } else if (link.discovered_once) {
    start_discovery(peripheral);
  }
}

void CentralState::reenable_subscriptions(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  for (auto& [key, subscription] : link.subscriptions) {
    if (subscription.object) continue;
    const auto found = link.gatt.find(key.first, key.second, std::nullopt);
    if (!found) continue;
    // Claimed now; the notification state event confirms it or gives it up.
    subscription = {*found, false};
    link.notify_changes[*found].push_back(Reply<void>{});
    port_.set_notify_value(peripheral, *found, true);
  }
}

void CentralState::read(const PeripheralId& peripheral, const CharInfo& info, Reply<Bytes> done) {
  auto fail = [done](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
  with_gatt(
      peripheral,
      [this, peripheral, info, done, fail] {
        PeripheralRecord& link = record(peripheral);
        const auto characteristic = object_of(link, peripheral, info);
        if (!characteristic) {
          fail(MISSING);
          return;
        }
        link.reads[*characteristic].push_back(done);
        port_.read_value(peripheral, *characteristic);
      },
      fail);
}

void CentralState::did_update_value(const PeripheralId& peripheral, ObjectHandle characteristic, Bytes value,
                                    MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  // One delegate method carries both: a read in flight on this very characteristic takes the
  // update; an update of another characteristic never answers it.
  if (auto reply = take_first(link.reads, characteristic)) {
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
  const auto subscribed = link.subscriptions.find({identity->service, identity->uuid});
  if (subscribed == link.subscriptions.end() || subscribed->second.object != characteristic) return;
  link.channel->push(CharNotification{identity->uuid, std::move(value)});
}

void CentralState::write(const PeripheralId& peripheral, const CharInfo& info, Bytes value, WriteMode mode,
                         Reply<void> done) {
  auto fail = [done](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
  with_gatt(
      peripheral,
      [this, peripheral, info, value = std::move(value), mode, done, fail] {
        PeripheralRecord& link = record(peripheral);
        const auto characteristic = object_of(link, peripheral, info);
        if (!characteristic) {
          fail(MISSING);
          return;
        }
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
          link.commands.push_back(PeripheralRecord::Command{*characteristic, value, done});
          send_commands(peripheral);
          return;
        }
        link.writes[*characteristic].push_back(done);
        port_.write_value(peripheral, *characteristic, value, WriteType::WithResponse);
      },
      fail);
}

void CentralState::send_commands(const PeripheralId& peripheral) {
  PeripheralRecord& link = record(peripheral);
  // A write without response given while the framework cannot take one is lost without a
  // word; so each waits, in order, until canSendWriteWithoutResponse says yes again.
  while (!link.commands.empty() && port_.can_send_write_without_response(peripheral)) {
    PeripheralRecord::Command command = std::move(link.commands.front());
    link.commands.pop_front();
    port_.write_value(peripheral, command.characteristic, command.value, WriteType::WithoutResponse);
    command.done(BleResult<void>{});
  }
}

void CentralState::is_ready_to_send_write_without_response(const PeripheralId& peripheral) {
  send_commands(peripheral);
}

void CentralState::did_write_value(const PeripheralId& peripheral, ObjectHandle characteristic, MaybeError error) {
  auto reply = take_first(record(peripheral).writes, characteristic);
  if (!reply) return;
  if (error) {
    (*reply)(Unexpected<BleFailure>{failure_from_error(*error)});
  } else {
    (*reply)(BleResult<void>{});
  }
}

void CentralState::subscribe(const PeripheralId& peripheral, const CharInfo& info, Reply<void> done) {
  auto fail = [done](BleFailure why) { done(Unexpected<BleFailure>{std::move(why)}); };
  with_gatt(
      peripheral,
      [this, peripheral, info, done, fail] {
        PeripheralRecord& link = record(peripheral);
        const auto characteristic = object_of(link, peripheral, info);
        if (!characteristic) {
          fail(MISSING);
          return;
        }
        // Only a subscription the phone confirmed on this very object is kept as it is; one
        // still being turned back on, or refused, is asked for again.
        const auto existing = link.subscriptions.find({info.service_uuid, info.uuid});
        if (existing != link.subscriptions.end() && existing->second.object == characteristic &&
            existing->second.enabled) {
          done(BleResult<void>{});
          return;
        }
        link.notify_changes[*characteristic].push_back(done);
        port_.set_notify_value(peripheral, *characteristic, true);
      },
      fail);
}

void CentralState::did_update_notification_state(const PeripheralId& peripheral, ObjectHandle characteristic,
                                                 bool notifying, MaybeError error) {
  PeripheralRecord& link = record(peripheral);
  // Nothing asked for it: not this central's change.
  auto reply = take_first(link.notify_changes, characteristic);
  if (!reply) return;
  BleResult<void> result;
  if (error) {
    result = Unexpected<BleFailure>{failure_from_error(*error)};
  } else if (!notifying) {
    result = ble_failure(BleFailureKind::RuntimeFailure, "the peripheral left notifications off");
  }
  if (const auto identity = link.gatt.identity(characteristic)) {
    const std::pair key{identity->service, identity->uuid};
    const auto subscription = link.subscriptions.find(key);
    if (result) {
      link.subscriptions[key] = {characteristic, true};
    } else if (subscription != link.subscriptions.end() && subscription->second.object == characteristic &&
               !notifying) {
      // Refused where it was on or being turned back on: it waits for a later subscribe or the
      // next discovery, and no value of it is pushed meanwhile.
      subscription->second = {};
    }
  }
  if (*reply) (*reply)(std::move(result));
}

}  // namespace quorvin::corebluetooth
