#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace quorvin {

// A 128-bit UUID in network order, as Bluetooth identifies services and characteristics.
struct Uuid128 {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid128&, const Uuid128&) = default;
  // Byte by byte, written out: libc++ before 17 (Xcode 15 has 16) gives std::array no <=>, which
  // would leave a defaulted one deleted.
  friend std::strong_ordering operator<=>(const Uuid128& a, const Uuid128& b) {
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
      if (a.bytes[i] != b.bytes[i]) return a.bytes[i] <=> b.bytes[i];
    }
    return std::strong_ordering::equal;
  }
};

// Reads the 36-character 8-4-4-4-12 form, letters in either case. A failure says what is wrong
// and where, in words fit for an error answer.
Expected<Uuid128, std::string> parse_uuid(std::string_view text);

// The 36-character form with lower-case digits.
std::string uuid_text(const Uuid128& uuid);

}  // namespace quorvin
