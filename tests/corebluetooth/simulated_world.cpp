// The world's side of the simulation: the manager's state, the radio, the phones and other
// applications, as the test moves them; and what they hold, as the test asks. Each member runs
// on the queue and returns once it has, so its events are queued behind what came before.
#include <algorithm>
#include <stdexcept>

#include "common/hex_text.h"
#include "corebluetooth/simulated_corebluetooth.h"

namespace quorvin::testing_support {

cb::PeripheralId SimulatedCoreBluetooth::add_phone(Phone phone) {
  cb::PeripheralId id;
  queue_.sync([&] {
    // The identifier is the Mac's own for the peripheral, unrelated to its address.
    const std::uint64_t number = next_phone_++;
    id.bytes = {0x51, 0x4d, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,
                0x80, 0x00, 0,    0,    0,    0,    0,    static_cast<std::uint8_t>(number)};
    SimPhone& added = phones_[id];
    added.name = std::move(phone.name);
    for (auto& service : phone.services) {
      SimService simulated{service.uuid, 0, {}};
      for (auto& characteristic : service.characteristics) {
        simulated.characteristics.push_back(SimCharacteristic{std::move(characteristic), 0, false, {}, {}, {}});
      }
      added.services.push_back(std::move(simulated));
    }
  });
  return id;
}

void SimulatedCoreBluetooth::set_quirks(Quirks quirks) {
  queue_.sync([&] { quirks_ = std::move(quirks); });
}

void SimulatedCoreBluetooth::set_state(cb::ManagerState state, cb::Authorization authorization) {
  queue_.sync([&] {
    const bool was_on = state_ == cb::ManagerState::PoweredOn;
    state_ = state;
    authorization_ = authorization;
    emit([state, authorization](cb::CoreBluetoothDelegate& d) { d.did_update_state(state, authorization); });
    if (!was_on || state == cb::ManagerState::PoweredOn) return;
    // centralManagerDidUpdateState(_:): below powered on, scanning has stopped and previously
    // connected peripherals are disconnected; with the radio off, no application keeps a link.
    // Whether each connection is reported is the quirk's; the error codes are ours, as the
    // documentation names none for these events.
    scanning_ = false;
    for (auto& [id, phone] : phones_) {
      phone.other_app_link = false;
      if (!phone.connected) {
        // A cancelled connection whose end the phone still held is over now, and reported as
        // the quirk says.
        for (auto& held : std::exchange(phone.held_answers, {})) {
          if (quirks_.power_off_reports_disconnections) deliver(id, std::move(held));
        }
      }
      if (!phone.connected && !phone.connecting) continue;
      const bool was_connected = phone.connected;
      end_connection(id, phone, std::nullopt);
      if (!quirks_.power_off_reports_disconnections) continue;
      if (was_connected) {
        const cb::CbError reason{cb::CbError::Domain::Core, 7, "The specified device has disconnected from us.", {}};
        emit([id = id, reason](cb::CoreBluetoothDelegate& d) { d.did_disconnect(id, reason); });
      } else {
        const cb::CbError reason{cb::CbError::Domain::Core, 10, "Connection failed.", {}};
        emit([id = id, reason](cb::CoreBluetoothDelegate& d) { d.did_fail_to_connect(id, reason); });
      }
    }
  });
}

std::string SimulatedCoreBluetooth::advertise(const cb::PeripheralId& id, cb::Advertisement advertisement, int rssi) {
  std::string outcome;
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    outcome = hear(id, *phone, advertisement, rssi);
  });
  return outcome;
}

void SimulatedCoreBluetooth::start_advertising(const cb::PeripheralId& id, cb::Advertisement advertisement, int rssi) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->advertising.emplace(advertisement, rssi);
    hear(id, *phone, advertisement, rssi);
  });
}

void SimulatedCoreBluetooth::stop_advertising(const cb::PeripheralId& id) {
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) phone->advertising.reset();
  });
}

std::string SimulatedCoreBluetooth::notify(const cb::PeripheralId& id, const Uuid128& uuid, Bytes value) {
  std::string outcome;
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    if (target == nullptr) throw std::invalid_argument("no such characteristic");
    // Only an application that turned notifications on, and is connected, receives them.
    if (!phone->connected) {
      outcome = "dropped: not connected here";
    } else if (!target->notifying) {
      outcome = "dropped: not notifying here";
    } else {
      emit([id, handle = target->handle, value = std::move(value)](cb::CoreBluetoothDelegate& d) {
        d.did_update_value(id, handle, value, std::nullopt);
      });
      outcome = "delivered";
    }
  });
  return outcome;
}

void SimulatedCoreBluetooth::notify_during_next_read(const cb::PeripheralId& id, const Uuid128& uuid, Bytes value,
                                                     std::optional<Uuid128> notifying) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    if (target == nullptr || characteristic_by_uuid(*phone, notifying.value_or(uuid)) == nullptr) {
      throw std::invalid_argument("no such characteristic");
    }
    target->notify_during_read.emplace_back(notifying.value_or(uuid), std::move(value));
  });
}

void SimulatedCoreBluetooth::refuse(const cb::PeripheralId& id, const Uuid128& uuid, const std::string& operation,
                                    cb::MaybeError error) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    if (target == nullptr) throw std::invalid_argument("no such characteristic");
    if (error) {
      target->refusals[operation] = error;
    } else {
      target->refusals.erase(operation);
    }
  });
}

void SimulatedCoreBluetooth::set_other_app_link(const cb::PeripheralId& id, bool linked) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->other_app_link = linked;
    // Giving up its own use leaves this app's connection alone; the link stays while anyone uses it.
  });
}

void SimulatedCoreBluetooth::this_process_exits() {
  queue_.sync([&] {
    // The process's framework objects go with it: "Pending attempts are cancelled automatically
    // upon deallocation of peripheral" (connectPeripheral:options: in CBCentralManager.h), and
    // its connections are local to it, as cancelPeripheralConnection(_:) calls them ("other apps
    // may still have a connection to the peripheral"): the link outlives it only in theirs.
    // Nobody is left to be told.
    delegate_ = nullptr;
    scanning_ = false;
    for (auto& [id, phone] : phones_) {
      if (phone.connected || phone.connecting) end_connection(id, phone, std::nullopt);
    }
  });
}

void SimulatedCoreBluetooth::drop_link(const cb::PeripheralId& id, cb::CbError reason) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->other_app_link = false;
    if (!phone->connected) return;
    end_connection(id, *phone, quirks_.in_flight_on_link_loss);
    // centralManager(_:didDisconnectPeripheral:error:): a lost link arrives with its reason.
    emit([id, reason](cb::CoreBluetoothDelegate& d) { d.did_disconnect(id, reason); });
  });
}

void SimulatedCoreBluetooth::set_in_range(const cb::PeripheralId& id, bool in_range) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->in_range = in_range;
    if (in_range && phone->connecting) queue_.post([this, id] { complete_connection(id); });
  });
}

void SimulatedCoreBluetooth::fail_next_connection(const cb::PeripheralId& id, cb::CbError error) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->next_connection_fails = std::move(error);
  });
}

void SimulatedCoreBluetooth::change_services(const cb::PeripheralId& id, SimPhone& phone,
                                             const std::function<bool(const SimService&)>& moved) {
  std::vector<cb::ObjectHandle> invalidated;
  for (auto& service : phone.services) {
    if (!moved(service)) continue;
    if (service.handle != 0) invalidated.push_back(service.handle);
    if (!quirks_.answers_discovery_of_invalidated_services) {
      std::erase_if(phone.held_answers, [&](const Answer& held) {
        return held.kind == Answer::Kind::Characteristics && held.handle == service.handle;
      });
    }
    // Back at another place in the database: new objects, found only by discovering again,
    // and the phone's client configuration starts over.
    service.handle = 0;
    for (auto& characteristic : service.characteristics) {
      characteristic.handle = 0;
      characteristic.notifying = false;
    }
  }
  // peripheral(_:didModifyServices:) "includes any changed services that you previously
  // discovered": a service added, or moved before this process discovered it, makes the list
  // empty, and is a change all the same.
  if (phone.connected) {
    emit([id, invalidated](cb::CoreBluetoothDelegate& d) { d.did_modify_services(id, invalidated); });
  }
}

void SimulatedCoreBluetooth::modify_services(const cb::PeripheralId& id) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    change_services(id, *phone, [](const SimService&) { return true; });
  });
}

void SimulatedCoreBluetooth::move_service(const cb::PeripheralId& id, const Uuid128& service) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    change_services(id, *phone, [&](const SimService& candidate) { return candidate.uuid == service; });
  });
}

void SimulatedCoreBluetooth::add_service(const cb::PeripheralId& id, Service service) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    SimService added{service.uuid, 0, {}};
    for (auto& characteristic : service.characteristics) {
      added.characteristics.push_back(SimCharacteristic{std::move(characteristic), 0, false, {}, {}, {}});
    }
    phone->services.push_back(std::move(added));
    change_services(id, *phone, [](const SimService&) { return false; });
  });
}

cb::PeripheralId SimulatedCoreBluetooth::rotate_address(const cb::PeripheralId& id) {
  cb::PeripheralId rotated;
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    if (phone->connected || phone->connecting) throw std::invalid_argument("a connected phone keeps its address");
    rotated = id;
    rotated.bytes[14] = static_cast<std::uint8_t>(next_phone_++);
    SimPhone moved;
    moved.name = phone->name;
    moved.services = phone->services;
    moved.in_range = phone->in_range;
    moved.advertising = std::exchange(phone->advertising, std::nullopt);
    // The old address is gone from the air: nothing answers there any more.
    phone->in_range = false;
    phones_.emplace(rotated, std::move(moved));
    SimPhone& now = phones_.at(rotated);
    if (now.advertising) hear(rotated, now, now.advertising->first, now.advertising->second);
  });
  return rotated;
}

void SimulatedCoreBluetooth::let_connection_outrun_next_cancel(const cb::PeripheralId& id) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->outruns_cancel = true;
  });
}

void SimulatedCoreBluetooth::set_att_mtu(const cb::PeripheralId& id, int mtu) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->att_mtu = mtu;
  });
}

void SimulatedCoreBluetooth::set_write_without_response_capacity(const cb::PeripheralId& id, int capacity) {
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) phone->write_capacity = capacity;
  });
}

void SimulatedCoreBluetooth::hold_writes_without_response(const cb::PeripheralId& id, bool hold) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) return;
    phone->hold_writes = hold;
    if (!hold && phone->queued_writes > 0 && !phone->flush_posted) {
      phone->flush_posted = true;
      queue_.post([this, id] { flush_writes(id); });
    }
  });
}

void SimulatedCoreBluetooth::hold_answers(const cb::PeripheralId& id, bool hold) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->hold_answers = hold;
    release_answers(id, *phone);
  });
}

void SimulatedCoreBluetooth::hold(const cb::PeripheralId& id, DelegateMethod method, bool hold) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    if (hold) {
      phone->held_methods.insert(method);
    } else {
      phone->held_methods.erase(method);
    }
    release_answers(id, *phone);
  });
}

void SimulatedCoreBluetooth::withhold(const cb::PeripheralId& id, DelegateMethod method, bool withheld) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    if (withheld) {
      phone->withheld.insert(method);
    } else {
      phone->withheld.erase(method);
    }
  });
}

void SimulatedCoreBluetooth::hold_notification_answers(const cb::PeripheralId& id, bool hold) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->hold_notification_answers = hold;
    release_answers(id, *phone);
  });
}

void SimulatedCoreBluetooth::post(Task task) {
  // Counted once queued, so that a test that saw the count can drain the queue past the task.
  queue_.post(std::move(task));
  // Notified under the lock: a test that saw the count may end the simulation straight away.
  std::lock_guard lock(posts_mutex_);
  ++posts_;
  posts_changed_.notify_all();
}

std::uint64_t SimulatedCoreBluetooth::posts() {
  std::lock_guard lock(posts_mutex_);
  return posts_;
}

bool SimulatedCoreBluetooth::wait_for_posts(std::uint64_t count) {
  std::unique_lock lock(posts_mutex_);
  return posts_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_ >= count; });
}

bool SimulatedCoreBluetooth::linked(const cb::PeripheralId& id) {
  bool linked = false;
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) linked = phone->connected || phone->other_app_link;
  });
  return linked;
}

bool SimulatedCoreBluetooth::connected_here(const cb::PeripheralId& id) {
  bool connected = false;
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) connected = phone->connected;
  });
  return connected;
}

bool SimulatedCoreBluetooth::notifying(const cb::PeripheralId& id, const Uuid128& uuid) {
  bool on = false;
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    on = target != nullptr && target->notifying;
  });
  return on;
}

std::pair<std::string, std::string> SimulatedCoreBluetooth::last_write(const cb::PeripheralId& id,
                                                                       const Uuid128& uuid) {
  std::pair<std::string, std::string> last;
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    if (target != nullptr && !target->received.empty()) {
      last = {hex_text(target->received.back().first), target->received.back().second};
    }
  });
  return last;
}

std::vector<std::string> SimulatedCoreBluetooth::writes(const cb::PeripheralId& id, const Uuid128& uuid) {
  std::vector<std::string> values;
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    if (target == nullptr) return;
    for (const auto& [value, type] : target->received) values.push_back(hex_text(value));
  });
  return values;
}

int SimulatedCoreBluetooth::dropped_writes(const cb::PeripheralId& id) {
  int dropped = 0;
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) dropped = phone->dropped_writes;
  });
  return dropped;
}

bool SimulatedCoreBluetooth::scanning() {
  bool on = false;
  queue_.sync([&] { on = scanning_; });
  return on;
}

std::vector<std::string> SimulatedCoreBluetooth::commands() {
  // Whatever runs on the queue now is done first.
  queue_.sync([] {});
  return log_->all();
}

int SimulatedCoreBluetooth::held_peripherals() {
  int held = 0;
  queue_.sync([&] {
    for (const auto& [id, phone] : phones_) held += phone.held ? 1 : 0;
  });
  return held;
}

}  // namespace quorvin::testing_support
