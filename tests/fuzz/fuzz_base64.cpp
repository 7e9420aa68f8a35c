// Base64 both ways: any bytes survive a round trip, and any text either decodes to bytes that
// encode back to that very text (one spelling per value) or is refused with a message that
// names a byte really found at the offset it gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/base64.h"

namespace {

using quorvin::fuzzing::require;

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Reads a decimal number at the front of `text`, moving past it.
bool take_number(std::string_view& text, std::size_t& out) {
  std::size_t digits = 0;
  out = 0;
  while (digits < text.size() && digits < 18 && text[digits] >= '0' && text[digits] <= '9') {
    out = out * 10 + static_cast<std::size_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  text.remove_prefix(digits);
  return true;
}

bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// "<prefix>N, offset M."; true with the byte at offset M checked to be N.
bool names_byte(std::string_view message, std::string_view prefix, std::string_view input, std::size_t& offset) {
  const std::string_view whole = message;
  std::size_t symbol = 0;
  if (!take(message, prefix) || !take_number(message, symbol) || !take(message, ", offset ") ||
      !take_number(message, offset) || message != ".") {
    return false;
  }
  require(offset < input.size() && static_cast<unsigned char>(input[offset]) == symbol,
          "a refusal names the byte found at its offset", whole);
  return true;
}

void check_failure(std::string_view input, const std::string& message) {
  std::size_t offset = 0;
  if (names_byte(message, "Invalid symbol ", input, offset)) {
    require(!is_alphabet(input[offset]), "an invalid symbol is outside the alphabet", message);
    return;
  }
  if (names_byte(message, "Invalid last symbol ", input, offset)) {
    require(is_alphabet(input[offset]), "a last symbol is from the alphabet", message);
    return;
  }
  std::string_view rest = message;
  std::size_t length = 0;
  if (take(rest, "Invalid input length: ") && take_number(rest, length) && rest.empty()) {
    require(length <= input.size(), "a refused length is at most the input's", message);
    return;
  }
  require(message == "Invalid padding", "a refusal is one of the decoder's messages", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string encoded = quorvin::base64_encode(bytes);
  require(encoded.size() == (size + 2) / 3 * 4, "encoding has four symbols per three bytes", encoded);
  for (const char c : encoded) require(is_alphabet(c) || c == '=', "encoding uses the alphabet and padding", encoded);
  const auto round_trip = quorvin::base64_decode(encoded);
  require(round_trip.has_value(), "an encoding always decodes", round_trip ? "" : round_trip.error());
  require(std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end()), "bytes survive a round trip",
          encoded);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = quorvin::base64_decode(text);
  if (decoded) {
    require(quorvin::base64_encode(*decoded) == text, "only the canonical spelling decodes", text);
  } else {
    check_failure(text, decoded.error());
  }
  return 0;
}
