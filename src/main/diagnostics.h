#pragma once

#include <string_view>

namespace quorvin {

inline constexpr std::string_view DIAGNOSTIC_PREFIX = "[quorvin-ble-bridge] ";
inline constexpr std::string_view MOCK_BANNER =
    "[quorvin-ble-bridge] serving the mock backend (--mock / QUORVIN_BLE_MOCK=1).\n";
inline constexpr std::string_view NO_ADAPTER_BANNER =
    "[quorvin-ble-bridge] no Bluetooth adapter found (Bluetooth missing or switched off); serving without "
    "Bluetooth.\n";

// One whole line on standard error: the prefix, the text and a line feed in a single write.
void write_diagnostic(std::string_view text);

}  // namespace quorvin
