// The framework's side of the simulation: what CBCentralManager and CBPeripheral do with each
// command. Runs on the queue, as the port's contract says.
#include "corebluetooth/simulated_corebluetooth.h"

#include <algorithm>

namespace quorvin::testing_support {
namespace {

constexpr std::uint32_t WRITE_WITHOUT_RESPONSE = 0x04;
constexpr std::uint32_t WRITE = 0x08;
constexpr std::uint32_t NOTIFY = 0x10;
constexpr std::uint32_t INDICATE = 0x20;

cb::CbError att_error(long code, std::string text) {
  return cb::CbError{cb::CbError::Domain::Att, code, std::move(text), {}};
}

bool matches(const std::vector<Uuid128>& wanted, const Uuid128& uuid) {
  return wanted.empty() || std::find(wanted.begin(), wanted.end(), uuid) != wanted.end();
}

}  // namespace

SimulatedCoreBluetooth::SimulatedCoreBluetooth(cb::ManagerState state, cb::Authorization authorization)
    : state_(state), authorization_(authorization) {}

SimulatedCoreBluetooth::~SimulatedCoreBluetooth() { queue_.stop(); }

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
    if (delegate_ != nullptr) event(*delegate_);
  });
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

void SimulatedCoreBluetooth::scan_for_peripherals(const std::vector<Uuid128>& services, bool allow_duplicates) {
  std::string entry = "scan";
  for (const Uuid128& service : services) entry.append(" ").append(uuid_text(service));
  if (allow_duplicates) entry.append(" duplicates");
  log(std::move(entry));
  // Commands to a manager that is not powered on are ignored.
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
  // A service filter reports only peripherals advertising one of its services; the overflow
  // area counts for a scan that asks for its UUIDs explicitly.
  const auto advertised = [&](const Uuid128& service) {
    const auto& main = advertisement.service_uuids;
    const auto& overflow = advertisement.overflow_service_uuids;
    return std::find(main.begin(), main.end(), service) != main.end() ||
           std::find(overflow.begin(), overflow.end(), service) != overflow.end();
  };
  if (!scan_filter_.empty() && std::none_of(scan_filter_.begin(), scan_filter_.end(), advertised)) {
    return "unheard: filtered out";
  }
  // Without duplicates allowed, repeated discoveries of a peripheral are coalesced into one.
  const bool repeat = std::find(heard_this_scan_.begin(), heard_this_scan_.end(), id) != heard_this_scan_.end();
  if (repeat && !allow_duplicates_) return "unheard: duplicate";
  heard_this_scan_.push_back(id);
  phone.known = true;
  // The peripheral's GAP name comes with it, apart from the advertised local name.
  const std::optional<std::string> name = phone.name.empty() ? std::nullopt : std::optional(phone.name);
  emit(
      [id, name, advertisement, rssi](cb::CoreBluetoothDelegate& d) { d.did_discover(id, name, advertisement, rssi); });
  return "heard";
}

void SimulatedCoreBluetooth::stop_scan() {
  log("stop_scan");
  // stopScan(): no discovery is reported after it.
  scanning_ = false;
}

std::vector<cb::PeripheralId> SimulatedCoreBluetooth::retrieve_connected_peripherals(
    const std::vector<Uuid128>& services) {
  std::vector<cb::PeripheralId> linked;
  if (state_ != cb::ManagerState::PoweredOn) return linked;
  // Peripherals connected to the system, by any application, that contain one of the services.
  for (auto& [id, phone] : phones_) {
    if (!phone.connected && !phone.other_app_link) continue;
    const bool offers = std::any_of(phone.services.begin(), phone.services.end(), [&](const SimService& service) {
      return std::find(services.begin(), services.end(), service.uuid) != services.end();
    });
    if (offers) {
      phone.known = true;
      linked.push_back(id);
    }
  }
  return linked;
}

bool SimulatedCoreBluetooth::connect(const cb::PeripheralId& id) {
  log("connect " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  // retrievePeripherals(withIdentifiers:) finds only peripherals the system has seen.
  if (phone == nullptr || !phone->known) return false;
  if (state_ != cb::ManagerState::PoweredOn) return true;
  if (phone->connected || phone->connecting) return true;
  phone->connecting = true;
  // Connection attempts do not time out: out of range, it stays pending.
  if (phone->in_range || phone->other_app_link) queue_.post([this, id] { complete_connection(id); });
  return true;
}

void SimulatedCoreBluetooth::complete_connection(const cb::PeripheralId& id) {
  SimPhone* phone = find_phone(id);
  if (phone == nullptr || !phone->connecting) return;
  phone->connecting = false;
  phone->connected = true;
  // A local connection to a link another app holds attaches to it; centralManager(_:didConnect:).
  emit([id](cb::CoreBluetoothDelegate& d) { d.did_connect(id); });
}

void SimulatedCoreBluetooth::end_connection(SimPhone& phone) {
  phone.connected = false;
  phone.connecting = false;
  phone.queued_writes = 0;
  phone.owes_ready = false;
  // Notifications are registered per application and end with its connection; so does the
  // discovered GATT table (services is nil until discovered again).
  for (auto& service : phone.services) {
    service.handle = 0;
    for (auto& characteristic : service.characteristics) {
      characteristic.handle = 0;
      characteristic.notifying = false;
    }
  }
}

void SimulatedCoreBluetooth::cancel_peripheral_connection(const cb::PeripheralId& id) {
  log("cancel " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  if (phone == nullptr || (!phone->connected && !phone->connecting)) return;
  // Cancels only this app's connection: a link other apps hold stays up, and the app is told
  // with centralManager(_:didDisconnectPeripheral:error:), error nil.
  end_connection(*phone);
  emit([id](cb::CoreBluetoothDelegate& d) { d.did_disconnect(id, std::nullopt); });
}

cb::PeripheralState SimulatedCoreBluetooth::peripheral_state(const cb::PeripheralId& id) {
  // CBPeripheral.state is this app's connection, whatever other apps hold.
  SimPhone* phone = find_phone(id);
  if (phone == nullptr) return cb::PeripheralState::Disconnected;
  if (phone->connected) return cb::PeripheralState::Connected;
  return phone->connecting ? cb::PeripheralState::Connecting : cb::PeripheralState::Disconnected;
}

void SimulatedCoreBluetooth::discover_services(const cb::PeripheralId& id, const std::vector<Uuid128>& services) {
  log("discover_services " + uuid_text(id));
  SimPhone* phone = find_phone(id);
  // Peripheral commands need this app's connection; without it they are ignored.
  if (phone == nullptr || !phone->connected) return;
  // A nil list discovers every service; discovered ones then appear in CBPeripheral.services.
  for (auto& service : phone->services) {
    if (service.handle == 0 && matches(services, service.uuid)) service.handle = next_handle_++;
  }
  emit([id](cb::CoreBluetoothDelegate& d) { d.did_discover_services(id, std::nullopt); });
}

std::vector<cb::ServiceInfo> SimulatedCoreBluetooth::services(const cb::PeripheralId& id) {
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
    emit([id, service](cb::CoreBluetoothDelegate& d) { d.did_discover_characteristics(id, service, std::nullopt); });
    return;
  }
}

std::vector<cb::CharacteristicInfo> SimulatedCoreBluetooth::characteristics(const cb::PeripheralId& id,
                                                                            cb::ObjectHandle service) {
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
  SimPhone* phone = find_phone(id);
  SimCharacteristic* target = phone == nullptr ? nullptr : characteristic(*phone, handle);
  log("read " + (target == nullptr ? std::string("?") : uuid_text(target->declared.uuid)));
  if (target == nullptr || !phone->connected) return;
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
  std::function<void(cb::CoreBluetoothDelegate&)> answer;
  if (const auto refusal = target->refusals.find("read"); refusal != target->refusals.end()) {
    answer = [id, handle, error = refusal->second](cb::CoreBluetoothDelegate& d) {
      d.did_update_value(id, handle, {}, error);
    };
  } else {
    answer = [id, handle, value = target->declared.value](cb::CoreBluetoothDelegate& d) {
      d.did_update_value(id, handle, value, std::nullopt);
    };
  }
  if (phone->hold_reads) {
    phone->held_answers.push_back(std::move(answer));
  } else {
    emit(std::move(answer));
  }
}

void SimulatedCoreBluetooth::write_value(const cb::PeripheralId& id, cb::ObjectHandle handle, const Bytes& value,
                                         cb::WriteType type) {
  SimPhone* phone = find_phone(id);
  SimCharacteristic* target = phone == nullptr ? nullptr : characteristic(*phone, handle);
  const bool command = type == cb::WriteType::WithoutResponse;
  log("write " + (target == nullptr ? std::string("?") : uuid_text(target->declared.uuid)) +
      (command ? " without response" : " with response"));
  if (target == nullptr || !phone->connected) return;
  if (!command) {
    auto refusal = target->refusals.contains("write") ? target->refusals["write"] : cb::MaybeError{};
    // The phone refuses a write request to a characteristic that does not allow one.
    if (!refusal && (target->declared.properties & WRITE) == 0) refusal = att_error(3, "Writing is not permitted.");
    if (!refusal) target->received.emplace_back(value, "request");
    emit([id, handle, refusal](cb::CoreBluetoothDelegate& d) { d.did_write_value(id, handle, refusal); });
    return;
  }
  // A write without response gets no answer and no error, whatever becomes of it; one the stack
  // cannot take now (canSendWriteWithoutResponse false) is lost.
  if ((target->declared.properties & WRITE_WITHOUT_RESPONSE) == 0 || phone->queued_writes >= phone->write_capacity) {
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

void SimulatedCoreBluetooth::flush_writes(const cb::PeripheralId& id) {
  SimPhone* phone = find_phone(id);
  if (phone == nullptr) return;
  phone->flush_posted = false;
  phone->queued_writes = 0;
  // Flushing the writes turns canSendWriteWithoutResponse true again and calls
  // peripheralIsReady(toSendWriteWithoutResponse:).
  if (phone->owes_ready && phone->connected) {
    emit([id](cb::CoreBluetoothDelegate& d) { d.is_ready_to_send_write_without_response(id); });
  }
  phone->owes_ready = false;
}

bool SimulatedCoreBluetooth::can_send_write_without_response(const cb::PeripheralId& id) {
  // False while the stack holds as many writes without response as it can.
  SimPhone* phone = find_phone(id);
  return phone != nullptr && phone->connected && phone->queued_writes < phone->write_capacity;
}

void SimulatedCoreBluetooth::set_notify_value(const cb::PeripheralId& id, cb::ObjectHandle handle, bool enabled) {
  SimPhone* phone = find_phone(id);
  SimCharacteristic* target = phone == nullptr ? nullptr : characteristic(*phone, handle);
  log("set_notify " + (target == nullptr ? std::string("?") : uuid_text(target->declared.uuid)) +
      (enabled ? " on" : " off"));
  if (target == nullptr || !phone->connected) return;
  auto refusal = target->refusals.contains("notify") ? target->refusals["notify"] : cb::MaybeError{};
  // A characteristic that neither notifies nor indicates has nothing to turn on.
  if (!refusal && (target->declared.properties & (NOTIFY | INDICATE)) == 0) {
    refusal = att_error(6, "The request is not supported.");
  }
  if (!refusal) target->notifying = enabled;
  // peripheral(_:didUpdateNotificationStateFor:error:) answers setNotifyValue(_:for:).
  emit([id, handle, notifying = target->notifying, refusal](cb::CoreBluetoothDelegate& d) {
    d.did_update_notification_state(id, handle, notifying, refusal);
  });
}

}  // namespace quorvin::testing_support
