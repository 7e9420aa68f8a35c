#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "central/uuid.h"

namespace quorvin::corebluetooth {

// The 128-bit form of CBUUID.data, which holds a 16-bit or 32-bit UUID in its short form
// (the Bluetooth base UUID supplies the rest) and any other in all 16 bytes, network order.
// Nothing for any other length.
std::optional<Uuid128> uuid_from_cbuuid_data(std::span<const std::uint8_t> data);

}  // namespace quorvin::corebluetooth
