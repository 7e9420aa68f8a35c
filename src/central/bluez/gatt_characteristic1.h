#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "central/central.h"

namespace quorvin::bluez {

// The GATT property bits of a characteristic from BlueZ's `Flags` strings. BlueZ also lists
// permissions ("encrypt-read", "authorize", ...) among them; those carry no property bit.
std::uint8_t gatt_properties_from_flags(const std::vector<std::string>& flags);

// The `type` option of WriteValue: "command" for a write without response, "request"
// otherwise. BlueZ refuses a command to a characteristic that does not allow one, so such a
// write goes out as a request and still completes.
std::string_view write_type_option(WriteMode mode, std::uint8_t properties);

}  // namespace quorvin::bluez
