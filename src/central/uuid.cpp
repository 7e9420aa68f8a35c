#include "central/uuid.h"

namespace quorvin {
namespace {

constexpr std::size_t UUID_TEXT_LEN = 36;

constexpr bool is_hyphen_position(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string shown_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("`") + c + "`";
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 0xf];
}

}  // namespace

Expected<Uuid128, std::string> parse_uuid(std::string_view text) {
  if (text.size() != UUID_TEXT_LEN) {
    return unexpected("invalid length: expected 36 characters, found " + std::to_string(text.size()));
  }
  Uuid128 uuid;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') {
        return unexpected("invalid group separator: expected `-` at " + std::to_string(i + 1) + ", found " +
                          shown_char(c));
      }
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) {
      return unexpected("invalid character: expected a hexadecimal digit at " + std::to_string(i + 1) + ", found " +
                        shown_char(c));
    }
    auto& byte = uuid.bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  return uuid;
}

std::string uuid_text(const Uuid128& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(UUID_TEXT_LEN);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[uuid.bytes[i] >> 4]);
    text.push_back(digits[uuid.bytes[i] & 0xf]);
  }
  return text;
}

}  // namespace quorvin
