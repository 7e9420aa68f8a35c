#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "central/ble_failure.h"
#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/queue_work.h"

namespace quorvin::corebluetooth {

// The calls of this central on one peripheral that wait for CoreBluetooth: requests whose
// delegate method has not come yet, taken in order per characteristic as CoreBluetooth answers
// them, and writes without response waiting for the flow control. Each call is named, so that
// one whose limit passed can be taken out and the answer that may still come pairs with the
// next. When a characteristic or the connection goes, its calls fail with the reason given;
// none is left waiting. Queue only.
class CallsInFlight {
 public:
  struct Command {
    ObjectHandle characteristic = 0;
    Bytes value;
    Reply<void> done;
    CallId id = 0;
  };

  void add_read(ObjectHandle characteristic, CallId id, Reply<Bytes> done);
  void add_write(ObjectHandle characteristic, CallId id, Reply<void> done);
  // The oldest call of its kind waiting on the characteristic, if any.
  std::optional<Reply<Bytes>> take_read(ObjectHandle characteristic);
  std::optional<Reply<void>> take_write(ObjectHandle characteristic);

  // A change of notification state: one in flight per characteristic, because its delegate
  // method does not say which request it answers and CoreBluetooth need not answer a second
  // request made while the first is under way (btleplug keeps one too). A call joins the change
  // under way, or starts one named by its own id: true when it starts one, which the caller then
  // sends. An empty reply stands for a change the central asked for itself.
  bool join_notification_change(ObjectHandle characteristic, CallId id, Reply<void> done);
  // The change under way on the characteristic, with everyone waiting for it, if any.
  std::optional<std::vector<Reply<void>>> take_notification_change(ObjectHandle characteristic);
  // The change `change` got no answer in time: its callers fail with `why`, and the next call
  // asks again.
  void expire_notification_change(ObjectHandle characteristic, CallId change, const BleFailure& why);

  void add_command(Command command);
  bool commands_waiting() const { return !commands_.empty(); }
  // Hands the waiting commands to `send` in order for as long as `can_send` allows (a write
  // without response given while CoreBluetooth cannot take one is lost without a word), and
  // completes each once handed over.
  void send_commands(const std::function<bool()>& can_send, const std::function<void(const Command&)>& send);
  // The command waited too long for the flow control: it fails with `why`, unsent.
  void fail_command(CallId id, const BleFailure& why);

  // The call ran out of time and has been answered: it is taken out unanswered.
  void withdraw(CallId id);
  // These characteristics are gone (Service Changed): their calls fail with `why`.
  void fail_on(const std::vector<ObjectHandle>& characteristics, const BleFailure& why);
  // The connection is gone: every call fails with `why`.
  void fail_all(const BleFailure& why);

 private:
  template <class T>
  using Waiting = std::deque<std::pair<CallId, Reply<T>>>;
  struct Change {
    CallId id = 0;
    Waiting<void> waiters;
  };

  std::map<ObjectHandle, Waiting<Bytes>> reads_;
  std::map<ObjectHandle, Waiting<void>> writes_;
  std::map<ObjectHandle, Change> notification_changes_;
  std::deque<Command> commands_;
};

}  // namespace quorvin::corebluetooth
