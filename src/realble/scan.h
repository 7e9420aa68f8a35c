#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "central/central.h"
#include "protocol/op_error.h"

namespace quorvin {

// How long a scan listens before it lists what the central heard.
inline constexpr std::chrono::nanoseconds SCAN_WINDOW = std::chrono::seconds(2) + std::chrono::milliseconds(500);

struct FoundDevice {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int32_t> rssi;
  PeripheralHandle peripheral;
};

// Listens for `window` for peripherals advertising `service`, then reports each peripheral the
// central knows that advertises it, in the central's order. Runs on a BleRuntime executor.
asio::awaitable<OpResult<std::vector<FoundDevice>>> scan_for_service(AdapterHandle adapter, Uuid128 service,
                                                                     std::chrono::nanoseconds window = SCAN_WINDOW);

}  // namespace quorvin
