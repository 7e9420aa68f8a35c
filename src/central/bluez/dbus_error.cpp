#include "central/bluez/dbus_error.h"

#include <array>
#include <string>

namespace quorvin::bluez {
namespace {

// Any message.
constexpr std::string_view ANY = {};

struct ErrorRow {
  std::string_view name;
  std::string_view message_prefix;  // the row applies when the message starts with it
  BleFailureKind kind;
};

// Replies with a kind of their own, first match wins. A kind whose failures carry a text keeps
// BlueZ's message as its detail; a time-out keeps the call's timeout.
constexpr std::array<ErrorRow, 15> ERROR_ROWS{{
    // The system's refusal: the bus policy does not let this user talk to BlueZ.
    {"org.freedesktop.DBus.Error.AccessDenied", ANY, BleFailureKind::PermissionRefused},
    {"org.bluez.Error.DoesNotExist", ANY, BleFailureKind::DeviceUnknown},
    {"org.freedesktop.DBus.Error.UnknownObject", ANY, BleFailureKind::DeviceUnknown},
    {"org.bluez.Error.NotConnected", ANY, BleFailureKind::PeripheralNotConnected},
    // bluetoothd's answer to ReadValue and WriteValue on a link that is down.
    {"org.bluez.Error.Failed", "Not connected", BleFailureKind::PeripheralNotConnected},
    // The bus daemon's answer for a bluetoothd that left the bus with the call unanswered:
    // the link went with it, and nothing is worth waiting for.
    {"org.freedesktop.DBus.Error.NoReply", "Message recipient disconnected", BleFailureKind::PeripheralNotConnected},
    {"org.freedesktop.DBus.Error.NoReply", ANY, BleFailureKind::TimedOut},
    {"org.freedesktop.DBus.Error.Timeout", ANY, BleFailureKind::TimedOut},
    {"org.bluez.Error.NotSupported", ANY, BleFailureKind::Unsupported},
    // The phone's refusals keep BlueZ's words. NotPermitted "Read not permitted" and "Write not
    // permitted" are ATT errors 0x02 and 0x03: the characteristic never allows it, so the
    // operation is not supported there.
    {"org.bluez.Error.NotPermitted", "Read not permitted", BleFailureKind::Unsupported},
    {"org.bluez.Error.NotPermitted", "Write not permitted", BleFailureKind::Unsupported},
    // NotPermitted "Not paired" stands for Insufficient Authentication or Encryption (0x05,
    // 0x0f), which pairing with the phone mends; "Notify acquired" for another client holding
    // the characteristic's notifications.
    {"org.bluez.Error.NotPermitted", ANY, BleFailureKind::RuntimeFailure},
    // ATT error 0x08, Insufficient Authorization: the phone's app declined. Not the system's
    // Bluetooth permission, which AccessDenied above reports.
    {"org.bluez.Error.NotAuthorized", ANY, BleFailureKind::RuntimeFailure},
    {"org.bluez.Error.Failed", ANY, BleFailureKind::RuntimeFailure},
    {"org.bluez.Error.InProgress", ANY, BleFailureKind::RuntimeFailure},
}};

constexpr std::string_view BLUEZ_ERROR_PREFIX = "org.bluez.Error.";

// BlueZ sometimes replies with an empty message; the name then says what went wrong.
std::string message_or_name(std::string_view name, std::string_view message) {
  return std::string(message.empty() ? name : message);
}

}  // namespace

BleFailure failure_from_dbus_error(std::string_view name, std::string_view message,
                                   std::chrono::nanoseconds call_timeout) {
  for (const ErrorRow& row : ERROR_ROWS) {
    if (row.name != name || !message.starts_with(row.message_prefix)) continue;
    switch (ble_failure_kind_row(row.kind).carries) {
      case BleFailureDetail::Text: return BleFailure{row.kind, message_or_name(name, message), {}};
      case BleFailureDetail::Duration: return BleFailure{row.kind, {}, call_timeout};
      case BleFailureDetail::None: break;
    }
    return BleFailure{row.kind, {}, {}};
  }
  if (name.starts_with(BLUEZ_ERROR_PREFIX)) {
    return BleFailure{BleFailureKind::RuntimeFailure, message_or_name(name, message), {}};
  }
  return BleFailure{BleFailureKind::OtherFailure, std::string(name) + ": " + std::string(message), {}};
}

}  // namespace quorvin::bluez
