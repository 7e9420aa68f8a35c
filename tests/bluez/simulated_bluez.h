#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::testing_support {

// simulated_bluez.py run as a child process: a private dbus-daemon with dbusmock's BlueZ on
// it, driven one JSON command per line. The child and everything it started run in a process
// group of their own, which is killed when this object goes, whatever the test did.
class SimulatedBluez {
 public:
  SimulatedBluez();  // throws std::runtime_error when the simulation does not come up
  ~SimulatedBluez();

  SimulatedBluez(const SimulatedBluez&) = delete;
  SimulatedBluez& operator=(const SimulatedBluez&) = delete;

  // The private bus, for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Sends one command (a JSON object) and returns the text after "ok "; throws
  // std::runtime_error with the simulation's reason on "error ..." or when no answer comes.
  std::string command(const std::string& json);

  // The commands, typed. Paths are BlueZ object paths.
  std::string add_adapter(const std::string& name, bool powered = true);
  struct Device {
    std::string adapter = "hci0";
    std::string address;
    std::optional<std::string> name = std::nullopt;
    std::optional<int> rssi = std::nullopt;
    std::vector<std::string> uuids = {};
    std::string connect = "resolves";  // "resolves", "connect_only" or "error:<name>:<message>"
    bool connected = false;
  };
  std::string add_device(const Device& device);
  std::string add_service(const std::string& device, const std::string& name, const std::string& uuid);
  // `read_echo`: when a ReadValue announces its value as a change of Value, as BlueZ does:
  // "after" its reply, "before" it, or "never".
  std::string add_characteristic(const std::string& service, const std::string& name, const std::string& uuid,
                                 const std::vector<std::string>& flags, const std::string& value_hex = "",
                                 const std::string& read_echo = "after");
  void notify(const std::string& characteristic, const std::string& value_hex);
  void set_bool(const std::string& path, const std::string& interface, const std::string& name, bool value);
  void remove_device(const std::string& adapter, const std::string& device);
  void fail(const std::string& path, const std::string& interface, const std::string& method,
            const std::string& in_signature, const std::string& out_signature, const std::string& error_name,
            const std::string& message);
  void hang(const std::string& path, const std::string& interface, const std::string& method,
            const std::string& in_signature, const std::string& out_signature);
  int call_count(const std::string& path, const std::string& method);
  std::string calls(const std::string& path, const std::string& method);  // JSON list of argument lists
  std::string writes(const std::string& characteristic);                   // "<hex>:<type>,..."
  void wait_call(const std::string& method, int count = 1);
  void kill_bluez();
  void kill_bus();

 private:
  std::string read_line(std::chrono::milliseconds timeout);
  void stop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::string address_;
};

// A JSON string literal for `text`.
std::string json_quote(const std::string& text);

}  // namespace quorvin::testing_support
