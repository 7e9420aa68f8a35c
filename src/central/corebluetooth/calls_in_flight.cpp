#include "central/corebluetooth/calls_in_flight.h"

#include <algorithm>

namespace quorvin::corebluetooth {
namespace {

template <class T>
std::optional<Reply<T>> take_first(std::map<ObjectHandle, std::deque<Reply<T>>>& pending, ObjectHandle characteristic) {
  const auto found = pending.find(characteristic);
  if (found == pending.end() || found->second.empty()) return std::nullopt;
  Reply<T> reply = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) pending.erase(found);
  return reply;
}

template <class T>
void fail(std::deque<Reply<T>> waiters, const BleFailure& why) {
  for (auto& reply : waiters) {
    if (reply) reply(Unexpected<BleFailure>{why});
  }
}

template <class T>
void fail_waiting_on(std::map<ObjectHandle, std::deque<Reply<T>>>& pending, ObjectHandle characteristic,
                     const BleFailure& why) {
  auto node = pending.extract(characteristic);
  if (!node.empty()) fail(std::move(node.mapped()), why);
}

template <class T>
void fail_every(std::map<ObjectHandle, std::deque<Reply<T>>>& pending, const BleFailure& why) {
  auto failing = std::move(pending);
  pending.clear();
  for (auto& [characteristic, waiters] : failing) fail(std::move(waiters), why);
}

}  // namespace

void CallsInFlight::add_read(ObjectHandle characteristic, Reply<Bytes> done) {
  reads_[characteristic].push_back(std::move(done));
}

void CallsInFlight::add_write(ObjectHandle characteristic, Reply<void> done) {
  writes_[characteristic].push_back(std::move(done));
}

void CallsInFlight::add_notification_change(ObjectHandle characteristic, Reply<void> done) {
  notification_changes_[characteristic].push_back(std::move(done));
}

std::optional<Reply<Bytes>> CallsInFlight::take_read(ObjectHandle characteristic) {
  return take_first(reads_, characteristic);
}

std::optional<Reply<void>> CallsInFlight::take_write(ObjectHandle characteristic) {
  return take_first(writes_, characteristic);
}

std::optional<Reply<void>> CallsInFlight::take_notification_change(ObjectHandle characteristic) {
  return take_first(notification_changes_, characteristic);
}

void CallsInFlight::add_command(Command command) { commands_.push_back(std::move(command)); }

void CallsInFlight::send_commands(const std::function<bool()>& can_send,
                                  const std::function<void(const Command&)>& send) {
  while (!commands_.empty() && can_send()) {
    Command command = std::move(commands_.front());
    commands_.pop_front();
    send(command);
    command.done(BleResult<void>{});
  }
}

void CallsInFlight::fail_on(const std::vector<ObjectHandle>& characteristics, const BleFailure& why) {
  for (const ObjectHandle characteristic : characteristics) {
    fail_waiting_on(reads_, characteristic, why);
    fail_waiting_on(writes_, characteristic, why);
    fail_waiting_on(notification_changes_, characteristic, why);
  }
  std::deque<Command> kept;
  std::deque<Command> failing;
  for (auto& command : commands_) {
    const bool gone =
        std::find(characteristics.begin(), characteristics.end(), command.characteristic) != characteristics.end();
    (gone ? failing : kept).push_back(std::move(command));
  }
  commands_ = std::move(kept);
  for (auto& command : failing) command.done(Unexpected<BleFailure>{why});
}

void CallsInFlight::fail_all(const BleFailure& why) {
  fail_every(reads_, why);
  fail_every(writes_, why);
  fail_every(notification_changes_, why);
  // Writes still waiting for the flow control are refused, never dropped unsaid.
  auto commands = std::move(commands_);
  commands_.clear();
  for (auto& command : commands) command.done(Unexpected<BleFailure>{why});
}

}  // namespace quorvin::corebluetooth
