#include "central/corebluetooth/calls_in_flight.h"

#include <algorithm>

namespace quorvin::corebluetooth {
namespace {

template <class T>
using Waiting = std::deque<std::pair<CallId, Reply<T>>>;

template <class T>
std::optional<Reply<T>> take_first(std::map<ObjectHandle, Waiting<T>>& pending, ObjectHandle characteristic) {
  const auto found = pending.find(characteristic);
  if (found == pending.end() || found->second.empty()) return std::nullopt;
  Reply<T> reply = std::move(found->second.front().second);
  found->second.pop_front();
  if (found->second.empty()) pending.erase(found);
  return reply;
}

template <class T>
void fail(Waiting<T> waiters, const BleFailure& why) {
  for (auto& [id, reply] : waiters) {
    if (reply) reply(Unexpected<BleFailure>{why});
  }
}

template <class T>
void fail_waiting_on(std::map<ObjectHandle, Waiting<T>>& pending, ObjectHandle characteristic, const BleFailure& why) {
  auto node = pending.extract(characteristic);
  if (!node.empty()) fail(std::move(node.mapped()), why);
}

template <class T>
void fail_every(std::map<ObjectHandle, Waiting<T>>& pending, const BleFailure& why) {
  auto failing = std::move(pending);
  pending.clear();
  for (auto& [characteristic, waiters] : failing) fail(std::move(waiters), why);
}

template <class T>
void erase_call(std::map<ObjectHandle, Waiting<T>>& pending, CallId id) {
  for (auto entry = pending.begin(); entry != pending.end();) {
    std::erase_if(entry->second, [id](const auto& waiter) { return waiter.first == id; });
    entry = entry->second.empty() ? pending.erase(entry) : std::next(entry);
  }
}

}  // namespace

void CallsInFlight::add_read(ObjectHandle characteristic, CallId id, Reply<Bytes> done) {
  reads_[characteristic].emplace_back(id, std::move(done));
}

void CallsInFlight::add_write(ObjectHandle characteristic, CallId id, Reply<void> done) {
  writes_[characteristic].emplace_back(id, std::move(done));
}

std::optional<Reply<Bytes>> CallsInFlight::take_read(ObjectHandle characteristic) {
  return take_first(reads_, characteristic);
}

std::optional<Reply<void>> CallsInFlight::take_write(ObjectHandle characteristic) {
  return take_first(writes_, characteristic);
}

bool CallsInFlight::join_notification_change(ObjectHandle characteristic, CallId id, Reply<void> done) {
  const auto [change, started] = notification_changes_.try_emplace(characteristic);
  if (started) change->second.id = id;
  change->second.waiters.emplace_back(id, std::move(done));
  return started;
}

std::optional<std::vector<Reply<void>>> CallsInFlight::take_notification_change(ObjectHandle characteristic) {
  auto node = notification_changes_.extract(characteristic);
  if (node.empty()) return std::nullopt;
  std::vector<Reply<void>> waiters;
  for (auto& [id, reply] : node.mapped().waiters) waiters.push_back(std::move(reply));
  return waiters;
}

void CallsInFlight::expire_notification_change(ObjectHandle characteristic, CallId change, const BleFailure& why) {
  const auto found = notification_changes_.find(characteristic);
  if (found == notification_changes_.end() || found->second.id != change) return;
  auto waiters = std::move(found->second.waiters);
  notification_changes_.erase(found);
  fail(std::move(waiters), why);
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

void CallsInFlight::fail_command(CallId id, const BleFailure& why) {
  const auto found =
      std::find_if(commands_.begin(), commands_.end(), [id](const Command& command) { return command.id == id; });
  if (found == commands_.end()) return;
  Command command = std::move(*found);
  commands_.erase(found);
  command.done(Unexpected<BleFailure>{why});
}

void CallsInFlight::withdraw(CallId id) {
  erase_call(reads_, id);
  erase_call(writes_, id);
  // The change itself stays under way: its answer still tells the others waiting for it.
  for (auto& [characteristic, change] : notification_changes_) {
    std::erase_if(change.waiters, [id](const auto& waiter) { return waiter.first == id; });
  }
  std::erase_if(commands_, [id](const Command& command) { return command.id == id; });
}

void CallsInFlight::fail_on(const std::vector<ObjectHandle>& characteristics, const BleFailure& why) {
  for (const ObjectHandle characteristic : characteristics) {
    fail_waiting_on(reads_, characteristic, why);
    fail_waiting_on(writes_, characteristic, why);
    auto change = notification_changes_.extract(characteristic);
    if (!change.empty()) fail(std::move(change.mapped().waiters), why);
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
  auto changes = std::move(notification_changes_);
  notification_changes_.clear();
  for (auto& [characteristic, change] : changes) fail(std::move(change.waiters), why);
  // Writes still waiting for the flow control are refused, never dropped unsaid.
  auto commands = std::move(commands_);
  commands_.clear();
  for (auto& command : commands) command.done(Unexpected<BleFailure>{why});
}

}  // namespace quorvin::corebluetooth
