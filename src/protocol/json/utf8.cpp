#include "protocol/json/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; `consumed`
// receives the length of the maximal subpart to replace in that case.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& consumed) {
  const unsigned char lead = s[i];
  consumed = 1;
  if (lead < 0x80) return 1;
  auto at = [&](std::size_t k) -> int { return i + k < n ? s[i + k] : -1; };
  std::size_t width = 0;
  bool second_ok = false;
  const int second = at(1);
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    second_ok = second >= 0 && is_continuation(static_cast<unsigned char>(second));
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    const int lo = lead == 0xE0 ? 0xA0 : 0x80;
    const int hi = lead == 0xED ? 0x9F : 0xBF;
    second_ok = second >= lo && second <= hi;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    const int lo = lead == 0xF0 ? 0x90 : 0x80;
    const int hi = lead == 0xF4 ? 0x8F : 0xBF;
    second_ok = second >= lo && second <= hi;
  } else {
    return 0;
  }
  if (!second_ok) return 0;
  for (std::size_t k = 2; k < width; ++k) {
    const int c = at(k);
    if (c < 0 || !is_continuation(static_cast<unsigned char>(c))) {
      consumed = k;
      return 0;
    }
  }
  return width;
}

std::size_t ascii_prefix(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(s + i, n - i);
    if (i >= n) break;
    std::size_t consumed;
    const std::size_t len = sequence_length(s, n, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_prefix(s + i, n - i);
    out.append(text.data() + i, run);
    i += run;
    if (i >= n) break;
    std::size_t consumed;
    const std::size_t len = sequence_length(s, n, i, consumed);
    if (len == 0) {
      out.append(kReplacement);
      i += consumed;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace quorvin
