#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "central/corebluetooth/corebluetooth_port.h"
#include "common/hex_text.h"

namespace quorvin::testing_support {

namespace cb = corebluetooth;

// An error as a delegate method line shows it: "nil", "CBError 7", "CBATTError 2".
inline std::string error_text(const cb::MaybeError& error) {
  if (!error) return "nil";
  return (error->domain == cb::CbError::Domain::Core ? "CBError " : "CBATTError ") + std::to_string(error->code);
}

// Every delegate method as one line, in arrival order, and whether one arrived inside a command.
class RecordingDelegate final : public cb::CoreBluetoothDelegate {
 public:
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  bool in_command = false;  // queue only
  bool delivered_in_command = false;

  void did_update_state(cb::ManagerState state, cb::Authorization authorization) override {
    add("state " + std::to_string(static_cast<int>(state)) + " " + std::to_string(static_cast<int>(authorization)));
  }
  void did_discover(const cb::PeripheralId&, std::optional<std::string> name, cb::Advertisement advertisement,
                    int rssi) override {
    add("discover " + name.value_or("-") + " " + advertisement.local_name.value_or("-") + " " + std::to_string(rssi));
  }
  void did_connect(const cb::PeripheralId&) override { add("connect"); }
  void did_fail_to_connect(const cb::PeripheralId&, cb::MaybeError error) override {
    add("fail_to_connect " + error_text(error));
  }
  void did_disconnect(const cb::PeripheralId&, cb::MaybeError error) override {
    add("disconnect " + error_text(error));
  }
  void did_discover_services(const cb::PeripheralId&, cb::MaybeError error) override {
    add("services " + error_text(error));
  }
  void did_discover_characteristics(const cb::PeripheralId&, cb::ObjectHandle, cb::MaybeError error) override {
    add("characteristics " + error_text(error));
  }
  void did_update_value(const cb::PeripheralId&, cb::ObjectHandle characteristic, std::vector<std::uint8_t> value,
                        cb::MaybeError error) override {
    add("value " + std::to_string(characteristic) + " " + hex_text(value) + " " + error_text(error));
  }
  void did_write_value(const cb::PeripheralId&, cb::ObjectHandle, cb::MaybeError error) override {
    add("written " + error_text(error));
  }
  void did_update_notification_state(const cb::PeripheralId&, cb::ObjectHandle, bool notifying,
                                     cb::MaybeError error) override {
    add(std::string("notifying ") + (notifying ? "on " : "off ") + error_text(error));
  }
  void is_ready_to_send_write_without_response(const cb::PeripheralId&) override { add("ready"); }
  void did_modify_services(const cb::PeripheralId&, std::vector<cb::ObjectHandle> invalidated) override {
    add("modified " + std::to_string(invalidated.size()));
  }

 private:
  void add(std::string event) {
    if (in_command) delivered_in_command = true;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace quorvin::testing_support
