#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::testing_support {

// simulated_bluez.py run as a child process: a private dbus-daemon with a simulated bluetoothd
// on it (dbusmock with bluetoothd_template.py), driven one JSON command per line. The child and everything it started
// run in a process group of their own, which is killed when this object goes, whatever the test did.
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
    std::string connect = "resolves";       // "resolves", "connect_only" or "error:<name>:<message>"
    bool connected = false;                 // linked already (another application brought the link up)
    bool paired = false;                    // bonded: loaded from storage, never expires
    std::optional<int> mtu = std::nullopt;  // ATT MTU of the link (517 when not given)
  };
  // A device BlueZ already holds when the test begins (bonded, or heard by someone before).
  std::string add_device(const Device& device);
  std::string add_service(const std::string& device, const std::string& name, const std::string& uuid);
  // Services and characteristics are the phone's; BlueZ exports them at the first connection
  // and keeps them. `read_echo`: when a ReadValue announces its value as a change of Value:
  // "before" its reply (what bluetoothd does), "after" it, or "never".
  std::string add_characteristic(const std::string& service, const std::string& name, const std::string& uuid,
                                 const std::vector<std::string>& flags, const std::string& value_hex = "",
                                 const std::string& read_echo = "before");
  // The phone notifies. Returns what BlueZ did with it: "socket" (acquired), "signal xN" (one
  // Value signal per StartNotify session) or "dropped: <why>" (no link, nobody subscribed).
  std::string notify(const std::string& characteristic, const std::string& value_hex);
  void set_phone_value(const std::string& characteristic, const std::string& value_hex);  // what reads return
  // The phone takes the next read's answer, notifies `value_hex`, then answers: the
  // notification reaches BlueZ ahead of the read's reply.
  void notify_during_next_read(const std::string& characteristic, const std::string& value_hex);
  // From now on the phone answers `operation` ("read", "write", "notify") with this ATT error
  // (0 accepts again); BlueZ turns it into its own D-Bus error.
  void refuse(const std::string& characteristic, const std::string& operation, int att_code);

  // The radio. An advertisement is heard only while a discovery runs; interval_ms > 0 keeps
  // the phone advertising until stop_advertising.
  struct Advertisement {
    std::string adapter = "hci0";
    std::string address;
    std::optional<std::string> name = std::nullopt;
    std::optional<int> rssi = std::nullopt;
    std::vector<std::string> uuids = {};
    int interval_ms = 0;
  };
  std::string advertise(const Advertisement& advertisement);  // "heard" or "unheard"
  void stop_advertising(const std::string& address);
  void drop_link(const std::string& device);  // the phone walks away
  // How the phone answers the next connections: "resolves", "connect_only", "waits" (each
  // attempt stays under way until finish_connect, as a phone out of range) or
  // "error:<name>:<message>".
  void set_connect_mode(const std::string& device, const std::string& mode);
  bool connect_under_way(const std::string& device);
  // The attempt under way ends: "" brings the link up, "error:<name>:<message>" fails it.
  void finish_connect(const std::string& device, const std::string& outcome = "");
  void power_off(const std::string& adapter = "hci0");
  void power_on(const std::string& adapter = "hci0");
  std::string service_changed(const std::string& device);  // JSON object: old path -> new path
  std::string expire(const std::string& device);           // "removed", or "kept" (bonded, connected)
  void set_temporary_timeout(double seconds);              // bluetoothd's TemporaryTimeout (30 s)

  // What BlueZ holds. sessions: {"acquired":owner|"","notify":[{"owner","registered"}],"notifying":bool}.
  std::string sessions(const std::string& characteristic);
  std::string discovery_sessions(const std::string& adapter = "hci0");  // JSON list of owners
  void wait_discovery_stopped(const std::string& adapter = "hci0");
  std::string last_write(const std::string& characteristic);  // "<hex>:<request|command|reliable>" or ""

  // Another application on the bus (the simulation's own connection).
  std::string client_name();
  void client_connect(const std::string& device);
  std::string client_read(const std::string& characteristic);  // hex
  void client_start_notify(const std::string& characteristic);
  void client_stop_notify(const std::string& characteristic);
  int client_acquire_notify(const std::string& characteristic);  // the MTU; the socket is kept
  // The next datagram on that socket, hex; "" once BlueZ closed it (or for an empty notification).
  std::string client_receive(const std::string& characteristic);
  void client_release(const std::string& characteristic);
  void set_bool(const std::string& path, const std::string& interface, const std::string& name, bool value);
  void remove_device(const std::string& adapter, const std::string& device);
  void fail(const std::string& path, const std::string& interface, const std::string& method,
            const std::string& in_signature, const std::string& out_signature, const std::string& error_name,
            const std::string& message);
  // The next `count` calls answer the error and change nothing; later calls behave as before.
  void fail_next(const std::string& path, const std::string& interface, const std::string& method,
                 const std::string& error_name, const std::string& message, int count = 1);
  // The link drops while the next call of `method` on `path` is with BlueZ: the Connected
  // change goes out before the call's reply.
  void drop_link_during_next(const std::string& path, const std::string& interface, const std::string& method);
  void hang(const std::string& path, const std::string& interface, const std::string& method,
            const std::string& in_signature, const std::string& out_signature);
  int call_count(const std::string& path, const std::string& method);
  std::string calls(const std::string& path, const std::string& method);  // JSON list of argument lists
  std::string writes(const std::string& characteristic);                  // "<hex>:<type>,..."
  void wait_call(const std::string& method, int count = 1);
  void kill_bluez();
  void start_bluez();  // bluetoothd comes back, empty, after kill_bluez
  void kill_bus();

  // Pairing. The phone keeps `characteristic` behind a link encrypted with `key`
  // ("unauthenticated", "authenticated", or "" for none): its first access pairs.
  void require_security(const std::string& characteristic, const std::string& key);
  void set_phone_user(const std::string& device, const std::string& answer);  // accept, refuse, ignore
  void phone_forgets_bond(const std::string& device);
  void set_pairing_step(double seconds);  // the kernel's limit on a step of a pairing (30 s)
  // How long after a Connect that failed on a forgotten bond the kernel reports the link that
  // came up and went (0: before bluetoothd answers another call).
  void set_link_report_delay(double seconds);
  // JSON: {"agents":[{"owner","path","capability"}...], "default_requests":[...], "questions":[...]}
  std::string agents();
  // bluetoothd asks its head agent `method` about `device`: "accepted" or the error name.
  std::string ask_agent(const std::string& device, const std::string& method);

 private:
  std::string read_line(std::chrono::milliseconds timeout);
  std::string on_path(const std::string& op, const std::string& key, const std::string& path);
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
