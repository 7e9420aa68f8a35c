#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "protocol/mock_backend.h"

namespace quorvin {

// Tells the simulated phone to fail, for trying an extension's error handling without a phone.
// Only the simulated phone reads it: the real mode never fails on request.
inline constexpr const char* MOCK_FAIL_VARIABLE = "QUORVIN_BLE_MOCK_FAIL";

// "operation=code" pairs joined by commas, such as "connect=timed-out,read=internal": each named
// operation answers the code with the text the real backend gives for it. Codes go only with the
// operations the real backend can answer them for. The error says what is wrong with the setting.
Expected<MockFailures, std::string> parse_mock_failures(std::string_view setting);

}  // namespace quorvin
