// The simulation's pairing: characteristics the phone keeps for trusted devices, the system's
// pairing dialog and the bond it leaves, and a phone whose user removed the bond.
//
// Apple documents the peripheral's side ("Use Sufficiently Secure Characteristic Values", Core
// Bluetooth Programming Guide): the first time a central reads, writes or subscribes to such a
// characteristic, the framework pairs, the central's system shows its pairing dialog, and the
// request goes on once the pairing succeeds. Declined, the request fails with the phone's
// CBATTError (insufficientEncryption; .insufficientAuthentication where the characteristic
// wants an authenticated key), as other projects report (hbldh/bleak#498, "Encryption is
// insufficient"). The bond is the system's: later connections encrypt with it and ask nothing.
// A phone whose user removed the bond refuses it: CBError.peerRemovedPairingInformation, at
// connect and, for a link up, as the reason of its disconnection.
#include "corebluetooth/simulated_corebluetooth.h"

#include <stdexcept>

namespace quorvin::testing_support {

bool SimulatedCoreBluetooth::held_for_pairing(const cb::PeripheralId& id, SimPhone& phone,
                                              const SimCharacteristic& target, std::function<void()> again,
                                              Answer refused) {
  if (!target.declared.encryption_required || phone.bonded) return false;
  phone.awaiting_pairing.push_back(
      [this, id, again = std::move(again), refused = std::move(refused)](bool paired) mutable {
        if (paired) {
          again();
          return;
        }
        SimPhone* held = find_phone(id);
        if (held == nullptr || !held->connected) return;
        refused.error = cb::CbError{cb::CbError::Domain::Att, 15, "Encryption is insufficient.", {}};
        answer(id, *held, std::move(refused));
      });
  if (!phone.dialog) {
    phone.dialog = true;
    const std::uint64_t generation = ++phone.dialog_generation;
    queue_.post_after(PAIRING_LIMIT, [this, id, generation] {
      SimPhone* waiting = find_phone(id);
      if (waiting == nullptr || !waiting->dialog || waiting->dialog_generation != generation) return;
      // Nobody answered: the pairing gives up, and the link with it.
      waiting->dialog = false;
      waiting->awaiting_pairing.clear();
      drop_for_pairing(id, *waiting, cb::CbError{cb::CbError::Domain::Core, 15, "Encryption timed out", {}});
    });
  }
  return true;
}

void SimulatedCoreBluetooth::end_pairing(const cb::PeripheralId& id, SimPhone& phone, bool paired) {
  phone.dialog = false;
  if (paired) phone.bonded = true;
  for (auto& waiting : std::exchange(phone.awaiting_pairing, {})) waiting(paired);
  if (!paired && quirks_.declined_pairing_drops_link && phone.connected) {
    drop_for_pairing(id, phone, cb::CbError{cb::CbError::Domain::Core, 7, "The specified device has disconnected", {}});
  }
}

void SimulatedCoreBluetooth::drop_for_pairing(const cb::PeripheralId& id, SimPhone& phone, cb::CbError reason) {
  phone.other_app_link = false;
  if (!phone.connected) return;
  end_connection(id, phone, quirks_.in_flight_on_link_loss);
  emit([id, reason = std::move(reason)](cb::CoreBluetoothDelegate& d) { d.did_disconnect(id, reason); });
}

void SimulatedCoreBluetooth::require_encryption(const cb::PeripheralId& id, const Uuid128& uuid) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    SimCharacteristic* target = phone == nullptr ? nullptr : characteristic_by_uuid(*phone, uuid);
    if (target == nullptr) throw std::invalid_argument("no such characteristic");
    target->declared.encryption_required = true;
  });
}

bool SimulatedCoreBluetooth::pairing_dialog_shown(const cb::PeripheralId& id) {
  bool shown = false;
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) shown = phone->dialog;
  });
  return shown;
}

void SimulatedCoreBluetooth::answer_pairing_dialog(const cb::PeripheralId& id, bool accept) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr || !phone->dialog) throw std::invalid_argument("no pairing dialog for this phone");
    end_pairing(id, *phone, accept);
  });
}

bool SimulatedCoreBluetooth::bonded(const cb::PeripheralId& id) {
  bool bonded = false;
  queue_.sync([&] {
    if (SimPhone* phone = find_phone(id)) bonded = phone->bonded;
  });
  return bonded;
}

void SimulatedCoreBluetooth::phone_removes_pairing(const cb::PeripheralId& id) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->removed_pairing = true;
    drop_for_pairing(id, *phone, cb::CbError{cb::CbError::Domain::Core, 14, "Peer removed pairing information", {}});
  });
}

void SimulatedCoreBluetooth::remove_pairing_in_settings(const cb::PeripheralId& id) {
  queue_.sync([&] {
    SimPhone* phone = find_phone(id);
    if (phone == nullptr) throw std::invalid_argument("no such phone");
    phone->bonded = false;
    phone->removed_pairing = false;
  });
}

}  // namespace quorvin::testing_support
