#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "central/corebluetooth/corebluetooth_port.h"
#include "corebluetooth/serial_queue.h"

namespace quorvin::testing_support {

namespace cb = corebluetooth;

// The delegate methods that answer the central's commands, each of which the simulation can
// hold back or withhold for good.
enum class DelegateMethod {
  DidConnect,                         // centralManager(_:didConnect:)
  DidDisconnect,                      // centralManager(_:didDisconnectPeripheral:error:)
  DidDiscoverServices,                // peripheral(_:didDiscoverServices:)
  DidDiscoverCharacteristics,         // peripheral(_:didDiscoverCharacteristicsFor:error:)
  DidUpdateValue,                     // peripheral(_:didUpdateValueFor:error:), as a read's answer
  DidWriteValue,                      // peripheral(_:didWriteValueFor:error:)
  DidUpdateNotificationState,         // peripheral(_:didUpdateNotificationStateFor:error:)
  IsReadyToSendWriteWithoutResponse,  // peripheralIsReady(toSendWriteWithoutResponse:)
};

// Every command the port received, in order, readable from any thread and after the port is
// gone.
class CommandLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits (ten seconds at most) until `count` commands begin with `prefix`.
  bool wait_for(const std::string& prefix, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const std::string& entry) {
               return entry.starts_with(prefix);
             })) >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// CoreBluetooth as Apple documents it, in memory, behind the central's port: a manager with a
// state and an authorization, phones with GATT tables, the radio between them, and other
// applications that share links. The test drives the world through the members below (any
// thread but the queue's); the central drives it through the port, on the queue, and every
// port member but start(), post() and post_after() checks that it runs there.
//
// Every delegate event is posted to the queue, never delivered inside the command that caused
// it, as the framework delivers to its delegate queue. The queue's timed tasks (the central's
// limits) run on time that moves only with advance(). Each rule names where it comes from:
// Apple's documentation of the member it simulates, or, where Apple says nothing, what other
// projects observed; there the simulation can behave either way (Quirks).
class SimulatedCoreBluetooth final : public cb::CoreBluetoothPort {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Characteristic {
    Uuid128 uuid;
    std::uint32_t properties = 0;  // CBCharacteristicProperties
    Bytes value;                   // what the phone answers a read with
    // The phone's app keeps it for trusted devices (CBAttributePermissions
    // .readEncryptionRequired and .writeEncryptionRequired, CBCharacteristicProperties
    // .notifyEncryptionRequired): its first read, write or subscription pairs first.
    bool encryption_required = false;
  };
  struct Service {
    Uuid128 uuid;
    std::vector<Characteristic> characteristics;
  };
  struct Phone {
    std::string name;  // its GAP name, CBPeripheral.name once known
    std::vector<Service> services;
  };

  // Where the documentation leaves the framework's behaviour open, the way this simulation
  // behaves. The defaults are the kinder way; a test of the central runs each.
  struct Quirks {
    // centralManagerDidUpdateState(_:) says only that the links are gone below powered on.
    // Whether centralManager(_:didDisconnectPeripheral:error:) follows for each is not said:
    // on iOS since 10 it does not (JuulLabs/kable#287, steamclock/bluejay#211,
    // innoveit/react-native-ble-manager#714); a Mac may behave either way.
    bool power_off_reports_disconnections = true;
    // GATT requests still unanswered when the link drops, or when this process cancels its
    // connection ("commands that are still pending ... may not complete", the documentation of
    // cancelPeripheralConnection(_:)): unanswered when empty (deviceplug/btleplug#409 saw
    // futures never resolved), or answered with this error before the disconnection event
    // (CBError 7 peripheralDisconnected, 5 operationCancelled).
    cb::MaybeError in_flight_on_link_loss;
    cb::MaybeError in_flight_on_cancel;
    // centralManager(_:didConnect:) reported twice for one connection (go-ble/ble#24 on macOS
    // 10.13, rhummelmose/BluetoothKit#26; Chromium's Mac layer guards against it, crbug 681414).
    bool reports_connections_twice = false;
    // After the user declines the pairing dialog the request is answered with the phone's ATT
    // error; whether the phone then keeps the link or drops it is not documented (both are
    // reported: a link kept for the next attempt, or a disconnection right after the refusal).
    bool declined_pairing_drops_link = false;
    // A cancelled connection attempt reported with centralManager(_:didDisconnectPeripheral:
    // error:), error nil (steamclock/bluejay#76 saw it), or not at all: the documentation of
    // cancelPeripheralConnection(_:) only refers to that method.
    bool reports_cancelled_attempts = true;
    // peripheralIsReady(toSendWriteWithoutResponse:) once the writes are flushed, as the
    // documentation of canSendWriteWithoutResponse says; or only "after a failed call to
    // writeValue", as the method's own documentation says, which a careful central never makes.
    bool reports_readiness_after_flush = true;
    // A second setNotifyValue(_:for:) of a characteristic while the first is unanswered, answered
    // once for both (the delegate method names no request; Apple says nothing of two in flight),
    // or once each.
    bool answers_notification_changes_once = false;
    // discoverCharacteristics(_:for:) of a service that Service Changed invalidated before the
    // answer: answered all the same, or never (peripheral(_:didModifyServices:) says only that
    // the service can no longer be used).
    bool answers_discovery_of_invalidated_services = true;
  };

  // A manager that reports `state` (with `authorization`) once started.
  explicit SimulatedCoreBluetooth(cb::ManagerState state = cb::ManagerState::PoweredOn,
                                  cb::Authorization authorization = cb::Authorization::AllowedAlways);
  ~SimulatedCoreBluetooth() override;

  // The world.
  cb::PeripheralId add_phone(Phone phone);
  void set_quirks(Quirks quirks);
  void set_state(cb::ManagerState state, cb::Authorization authorization = cb::Authorization::AllowedAlways);
  // The phone advertises once. Returns "heard" or "unheard: <why>".
  std::string advertise(const cb::PeripheralId& phone, cb::Advertisement advertisement, int rssi);
  // An `rssi` of 127 is what CoreBluetooth reports when it has no reading ("reserved and
  // indicates the RSSI was not available").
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
  // Another application brings up (or gives up) its own link to the phone. Another bridge (a
  // second browser) is one such application: CoreBluetooth keeps each application's connections
  // apart.
  void set_other_app_link(const cb::PeripheralId& phone, bool linked);
  // This process ends (a browser killed with its bridge): its connections and connection
  // attempts end with it, unannounced, and a link stays up only while another application holds
  // one of its own.
  void this_process_exits();
  // The link drops for everyone, with the reason this process's connection is told.
  void drop_link(const cb::PeripheralId& phone, cb::CbError reason);
  // Out of range, a connection attempt stays pending; back in range, it completes.
  void set_in_range(const cb::PeripheralId& phone, bool in_range);
  // The next connection attempt to the phone fails with `error` (CBError 10 connectionFailed,
  // 14 peerRemovedPairingInformation, 15 encryptionTimedOut...) while Bluetooth stays on.
  void fail_next_connection(const cb::PeripheralId& phone, cb::CbError error);
  // Service Changed. The phone's app restarts: every service goes and comes back as new objects.
  void modify_services(const cb::PeripheralId& phone);
  // One service goes and comes back at another place; the others keep their objects.
  void move_service(const cb::PeripheralId& phone, const Uuid128& service);
  // The phone adds a service: a change that invalidates nothing discovered.
  void add_service(const cb::PeripheralId& phone, Service service);
  // The phone, not bonded to the Mac, moves to a new private address (Bluetooth Core 5.3, Vol 3,
  // Part C, 10.7: a resolvable private address changes every T_GAP(private_addr_int), 15 minutes
  // recommended): the Mac, which cannot resolve it, names it by a new identifier, which is
  // returned, and advertising goes on under that one. The old identifier
  // still names a peripheral the system saw, which no longer answers: an attempt to connect to
  // it never completes. Not while this process is connected or connecting to it.
  cb::PeripheralId rotate_address(const cb::PeripheralId& phone);
  // The next cancel of a connection attempt to the phone crosses the connection coming up:
  // cancelPeripheralConnection(_:) is "non-blocking", and the connection wins, to be reported
  // once the phone is in range.
  void let_connection_outrun_next_cancel(const cb::PeripheralId& phone);
  // How many writes without response the stack holds before canSendWriteWithoutResponse turns
  // false, and whether it holds them (instead of sending them at its next turn).
  void set_write_without_response_capacity(const cb::PeripheralId& phone, int capacity);
  void hold_writes_without_response(const cb::PeripheralId& phone, bool hold);
  // The ATT MTU of this process's link to the phone (185 unless set, what Macs commonly agree).
  void set_att_mtu(const cb::PeripheralId& phone, int mtu);

  // Pairing (simulated_pairing.cpp). Whether the system's pairing dialog for the phone is up,
  // and the user's answer to it; a dialog nobody answers ends after the pairing's own limit.
  // The phone's app keeps the characteristic for trusted devices from now on.
  void require_encryption(const cb::PeripheralId& phone, const Uuid128& characteristic);
  bool pairing_dialog_shown(const cb::PeripheralId& phone);
  void answer_pairing_dialog(const cb::PeripheralId& phone, bool accept);
  bool bonded(const cb::PeripheralId& phone);  // the Mac keeps a bond with the phone
  // The phone's user removes the Mac from the phone: a link up drops, and the Mac's bond no
  // longer works until the Mac's user removes the phone in System Settings.
  void phone_removes_pairing(const cb::PeripheralId& phone);
  void remove_pairing_in_settings(const cb::PeripheralId& phone);
  // How long the framework waits for the pairing before it gives up on the link.
  static constexpr std::chrono::seconds PAIRING_LIMIT{30};

  // Returns once every event the world and the central set off has been delivered.
  void settle() { queue_.drain(); }
  // Moves the queue's time on: the timed tasks that fall due run, and what they set off is
  // delivered, before this returns.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    queue_.drain();
  }
  // How many tasks the central has posted to the queue so far, and a wait (of at most ten
  // seconds) until it has posted `count`: a call started on another thread has reached the
  // queue once its task is posted.
  std::uint64_t posts();
  bool wait_for_posts(std::uint64_t count);

  // The phone holds its answers to GATT requests (discovery, reads, write requests and
  // notification changes are in flight), and its part in ending this process's connection,
  // until released; then it gives them in order.
  void hold_answers(const cb::PeripheralId& phone, bool hold);
  // The same for its answers to notification changes alone.
  void hold_notification_answers(const cb::PeripheralId& phone, bool hold);
  // The same for the answers that come by one delegate method.
  void hold(const cb::PeripheralId& phone, DelegateMethod method, bool hold);
  // From now on (until given back) the framework never calls `method` for the phone: what it
  // would have said is lost, as when didDiscoverServices never comes (openradar 22436839).
  void withhold(const cb::PeripheralId& phone, DelegateMethod method, bool withheld);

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
  // and, once the port is destroyed, "release manager".
  std::vector<std::string> commands();
  std::shared_ptr<CommandLog> command_log() { return log_; }
  // How many peripheral objects the port holds for the central: those it reported (discovered,
  // retrieved or connected) and the central has not let go of.
  int held_peripherals();

  // CoreBluetoothPort.
  void start(cb::CoreBluetoothDelegate& delegate) override;
  void post(Task task) override;
  void post_after(std::chrono::nanoseconds delay, Task task) override { queue_.post_after(delay, std::move(task)); }
  std::chrono::nanoseconds now() override { return clock_.now().time_since_epoch(); }
  cb::ManagerState state() override;
  void scan_for_peripherals(const std::vector<Uuid128>& services, bool allow_duplicates) override;
  void stop_scan() override;
  std::vector<cb::PeripheralId> retrieve_connected_peripherals(const std::vector<Uuid128>& services) override;
  bool connect(const cb::PeripheralId& peripheral) override;
  void cancel_peripheral_connection(const cb::PeripheralId& peripheral) override;
  void forget_peripheral(const cb::PeripheralId& peripheral) override;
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
  std::size_t maximum_write_value_length(const cb::PeripheralId& peripheral, cb::WriteType type) override;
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
  // The phone's answer to one GATT request, as the delegate method that carries it.
  struct Answer {
    enum class Kind { Services, Characteristics, Value, Written, NotificationState, Disconnected };
    Kind kind;
    cb::ObjectHandle handle = 0;  // the service or characteristic; 0 for Services
    Bytes value;
    bool notifying = false;
    cb::MaybeError error;
  };
  struct SimPhone {
    std::string name;
    std::vector<SimService> services;
    bool in_range = true;
    std::optional<std::pair<cb::Advertisement, int>> advertising;
    bool known = false;  // the system saw it: retrievePeripherals(withIdentifiers:) finds it
    bool held = false;   // the port holds its object for the central
    bool outruns_cancel = false;
    bool connecting = false;
    bool connected = false;  // this process's connection
    bool other_app_link = false;
    std::optional<cb::CbError> next_connection_fails;
    int att_mtu = 185;
    int write_capacity = 1 << 30;
    int queued_writes = 0;  // writes without response the stack holds
    bool owes_ready = false;
    bool hold_writes = false;
    bool hold_answers = false;
    bool hold_notification_answers = false;
    std::set<DelegateMethod> held_methods;
    std::set<DelegateMethod> withheld;
    std::vector<Answer> held_answers;
    bool flush_posted = false;
    int dropped_writes = 0;
    bool bonded = false;           // the Mac's side of a bond
    bool removed_pairing = false;  // the phone's user removed the bond on the phone
    bool dialog = false;           // the pairing dialog is up
    std::uint64_t dialog_generation = 0;
    std::vector<std::function<void(bool)>> awaiting_pairing;  // requests held until it is answered
  };

  // Everything below runs on the queue.
  SimPhone* find_phone(const cb::PeripheralId& id);
  SimCharacteristic* characteristic(SimPhone& phone, cb::ObjectHandle handle);
  SimCharacteristic* characteristic_by_uuid(SimPhone& phone, const Uuid128& uuid);
  void emit(std::function<void(cb::CoreBluetoothDelegate&)> event);
  void log(std::string entry) { log_->add(std::move(entry)); }
  // The port reports the peripheral to the central: it holds the object from now on.
  void report(SimPhone& phone) {
    phone.known = true;
    phone.held = true;
  }
  static DelegateMethod method_of(const Answer& answer);
  bool holds_back(const SimPhone& phone, const Answer& answer) const;
  // Sends the phone's answer now, or keeps it while the phone holds its answers.
  void answer(const cb::PeripheralId& id, SimPhone& phone, Answer answer);
  void deliver(const cb::PeripheralId& id, Answer answer);
  void release_answers(const cb::PeripheralId& id, SimPhone& phone);
  // An advertisement reaches the radio: "heard" (the delegate is told) or "unheard: <why>".
  std::string hear(const cb::PeripheralId& id, SimPhone& phone, const cb::Advertisement& advertisement, int rssi);
  void complete_connection(const cb::PeripheralId& id);
  // This process's connection is gone: its notifications, held writes and discovered objects
  // go with it; the requests still unanswered are answered with `in_flight`, or never.
  void end_connection(const cb::PeripheralId& id, SimPhone& phone, const cb::MaybeError& in_flight);
  // Service Changed: the services `moved` selects go and come back as new objects.
  void change_services(const cb::PeripheralId& id, SimPhone& phone,
                       const std::function<bool(const SimService&)>& moved);
  void flush_writes(const cb::PeripheralId& id);
  // A request on a characteristic that needs pairing: held (true) until the user answers the
  // dialog; then `again` repeats it, or `refused` answers it with the phone's ATT error.
  bool held_for_pairing(const cb::PeripheralId& id, SimPhone& phone, const SimCharacteristic& target,
                        std::function<void()> again, Answer refused);
  void end_pairing(const cb::PeripheralId& id, SimPhone& phone, bool paired);
  // The pairing ended the link, with the reason this process is told.
  void drop_for_pairing(const cb::PeripheralId& id, SimPhone& phone, cb::CbError reason);

  cb::ManagerState state_;
  cb::Authorization authorization_;
  Quirks quirks_;
  cb::CoreBluetoothDelegate* delegate_ = nullptr;
  bool scanning_ = false;
  bool allow_duplicates_ = false;
  std::vector<Uuid128> scan_filter_;
  std::vector<cb::PeripheralId> heard_this_scan_;
  std::map<cb::PeripheralId, SimPhone> phones_;
  cb::ObjectHandle next_handle_ = 1;
  std::uint64_t next_phone_ = 1;
  std::shared_ptr<CommandLog> log_ = std::make_shared<CommandLog>();
  std::mutex posts_mutex_;
  std::condition_variable posts_changed_;
  std::uint64_t posts_ = 0;
  VirtualClock clock_;
  SerialQueue queue_{&clock_};  // last: stops before the world it runs on goes
};

}  // namespace quorvin::testing_support
