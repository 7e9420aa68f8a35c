#pragma once

#include <functional>
#include <string_view>

namespace quorvin {

inline constexpr std::string_view DIAGNOSTIC_PREFIX = "[quorvin-ble-bridge] ";
// The banners, written through write_diagnostic like every other line.
inline constexpr std::string_view MOCK_BANNER = "serving the mock backend (--mock / QUORVIN_BLE_MOCK=1).";
inline constexpr std::string_view NO_ADAPTER_BANNER =
    "no Bluetooth adapter found (Bluetooth missing or switched off); serving without Bluetooth.";

// Takes the text of one line (without the prefix and the line feed) to report.
using DiagnosticWriter = std::function<void(std::string_view text)>;

// One whole line on standard error: the prefix, the text and a line feed in a single write.
void write_diagnostic(std::string_view text);

}  // namespace quorvin
