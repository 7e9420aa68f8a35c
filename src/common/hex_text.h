#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvin {

// Bytes as lower-case hexadecimal, two digits each and nothing between: the form in which the
// fake central logs a write, and in which the central contract and the simulated bluetoothd
// take values.
inline std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

}  // namespace quorvin
