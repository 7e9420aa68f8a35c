#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvin {

// First index at or after i holding a quotation mark, a backslash or a control character:
// the bytes that end a plain run inside a JSON string, read or written. Eight bytes at a time;
// the lowest flagged byte is always a true match, later flags may be borrow artefacts.
inline std::size_t find_string_special(const unsigned char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t hits =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctzll(hits) / 8);
    i += 8;
  }
  while (i < n && s[i] != '"' && s[i] != '\\' && s[i] >= 0x20) ++i;
  return i;
}

}  // namespace quorvin
