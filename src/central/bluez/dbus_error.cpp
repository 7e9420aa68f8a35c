#include "dbus_error.h"

#include <array>
#include <string>

namespace quorvin::bluez {
namespace {

struct ErrorRow {
  std::string_view name;
  BleFailureKind kind;
};

// Names with a kind of their own. Unsupported keeps BlueZ's message as its detail; a missing
// reply keeps the call's timeout.
constexpr std::array<ErrorRow, 8> NAMED_ERRORS{{
    {"org.bluez.Error.NotAuthorized", BleFailureKind::PermissionRefused},
    {"org.freedesktop.DBus.Error.AccessDenied", BleFailureKind::PermissionRefused},
    {"org.bluez.Error.DoesNotExist", BleFailureKind::DeviceUnknown},
    {"org.freedesktop.DBus.Error.UnknownObject", BleFailureKind::DeviceUnknown},
    {"org.bluez.Error.NotConnected", BleFailureKind::PeripheralNotConnected},
    {"org.bluez.Error.NotSupported", BleFailureKind::Unsupported},
    {"org.freedesktop.DBus.Error.NoReply", BleFailureKind::TimedOut},
    {"org.freedesktop.DBus.Error.Timeout", BleFailureKind::TimedOut},
}};

constexpr std::string_view BLUEZ_ERROR_PREFIX = "org.bluez.Error.";

// BlueZ sometimes replies with an empty message; the name then says what went wrong.
std::string message_or_name(std::string_view name, std::string_view message) {
  return std::string(message.empty() ? name : message);
}

}  // namespace

BleFailure failure_from_dbus_error(std::string_view name, std::string_view message,
                                   std::chrono::nanoseconds call_timeout) {
  for (const ErrorRow& row : NAMED_ERRORS) {
    if (row.name != name) continue;
    switch (row.kind) {
      case BleFailureKind::Unsupported:
        return BleFailure{row.kind, message_or_name(name, message), {}};
      case BleFailureKind::TimedOut:
        return BleFailure{row.kind, {}, call_timeout};
      default:
        return BleFailure{row.kind, {}, {}};
    }
  }
  if (name.starts_with(BLUEZ_ERROR_PREFIX)) {
    return BleFailure{BleFailureKind::RuntimeFailure, message_or_name(name, message), {}};
  }
  return BleFailure{BleFailureKind::OtherFailure, std::string(name) + ": " + std::string(message), {}};
}

}  // namespace quorvin::bluez
