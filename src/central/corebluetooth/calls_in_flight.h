#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "central/ble_failure.h"
#include "central/corebluetooth/corebluetooth_port.h"
#include "central/corebluetooth/queue_work.h"

namespace quorvin::corebluetooth {

// The calls of this central on one peripheral that wait for CoreBluetooth: requests whose
// delegate method has not come yet, taken in order per characteristic as CoreBluetooth answers
// them, and writes without response waiting for the flow control. When a characteristic or the
// connection goes, its calls fail with the reason given; none is left waiting. Queue only.
class CallsInFlight {
 public:
  struct Command {
    ObjectHandle characteristic = 0;
    Bytes value;
    Reply<void> done;
  };

  void add_read(ObjectHandle characteristic, Reply<Bytes> done);
  void add_write(ObjectHandle characteristic, Reply<void> done);
  // A change of notification state; an empty reply for one the central asked for itself, so
  // that the answers still pair with the requests.
  void add_notification_change(ObjectHandle characteristic, Reply<void> done);
  // The oldest call of its kind waiting on the characteristic, if any.
  std::optional<Reply<Bytes>> take_read(ObjectHandle characteristic);
  std::optional<Reply<void>> take_write(ObjectHandle characteristic);
  std::optional<Reply<void>> take_notification_change(ObjectHandle characteristic);

  void add_command(Command command);
  // Hands the waiting commands to `send` in order for as long as `can_send` allows (a write
  // without response given while CoreBluetooth cannot take one is lost without a word), and
  // completes each once handed over.
  void send_commands(const std::function<bool()>& can_send, const std::function<void(const Command&)>& send);

  // These characteristics are gone (Service Changed): their calls fail with `why`.
  void fail_on(const std::vector<ObjectHandle>& characteristics, const BleFailure& why);
  // The connection is gone: every call fails with `why`.
  void fail_all(const BleFailure& why);

 private:
  std::map<ObjectHandle, std::deque<Reply<Bytes>>> reads_;
  std::map<ObjectHandle, std::deque<Reply<void>>> writes_;
  std::map<ObjectHandle, std::deque<Reply<void>>> notification_changes_;
  std::deque<Command> commands_;
};

}  // namespace quorvin::corebluetooth
