#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "central/ble_failure.h"
#include "central/uuid.h"
#include "protocol/op_error.h"

namespace quorvin {

// The answer a central's failure becomes. Total: every failure has one.
OpError map_ble_failure(const BleFailure& failure);

// The backend's own refusals, worded in one place: the simulated phone gives them too when it is
// told to fail as the real mode does.
OpError no_adapter_failure();
OpError no_quorvin_service_failure();
OpError char_not_found_failure(std::string_view lower_case_uuid);

// "5s", "1.5s", "250ms", "1.5µs", "20ns": the largest unit with a whole part, no trailing zeros.
std::string duration_text(std::chrono::nanoseconds duration);

// The Quorvin service as a 128-bit value.
OpResult<Uuid128> parse_service_uuid();
// The same for any text, so the failure wording can be exercised.
OpResult<Uuid128> parse_service_uuid_text(std::string_view text);

}  // namespace quorvin
