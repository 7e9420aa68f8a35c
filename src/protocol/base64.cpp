#include "protocol/base64.h"

#include <array>

namespace quorvin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char symbol) {
  return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    *o++ = kPad;
  }
  return out;
}

Expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  if (len == 0) return std::vector<std::uint8_t>{};

  const std::size_t rem = len % 4;
  // A stray trailing byte such as a newline is named before anything else.
  if (rem == 1 && in[len - 1] != kPad && kDecode[in[len - 1]] == kInvalid) {
    return unexpected(invalid_symbol(len - 1, in[len - 1]));
  }

  // The final group may carry padding; every group before it must be four alphabet symbols.
  const std::size_t final_start = len - (rem == 0 ? 4 : rem);
  std::vector<std::uint8_t> out;
  out.reserve(final_start / 4 * 3 + 3);
  for (std::size_t i = 0; i < final_start; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t d = kDecode[in[i + k]];
      if (d == kInvalid) return unexpected(invalid_symbol(i + k, in[i + k]));
      v = (v << 6) | d;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint32_t bits = 0;
  for (std::size_t k = 0; final_start + k < len; ++k) {
    const unsigned char c = in[final_start + k];
    if (c == kPad) {
      if (k < 2) return unexpected(invalid_symbol(final_start + k, c));
      if (pads == 0) first_pad = final_start + k;
      ++pads;
      continue;
    }
    if (pads > 0) return unexpected(invalid_symbol(first_pad, kPad));
    const std::uint8_t d = kDecode[c];
    if (d == kInvalid) return unexpected(invalid_symbol(final_start + k, c));
    last_symbol = c;
    bits |= std::uint32_t{d} << (26 - 6 * symbols);
    ++symbols;
  }
  if (symbols < 2) return unexpected("Invalid input length: " + std::to_string(final_start + symbols));
  if ((symbols + pads) % 4 != 0) return unexpected(std::string("Invalid padding"));

  const std::size_t byte_count = symbols * 6 / 8;
  const std::uint32_t unused_bits_mask = ~std::uint32_t{0} >> (byte_count * 8);
  if ((bits & unused_bits_mask) != 0) {
    return unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(final_start + symbols - 1) + ".");
  }
  for (std::size_t b = 0; b < byte_count; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * b)));
  return out;
}

}  // namespace quorvin
