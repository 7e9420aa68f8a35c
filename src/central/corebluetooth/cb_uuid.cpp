#include "central/corebluetooth/cb_uuid.h"

#include <algorithm>

namespace quorvin::corebluetooth {
namespace {

// 00000000-0000-1000-8000-00805f9b34fb: a short UUID takes the place of its first bytes.
constexpr Uuid128 BLUETOOTH_BASE_UUID{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};

}  // namespace

std::optional<Uuid128> uuid_from_cbuuid_data(std::span<const std::uint8_t> data) {
  Uuid128 uuid = BLUETOOTH_BASE_UUID;
  switch (data.size()) {
    case 2: std::copy(data.begin(), data.end(), uuid.bytes.begin() + 2); return uuid;
    case 4:
    case 16: std::copy(data.begin(), data.end(), uuid.bytes.begin()); return uuid;
    default: return std::nullopt;
  }
}

}  // namespace quorvin::corebluetooth
