// The framework's side of the simulation: what CBCentralManager and CBPeripheral do with each
// command. Runs on the queue, as the port's contract says, and checks that it does.
#include "corebluetooth/simulated_corebluetooth.h"

#include <algorithm>

namespace quorvin::testing_support {
namespace {

constexpr std::uint32_t READ = 0x02;
constexpr std::uint32_t WRITE_WITHOUT_RESPONSE = 0x04;
constexpr std::uint32_t WRITE = 0x08;
constexpr std::uint32_t NOTIFY = 0x10;
constexpr std::uint32_t INDICATE = 0x20;
// The longest attribute value (Bluetooth Core 5.3, Vol 3, Part F, 3.2.9): a write request
// carries up to this much, in several prepared writes when the MTU is smaller.
constexpr std::size_t LONGEST_ATTRIBUTE_VALUE = 512;

cb::CbError att_error(long code, std::string text) {
  return cb::CbError{cb::CbError::Domain::Att, code, std::move(text), {}};
}

bool matches(const std::vector<Uuid128>& wanted, const Uuid128& uuid) {
  return wanted.empty() || std::find(wanted.begin(), wanted.end(), uuid) != wanted.end();
}

}  // namespace

SimulatedCoreBluetooth::SimulatedCoreBluetooth(cb::ManagerState state, cb::Authorization authorization)
    : state_(state), authorization_(authorization) {}

SimulatedCoreBluetooth::~SimulatedCoreBluetooth() {
  queue_.stop();
  // The manager goes with the port, after everything the central did on the queue.
  log("release manager");
}

SimulatedCoreBluetooth::SimPhone* SimulatedCoreBluetooth::find_phone(const cb::PeripheralId& id) {
  const auto found = phones_.find(id);
  return found == phones_.end() ? nullptr : &found->second;
}

SimulatedCoreBluetooth::SimCharacteristic* SimulatedCoreBluetooth::characteristic(SimPhone& phone,
                                                                                  cb::ObjectHandle handle) {
  for (auto& service : phone.services) {
    for (auto& characteristic : service.characteristics) {
      if (handle != 0 && characteristic.handle == handle) return &characteristic;
    }
  }
  return nullptr;
}

SimulatedCoreBluetooth::SimCharacteristic* SimulatedCoreBluetooth::characteristic_by_uuid(SimPhone& phone,
                                                                                          const Uuid128& uuid) {
  for (auto& service : phone.services) {
    for (auto& characteristic : service.characteristics) {
      if (characteristic.declared.uuid == uuid) return &characteristic;
    }
  }
  return nullptr;
}

void SimulatedCoreBluetooth::emit(std::function<void(cb::CoreBluetoothDelegate&)> event) {
  // Delegate methods arrive on the delegate queue, after the command that caused them returned.
  queue_.post([this, event = std::move(event)] {
    queue_.assert_on_queue("a delegate method");
    if (delegate_ != nullptr) event(*delegate_);
  });
}

DelegateMethod SimulatedCoreBluetooth::method_of(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Services: return DelegateMethod::DidDiscoverServices;
    case Answer::Kind::Characteristics: return DelegateMethod::DidDiscoverCharacteristics;
    case Answer::Kind::Value: return DelegateMethod::DidUpdateValue;
    case Answer::Kind::Written: return DelegateMethod::DidWriteValue;
    case Answer::Kind::NotificationState: return DelegateMethod::DidUpdateNotificationState;
    case Answer::Kind::Disconnected: break;
  }
  return DelegateMethod::DidDisconnect;
}

bool SimulatedCoreBluetooth::holds_back(const SimPhone& phone, const Answer& answer) const {
  return phone.hold_answers || (phone.hold_notification_answers && answer.kind == Answer::Kind::NotificationState) ||
         phone.held_methods.contains(method_of(answer));
}

void SimulatedCoreBluetooth::answer(const cb::PeripheralId& id, SimPhone& phone, Answer answer) {
  // A delegate method that never comes: what it would have said is gone.
  if (phone.withheld.contains(method_of(answer))) return;
  if (holds_back(phone, answer)) {
    phone.held_answers.push_back(std::move(answer));
  } else {
    deliver(id, std::move(answer));
  }
}

void SimulatedCoreBluetooth::deliver(const cb::PeripheralId& id, Answer answer) {
  emit([id, answer = std::move(answer)](cb::CoreBluetoothDelegate& d) {
    switch (answer.kind) {
      case Answer::Kind::Services: d.did_discover_services(id, answer.error); break;
      case Answer::Kind::Characteristics: d.did_discover_characteristics(id, answer.handle, answer.error); break;
      case Answer::Kind::Value: d.did_update_value(id, answer.handle, answer.value, answer.error); break;
      case Answer::Kind::Written: d.did_write_value(id, answer.handle, answer.error); break;
      case Answer::Kind::NotificationState:
        d.did_update_notification_state(id, answer.handle, answer.notifying, answer.error);
        break;
      case Answer::Kind::Disconnected: d.did_disconnect(id, answer.error); break;
    }
  });
}

void SimulatedCoreBluetooth::release_answers(const cb::PeripheralId& id, SimPhone& phone) {
  // Answers the phone no longer holds go out now, in order, for whatever objects they were
  // asked on.
  std::vector<Answer> still_held;
  for (auto& held : std::exchange(phone.held_answers, {})) {
    if (holds_back(phone, held)) {
      still_held.push_back(std::move(held));
    } else {
      deliver(id, std::move(held));
    }
  }
  phone.held_answers = std::move(still_held);
}

void SimulatedCoreBluetooth::start(cb::CoreBluetoothDelegate& delegate) {
  queue_.sync([this, &delegate] {
    delegate_ = &delegate;
    // centralManagerDidUpdateState(_:) tells a new manager's state once the manager knows it.
    if (state_ != cb::ManagerState::Unknown) {
      emit([state = state_, authorization = authorization_](cb::CoreBluetoothDelegate& d) {
        d.did_update_state(state, authorization);
      });
    }
  });
}

cb::ManagerState SimulatedCoreBluetooth::state() {
  queue_.assert_on_queue("CBManager.state");
  return state_;
}

void SimulatedCoreBluetooth::scan_for_peripherals(const std::vector<Uuid128>& services, bool allow_duplicates) {
  queue_.assert_on_queue("scanForPeripherals(withServices:options:)");
  std::string entry = "scan";
  for (const Uuid128& service : services) entry.append(" ").append(uuid_text(service));
  if (allow_duplicates) entry.append(" duplicates");
  log(std::move(entry));
  // centralManagerDidUpdateState(_:): commands to a manager that is not powered on are ignored.
  if (state_ != cb::ManagerState::PoweredOn) return;
  scanning_ = true;
  scan_filter_ = services;
  allow_duplicates_ = allow_duplicates;
  heard_this_scan_.clear();
  for (auto& [id, phone] : phones_) {
    if (phone.advertising) hear(id, phone, phone.advertising->first, phone.advertising->second);
  }
}

std::string SimulatedCoreBluetooth::hear(const cb::PeripheralId& id, SimPhone& phone,
                                         const cb::Advertisement& advertisement, int rssi) {
  if (!scanning_) return "unheard: not scanning";
  if (!phone.in_range) return "unheard: out of range";
  // scanForPeripherals(withServices:options:): a service filter reports only peripherals
  // advertising one of its services; the overflow area counts for a scan that asks for its
  // UUIDs explicitly (CBAdvertisementDataOverflowServiceUUIDsKey).
  const auto advertised = [&](const Uuid128& service) {
    const auto& main = advertisement.service_uuids;
    const auto& overflow = advertisement.overflow_service_uuids;
    return std::find(main.begin(), main.end(), service) != main.end() ||
           std::find(overflow.begin(), overflow.end(), service) != overflow.end();
  };
  if (!scan_filter_.empty() && std::none_of(scan_filter_.begin(), scan_filter_.end(), advertised)) {
    return "unheard: filtered out";
  }
  // CBCentralManagerScanOptionAllowDuplicatesKey: without it, repeated discoveries of a
  // peripheral are coalesced into one.
  const bool repeat = std::find(heard_this_scan_.begin(), heard_this_scan_.end(), id) != heard_this_scan_.end();
  if (repeat && !allow_duplicates_) return "unheard: duplicate";
  heard_this_scan_.push_back(id);
  report(phone);
  // The peripheral's GAP name comes with it, apart from the advertised local name.
  const std::optional<std::string> name = phone.name.empty() ? std::nullopt : std::optional(phone.name);
  emit(
      [id, name, advertisement, rssi](cb::CoreBluetoothDelegate& d) { d.did_discover(id, name, advertisement, rssi); });
  return "heard";
}

void SimulatedCoreBluetooth::stop_scan() {
  queue_.assert_on_queue("stopScan()");
  log("stop_scan");
  // stopScan(): no discovery is reported after it.
  scanning_ = false;
}

std::vector<cb::PeripheralId> SimulatedCoreBluetooth::retrieve_connected_peripherals(
    const std::vector<Uuid128>& services) {
  queue_.assert_on_queue("retrieveConnectedPeripherals(withServices:)");
  std::vector<cb::PeripheralId> linked;
  if (state_ != cb::ManagerState::PoweredOn) return linked;
  // retrieveConnectedPeripherals(withServices:): peripherals connected to the system, by any
  // application, that contain one of the services.
  for (auto& [id, phone] : phones_) {
    if (!phone.connected && !phone.other_app_link) continue;
    const bool offers = std::any_of(phone.services.begin(), phone.services.end(), [&](const SimService& service) {
      return std::find(services.begin(), services.end(), service.uuid) != services.end();
    });
    if (offers) {
      report(phone);
      linked.push_back(id);
    }
  }
  return linked;
}

bool SimulatedCoreBluetooth::connect(const cb::PeripheralId& id) {
  queue_.assert_on_queue("connect(_:options:)");
  log("connect " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  // retrievePeripherals(withIdentifiers:) finds only peripherals the system has seen.
  if (phone == nullptr || !phone->known) return false;
  report(*phone);
  if (state_ != cb::ManagerState::PoweredOn) return true;
  if (phone->connected || phone->connecting) return true;
  phone->connecting = true;
  // connect(_:options:): connection attempts do not time out; out of range, it stays pending.
  if (phone->in_range || phone->other_app_link) queue_.post([this, id] { complete_connection(id); });
  return true;
}

void SimulatedCoreBluetooth::complete_connection(const cb::PeripheralId& id) {
  SimPhone* phone = find_phone(id);
  if (phone == nullptr || !phone->connecting) return;
  phone->connecting = false;
  if (phone->bonded && phone->removed_pairing) {
    // The Mac encrypts the link with its bond as it connects; the phone no longer has it:
    // CBError.peerRemovedPairingInformation, until the bond is removed in System Settings.
    emit([id](cb::CoreBluetoothDelegate& d) {
      d.did_fail_to_connect(id, cb::CbError{cb::CbError::Domain::Core, 14, "Peer removed pairing information", {}});
    });
    return;
  }
  if (phone->next_connection_fails) {
    // centralManager(_:didFailToConnect:error:): connection attempts do not time out, so a
    // failure is a transient issue of the link, reported with its error.
    const cb::CbError error = *std::exchange(phone->next_connection_fails, std::nullopt);
    emit([id, error](cb::CoreBluetoothDelegate& d) { d.did_fail_to_connect(id, error); });
    return;
  }
  phone->connected = true;
  if (phone->withheld.contains(DelegateMethod::DidConnect)) return;
  // A local connection to a link another app holds attaches to it; centralManager(_:didConnect:).
  emit([id](cb::CoreBluetoothDelegate& d) { d.did_connect(id); });
  if (quirks_.reports_connections_twice) emit([id](cb::CoreBluetoothDelegate& d) { d.did_connect(id); });
}

void SimulatedCoreBluetooth::end_connection(const cb::PeripheralId& id, SimPhone& phone,
                                            const cb::MaybeError& in_flight) {
  phone.connected = false;
  phone.connecting = false;
  phone.queued_writes = 0;
  phone.owes_ready = false;
  for (Answer& held : std::exchange(phone.held_answers, {})) {
    if (!in_flight || held.kind == Answer::Kind::Disconnected) continue;
    held.value.clear();
    held.notifying = false;
    held.error = in_flight;
    deliver(id, std::move(held));
  }
  // Notifications are registered per application and end with its connection; so does the
  // discovered GATT table (CBPeripheral.services is nil until discovered again).
  for (auto& service : phone.services) {
    service.handle = 0;
    for (auto& characteristic : service.characteristics) {
      characteristic.handle = 0;
      characteristic.notifying = false;
    }
  }
}

void SimulatedCoreBluetooth::cancel_peripheral_connection(const cb::PeripheralId& id) {
  queue_.assert_on_queue("cancelPeripheralConnection(_:)");
  log("cancel " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  if (phone == nullptr || (!phone->connected && !phone->connecting)) return;
  if (phone->connecting && std::exchange(phone->outruns_cancel, false)) return;
  // cancelPeripheralConnection(_:) cancels only this app's connection: a link other apps hold
  // stays up, and the app is told with centralManager(_:didDisconnectPeripheral:error:), error
  // nil; of a cancelled attempt as the quirk says.
  const bool attempt = !phone->connected;
  end_connection(id, *phone, quirks_.in_flight_on_cancel);
  if (attempt && !quirks_.reports_cancelled_attempts) return;
  answer(id, *phone, Answer{Answer::Kind::Disconnected, 0, {}, false, std::nullopt});
}

void SimulatedCoreBluetooth::forget_peripheral(const cb::PeripheralId& id) {
  queue_.assert_on_queue("letting go of a CBPeripheral");
  log("forget " + uuid_text(id));
  if (SimPhone* phone = find_phone(id)) phone->held = false;
}

cb::PeripheralState SimulatedCoreBluetooth::peripheral_state(const cb::PeripheralId& id) {
  queue_.assert_on_queue("CBPeripheral.state");
  // CBPeripheral.state is this app's connection, whatever other apps hold.
  SimPhone* phone = find_phone(id);
  if (phone == nullptr) return cb::PeripheralState::Disconnected;
  if (phone->connected) return cb::PeripheralState::Connected;
  return phone->connecting ? cb::PeripheralState::Connecting : cb::PeripheralState::Disconnected;
}

void SimulatedCoreBluetooth::discover_services(const cb::PeripheralId& id, const std::vector<Uuid128>& services) {
  queue_.assert_on_queue("discoverServices(_:)");
  log("discover_services " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  // Peripheral commands need this app's connection; without it they are ignored.
  if (phone == nullptr || !phone->connected) return;
  // discoverServices(_:): a nil list discovers every service; discovered ones then appear in
  // CBPeripheral.services.
  for (auto& service : phone->services) {
    if (service.handle == 0 && matches(services, service.uuid)) service.handle = next_handle_++;
  }
  answer(id, *phone, Answer{Answer::Kind::Services, 0, {}, false, std::nullopt});
}

std::vector<cb::ServiceInfo> SimulatedCoreBluetooth::services(const cb::PeripheralId& id) {
  queue_.assert_on_queue("CBPeripheral.services");
  // CBPeripheral.services holds what discoverServices(_:) found, nil before.
  std::vector<cb::ServiceInfo> found;
  SimPhone* phone = find_phone(id);
  if (phone == nullptr) return found;
  for (const auto& service : phone->services) {
    if (service.handle != 0) found.push_back(cb::ServiceInfo{service.handle, service.uuid});
  }
  return found;
}

void SimulatedCoreBluetooth::discover_characteristics(const cb::PeripheralId& id, cb::ObjectHandle service,
                                                      const std::vector<Uuid128>& characteristics) {
  queue_.assert_on_queue("discoverCharacteristics(_:for:)");
  log("discover_characteristics " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  if (phone == nullptr || !phone->connected) return;
  for (auto& candidate : phone->services) {
    if (candidate.handle == 0 || candidate.handle != service) continue;
    for (auto& characteristic : candidate.characteristics) {
      if (characteristic.handle == 0 && matches(characteristics, characteristic.declared.uuid)) {
        characteristic.handle = next_handle_++;
      }
    }
    answer(id, *phone, Answer{Answer::Kind::Characteristics, service, {}, false, std::nullopt});
    return;
  }
}

std::vector<cb::CharacteristicInfo> SimulatedCoreBluetooth::characteristics(const cb::PeripheralId& id,
                                                                            cb::ObjectHandle service) {
  queue_.assert_on_queue("CBService.characteristics");
  // CBService.characteristics holds what discoverCharacteristics(_:for:) found.
  std::vector<cb::CharacteristicInfo> found;
  SimPhone* phone = find_phone(id);
  if (phone == nullptr) return found;
  for (const auto& candidate : phone->services) {
    if (candidate.handle == 0 || candidate.handle != service) continue;
    for (const auto& characteristic : candidate.characteristics) {
      if (characteristic.handle == 0) continue;
      found.push_back(cb::CharacteristicInfo{characteristic.handle, characteristic.declared.uuid,
                                             characteristic.declared.properties});
    }
  }
  return found;
}

void SimulatedCoreBluetooth::read_value(const cb::PeripheralId& id, cb::ObjectHandle handle) {
  queue_.assert_on_queue("readValue(for:)");
  SimPhone* phone = find_phone(id);
  SimCharacteristic* target = phone == nullptr ? nullptr : characteristic(*phone, handle);
  log("read " + (target == nullptr ? std::string("?") : uuid_text(target->declared.uuid)));
  if (target == nullptr || !phone->connected) return;
  if (held_for_pairing(
          id, *phone, *target, [this, id, handle] { read_value(id, handle); },
          Answer{Answer::Kind::Value, handle, {}, false, std::nullopt})) {
    return;
  }
  // The phone may notify between the request and its answer; both come through
  // peripheral(_:didUpdateValueFor:error:), in the order the link carried them.
  if (!target->notify_during_read.empty()) {
    auto [uuid, notified] = std::move(target->notify_during_read.front());
    target->notify_during_read.pop_front();
    const SimCharacteristic* source = characteristic_by_uuid(*phone, uuid);
    if (source->notifying) {
      emit([id, source = source->handle, notified = std::move(notified)](cb::CoreBluetoothDelegate& d) {
        d.did_update_value(id, source, notified, std::nullopt);
      });
    }
  }
  auto refusal = target->refusals.contains("read") ? target->refusals["read"] : cb::MaybeError{};
  // The phone answers a read of a characteristic without the read property with the ATT error
  // Read Not Permitted, which CoreBluetooth hands on as CBATTError.readNotPermitted.
  if (!refusal && (target->declared.properties & READ) == 0) refusal = att_error(2, "Reading is not permitted.");
  answer(id, *phone,
         Answer{Answer::Kind::Value, handle, refusal ? Bytes{} : target->declared.value, false, std::move(refusal)});
}

void SimulatedCoreBluetooth::write_value(const cb::PeripheralId& id, cb::ObjectHandle handle, const Bytes& value,
                                         cb::WriteType type) {
  queue_.assert_on_queue("writeValue(_:for:type:)");
  SimPhone* phone = find_phone(id);
  SimCharacteristic* target = phone == nullptr ? nullptr : characteristic(*phone, handle);
  const bool command = type == cb::WriteType::WithoutResponse;
  log("write " + (target == nullptr ? std::string("?") : uuid_text(target->declared.uuid)) +
      (command ? " without response" : " with response"));
  if (target == nullptr || !phone->connected) return;
  if (!command && held_for_pairing(
                      id, *phone, *target,
                      [this, id, handle, value] { write_value(id, handle, value, cb::WriteType::WithResponse); },
                      Answer{Answer::Kind::Written, handle, {}, false, std::nullopt})) {
    return;
  }
  if (!command) {
    auto refusal = target->refusals.contains("write") ? target->refusals["write"] : cb::MaybeError{};
    // The phone refuses a write request to a characteristic that does not allow one.
    if (!refusal && (target->declared.properties & WRITE) == 0) refusal = att_error(3, "Writing is not permitted.");
    // Longer than an attribute value can be: CBATTError.invalidAttributeValueLength, as
    // innoveit/react-native-ble-manager#248 and hbldh/bleak#366 saw.
    if (!refusal && value.size() > LONGEST_ATTRIBUTE_VALUE) {
      refusal = att_error(13, "The value's length is invalid.");
    }
    if (!refusal) target->received.emplace_back(value, "request");
    answer(id, *phone, Answer{Answer::Kind::Written, handle, {}, false, std::move(refusal)});
    return;
  }
  // writeValue(_:for:type:): a write without response gets no answer and no error, whatever
  // becomes of it ("you aren't notified"); one the stack cannot take now
  // (canSendWriteWithoutResponse false) or one longer than maximumWriteValueLength(for:) allows
  // is lost.
  const bool too_long = value.size() > maximum_write_value_length(id, cb::WriteType::WithoutResponse);
  if ((target->declared.properties & WRITE_WITHOUT_RESPONSE) == 0 || too_long ||
      phone->queued_writes >= phone->write_capacity) {
    ++phone->dropped_writes;
    return;
  }
  ++phone->queued_writes;
  target->received.emplace_back(value, "command");
  if (phone->queued_writes >= phone->write_capacity) phone->owes_ready = true;
  if (!phone->hold_writes && !phone->flush_posted) {
    phone->flush_posted = true;
    queue_.post([this, id] { flush_writes(id); });
  }
}

std::size_t SimulatedCoreBluetooth::maximum_write_value_length(const cb::PeripheralId& id, cb::WriteType type) {
  queue_.assert_on_queue("maximumWriteValueLength(for:)");
  // A write command fits one ATT packet (the MTU less its 3-byte header); a write request may
  // be a long write of a whole attribute value (CBCharacteristicWriteType: "When you write with
  // a response, you can write a characteristic value that's longer").
  if (type == cb::WriteType::WithResponse) return LONGEST_ATTRIBUTE_VALUE;
  SimPhone* phone = find_phone(id);
  return phone == nullptr ? 0 : static_cast<std::size_t>(phone->att_mtu - 3);
}

void SimulatedCoreBluetooth::flush_writes(const cb::PeripheralId& id) {
  SimPhone* phone = find_phone(id);
  if (phone == nullptr) return;
  phone->flush_posted = false;
  phone->queued_writes = 0;
  // canSendWriteWithoutResponse: flushing the writes turns it true again and calls
  // peripheralIsReady(toSendWriteWithoutResponse:), as the quirk says.
  if (phone->owes_ready && phone->connected && quirks_.reports_readiness_after_flush &&
      !phone->withheld.contains(DelegateMethod::IsReadyToSendWriteWithoutResponse)) {
    emit([id](cb::CoreBluetoothDelegate& d) { d.is_ready_to_send_write_without_response(id); });
  }
  phone->owes_ready = false;
}

bool SimulatedCoreBluetooth::can_send_write_without_response(const cb::PeripheralId& id) {
  queue_.assert_on_queue("CBPeripheral.canSendWriteWithoutResponse");
  // False while the stack holds as many writes without response as it can.
  SimPhone* phone = find_phone(id);
  return phone != nullptr && phone->connected && phone->queued_writes < phone->write_capacity;
}

void SimulatedCoreBluetooth::set_notify_value(const cb::PeripheralId& id, cb::ObjectHandle handle, bool enabled) {
  queue_.assert_on_queue("setNotifyValue(_:for:)");
  SimPhone* phone = find_phone(id);
  SimCharacteristic* target = phone == nullptr ? nullptr : characteristic(*phone, handle);
  log("set_notify " + (target == nullptr ? std::string("?") : uuid_text(target->declared.uuid)) +
      (enabled ? " on" : " off"));
  if (target == nullptr || !phone->connected) return;
  if (enabled && held_for_pairing(
                     id, *phone, *target, [this, id, handle] { set_notify_value(id, handle, true); },
                     Answer{Answer::Kind::NotificationState, handle, {}, false, std::nullopt})) {
    return;
  }
  auto refusal = target->refusals.contains("notify") ? target->refusals["notify"] : cb::MaybeError{};
  // A characteristic that neither notifies nor indicates has nothing to turn on.
  if (!refusal && (target->declared.properties & (NOTIFY | INDICATE)) == 0) {
    refusal = att_error(6, "The request is not supported.");
  }
  if (!refusal) target->notifying = enabled;
  // A second request while one is unanswered, answered once for both, as the quirk says.
  const bool unanswered = std::any_of(phone->held_answers.begin(), phone->held_answers.end(), [&](const Answer& held) {
    return held.kind == Answer::Kind::NotificationState && held.handle == handle;
  });
  if (unanswered && quirks_.answers_notification_changes_once) return;
  // peripheral(_:didUpdateNotificationStateFor:error:) answers setNotifyValue(_:for:).
  answer(id, *phone, Answer{Answer::Kind::NotificationState, handle, {}, target->notifying, std::move(refusal)});
}

}  // namespace quorvin::testing_support
