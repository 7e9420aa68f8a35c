#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvin {

// The GATT service a Quorvin phone publishes.
inline constexpr std::string_view SERVICE_UUID = "ae55be01-c0de-e5c1-b1e1-000000000001";

// The only characteristics the bridge will touch or report, in the order the mock lists them.
inline constexpr std::array<std::string_view, 12> CHAR_ALLOWLIST = {
    "ae55be01-c0de-e5c1-b1e1-000000000002", "ae55be01-c0de-e5c1-b1e1-000000000003",
    "ae55be01-c0de-e5c1-b1e1-000000000010", "ae55be01-c0de-e5c1-b1e1-000000000011",
    "ae55be01-c0de-e5c1-b1e1-0000000000d1", "ae55be01-c0de-e5c1-b1e1-0000000000a1",
    "ae55be01-c0de-e5c1-b1e1-0000000000a2", "ae55be01-c0de-e5c1-b1e1-0000000000b1",
    "ae55be01-c0de-e5c1-b1e1-0000000000b2", "ae55be01-c0de-e5c1-b1e1-0000000000c1",
    "ae55be01-c0de-e5c1-b1e1-0000000000c2", "ae55be01-c0de-e5c1-b1e1-000000000020",
};

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

// True for an allowlisted UUID in any ASCII letter case; no other textual form is accepted.
bool is_allowed_char(std::string_view uuid);

}  // namespace quorvin
