#pragma once

#include <chrono>
#include <optional>

#include "central/ble_failure.h"

namespace quorvin::bluez {

// What the central saw around a GATT call (read, write, turning notifications on) that
// bluetoothd failed the way it fails a call whose link went down under it.
struct GattCallAftermath {
  bool link_went_down = false;         // BlueZ reported the link down with the failure
  bool paired = false;                 // bluetoothd holds a bond with the device (Device1.Paired)
  std::chrono::nanoseconds waited{0};  // from the call to its failure
};

// bluetoothd's answer to a GATT call whose ATT bearer went down with the call pending:
// gatt-client's process_error finds no PDU and makes it BT_ATT_ERROR_UNLIKELY, which
// create_gatt_dbus_error (src/gatt-client.c) words as "Operation failed with ATT error: 0x0e".
bool lost_with_its_bearer(const BleFailure& failure);

// The pairing failure behind such a GATT failure, or nothing when it was not one.
//
// bluetoothd raises the link's security by itself when the phone answers Insufficient
// Encryption or Authentication (change_security in src/shared/att.c) and repeats the request
// once the link is encrypted; when the pairing fails the kernel takes the ATT bearer down, and
// the link with it ("disconnected: Permission denied"). So a failed pairing shows as the
// request failing with its bearer and the link going down:
// - with no bond: the phone refused (its user tapped Cancel, or bluetoothd's agent refused), or,
//   after the kernel's 30-second pairing limit, nobody answered;
// - with a bond: the phone asked for more than the key gives, an authenticated key (Insufficient
//   Authentication again on an encrypted link), which Just Works pairing cannot make.
// `step_limit`: the kernel's limit on a step of a pairing (SMP_TIMEOUT, 30 s); a call that failed
// after it waited for a phone's user whose answer never came.
std::optional<BleFailure> pairing_failure_of_gatt_call(const BleFailure& failure, const GattCallAftermath& aftermath,
                                                       std::chrono::nanoseconds step_limit);

// The pairing failure behind a failed Device1.Connect, or nothing. bluetoothd encrypts the link
// to a bonded LE device as it connects (device_connect_le in src/device.c asks for
// BT_IO_SEC_MEDIUM when the device is paired); a phone that forgot the bond refuses the key, the
// link comes up and goes down at once, and att_connect_cb answers every such failure as
// "le-connection-abort-by-local".
std::optional<BleFailure> pairing_failure_of_connect(const BleFailure& failure, bool paired, bool link_came_up);

// bluetoothd's answer to a Connect whose ATT connection failed (att_connect_cb in src/device.c):
// the only failure of a Connect that can be a bond the phone forgot.
bool connection_aborted(const BleFailure& failure);

}  // namespace quorvin::bluez
