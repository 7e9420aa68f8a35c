#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "central/corebluetooth/corebluetooth_port.h"
#include "corebluetooth/serial_queue.h"

namespace quorvin::testing_support {

namespace cb = corebluetooth;

// CoreBluetooth as Apple documents it, in memory, behind the central's port: a manager with a
// state and an authorization, phones with GATT tables, the radio between them, and other
// applications that share links. The test drives the world through the members below (any
// thread but the queue's); the central drives it through the port, on the queue.
//
// Every delegate event is posted to the queue, never delivered inside the command that caused
// it, as the framework delivers to its delegate queue.
class SimulatedCoreBluetooth final : public cb::CoreBluetoothPort {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Characteristic {
    Uuid128 uuid;
    std::uint32_t properties = 0;  // CBCharacteristicProperties
    Bytes value;                   // what the phone answers a read with
  };
  struct Service {
    Uuid128 uuid;
    std::vector<Characteristic> characteristics;
  };
  struct Phone {
    std::string name;  // its GAP name, CBPeripheral.name once known
    std::vector<Service> services;
  };

  // A manager that reports `state` (with `authorization`) once started.
  explicit SimulatedCoreBluetooth(cb::ManagerState state = cb::ManagerState::PoweredOn,
                                  cb::Authorization authorization = cb::Authorization::AllowedAlways);
  ~SimulatedCoreBluetooth() override;

  // The world.
  cb::PeripheralId add_phone(Phone phone);
  void set_state(cb::ManagerState state, cb::Authorization authorization = cb::Authorization::AllowedAlways);
  // The phone advertises once. Returns "heard" or "unheard: <why>".
  std::string advertise(const cb::PeripheralId& phone, cb::Advertisement advertisement, int rssi);
  // The phone keeps advertising (until stopped): every scan that starts hears it at once.
  void start_advertising(const cb::PeripheralId& phone, cb::Advertisement advertisement, int rssi);
  void stop_advertising(const cb::PeripheralId& phone);
  // The phone notifies. Returns "delivered" or "dropped: <why>".
  std::string notify(const cb::PeripheralId& phone, const Uuid128& characteristic, Bytes value);
  // The phone receives the next read of `characteristic`, takes its answer, notifies `value`
  // (on `notifying`, the read characteristic when not given) and only then answers the read.
  void notify_during_next_read(const cb::PeripheralId& phone, const Uuid128& characteristic, Bytes value,
                               std::optional<Uuid128> notifying = std::nullopt);
  // From now on the phone answers `operation` ("read", "write", "notify") on the
  // characteristic with this error (nothing accepts again).
  void refuse(const cb::PeripheralId& phone, const Uuid128& characteristic, const std::string& operation,
              cb::MaybeError error);
  // Another application brings up (or gives up) its own link to the phone.
  void set_other_app_link(const cb::PeripheralId& phone, bool linked);
  // The link drops for everyone, with the reason this process's connection is told.
  void drop_link(const cb::PeripheralId& phone, cb::CbError reason);
  // Out of range, a connection attempt stays pending; back in range, it completes.
  void set_in_range(const cb::PeripheralId& phone, bool in_range);
  // The phone's app restarts: every service goes and comes back as new objects (Service Changed).
  void modify_services(const cb::PeripheralId& phone);
  // How many writes without response the stack holds before canSendWriteWithoutResponse turns
  // false, and whether it holds them (instead of sending them at its next turn).
  void set_write_without_response_capacity(const cb::PeripheralId& phone, int capacity);
  void hold_writes_without_response(const cb::PeripheralId& phone, bool hold);

  // Returns once every event the world and the central set off has been delivered.
  void settle() { queue_.drain(); }
  // How many tasks the central has posted to the queue so far, and a wait (of at most ten
  // seconds) until it has posted `count`: a call started on another thread has reached the
  // queue once its task is posted.
  std::uint64_t posts();
  bool wait_for_posts(std::uint64_t count);

  // The phone holds its answers to reads (the requests are in flight) until released.
  void hold_read_answers(const cb::PeripheralId& phone, bool hold);

  // What the world holds.
  bool linked(const cb::PeripheralId& phone);                                    // the system's link, whoever holds it
  bool connected_here(const cb::PeripheralId& phone);                            // this process's connection
  bool notifying(const cb::PeripheralId& phone, const Uuid128& characteristic);  // for this process
  // The last value the phone received on the characteristic, as hex, and "request" or "command".
  std::pair<std::string, std::string> last_write(const cb::PeripheralId& phone, const Uuid128& characteristic);
  // Every value the phone received on the characteristic, in order, as hex.
  std::vector<std::string> writes(const cb::PeripheralId& phone, const Uuid128& characteristic);
  int dropped_writes(const cb::PeripheralId& phone);  // writes without response lost
  bool scanning();
  // Every command the port received, in order: "scan <uuid>...", "connect <id>", "read <uuid>"...
  std::vector<std::string> commands();

  // CoreBluetoothPort.
  void start(cb::CoreBluetoothDelegate& delegate) override;
  void post(Task task) override;
  void post_after(std::chrono::nanoseconds delay, Task task) override { queue_.post_after(delay, std::move(task)); }
  cb::ManagerState state() override { return state_; }
  void scan_for_peripherals(const std::vector<Uuid128>& services, bool allow_duplicates) override;
  void stop_scan() override;
  std::vector<cb::PeripheralId> retrieve_connected_peripherals(const std::vector<Uuid128>& services) override;
  bool connect(const cb::PeripheralId& peripheral) override;
  void cancel_peripheral_connection(const cb::PeripheralId& peripheral) override;
  cb::PeripheralState peripheral_state(const cb::PeripheralId& peripheral) override;
  void discover_services(const cb::PeripheralId& peripheral, const std::vector<Uuid128>& services) override;
  std::vector<cb::ServiceInfo> services(const cb::PeripheralId& peripheral) override;
  void discover_characteristics(const cb::PeripheralId& peripheral, cb::ObjectHandle service,
                                const std::vector<Uuid128>& characteristics) override;
  std::vector<cb::CharacteristicInfo> characteristics(const cb::PeripheralId& peripheral,
                                                      cb::ObjectHandle service) override;
  void read_value(const cb::PeripheralId& peripheral, cb::ObjectHandle characteristic) override;
  void write_value(const cb::PeripheralId& peripheral, cb::ObjectHandle characteristic, const Bytes& value,
                   cb::WriteType type) override;
  bool can_send_write_without_response(const cb::PeripheralId& peripheral) override;
  void set_notify_value(const cb::PeripheralId& peripheral, cb::ObjectHandle characteristic, bool enabled) override;

 private:
  struct SimCharacteristic {
    Characteristic declared;      // as the test gave it
    cb::ObjectHandle handle = 0;  // 0 until this process discovered it
    bool notifying = false;       // for this process
    std::map<std::string, cb::MaybeError> refusals;
    std::deque<std::pair<Uuid128, Bytes>> notify_during_read;  // on which characteristic, what
    std::vector<std::pair<Bytes, std::string>> received;       // value, "request" or "command"
  };
  struct SimService {
    Uuid128 uuid;
    cb::ObjectHandle handle = 0;  // 0 until this process discovered it
    std::vector<SimCharacteristic> characteristics;
  };
  struct SimPhone {
    std::string name;
    std::vector<SimService> services;
    bool in_range = true;
    std::optional<std::pair<cb::Advertisement, int>> advertising;
    bool known = false;  // this process discovered it
    bool connecting = false;
    bool connected = false;  // this process's connection
    bool other_app_link = false;
    int write_capacity = 1 << 30;
    int queued_writes = 0;  // writes without response the stack holds
    bool owes_ready = false;
    bool hold_writes = false;
    bool hold_reads = false;
    std::vector<std::function<void(cb::CoreBluetoothDelegate&)>> held_answers;
    bool flush_posted = false;
    int dropped_writes = 0;
  };

  // Everything below runs on the queue.
  SimPhone* find_phone(const cb::PeripheralId& id);
  SimCharacteristic* characteristic(SimPhone& phone, cb::ObjectHandle handle);
  SimCharacteristic* characteristic_by_uuid(SimPhone& phone, const Uuid128& uuid);
  void emit(std::function<void(cb::CoreBluetoothDelegate&)> event);
  void log(std::string entry) { commands_.push_back(std::move(entry)); }
  // An advertisement reaches the radio: "heard" (the delegate is told) or "unheard: <why>".
  std::string hear(const cb::PeripheralId& id, SimPhone& phone, const cb::Advertisement& advertisement, int rssi);
  void complete_connection(const cb::PeripheralId& id);
  // This process's connection is gone: its notifications and held writes go with it.
  void end_connection(SimPhone& phone);
  void flush_writes(const cb::PeripheralId& id);

  cb::ManagerState state_;
  cb::Authorization authorization_;
  cb::CoreBluetoothDelegate* delegate_ = nullptr;
  bool scanning_ = false;
  bool allow_duplicates_ = false;
  std::vector<Uuid128> scan_filter_;
  std::vector<cb::PeripheralId> heard_this_scan_;
  std::map<cb::PeripheralId, SimPhone> phones_;
  cb::ObjectHandle next_handle_ = 1;
  std::uint64_t next_phone_ = 1;
  std::vector<std::string> commands_;
  std::mutex posts_mutex_;
  std::condition_variable posts_changed_;
  std::uint64_t posts_ = 0;
  SerialQueue queue_;  // last: stops before the world it runs on goes
};

}  // namespace quorvin::testing_support
