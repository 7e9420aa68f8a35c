#pragma once

#include <chrono>
#include <string_view>

#include "central/ble_failure.h"

namespace quorvin::bluez {

// The one translation of a D-Bus error reply (its name and message) into a failure kind.
// `call_timeout` is the timeout the failed call was sent with: a call that got no reply
// reports how long it was allowed to wait.
BleFailure failure_from_dbus_error(std::string_view name, std::string_view message,
                                   std::chrono::nanoseconds call_timeout);

}  // namespace quorvin::bluez
