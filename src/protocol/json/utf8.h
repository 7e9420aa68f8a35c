#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvin {

bool is_valid_utf8(std::string_view text);

// Copies text, writing U+FFFD for each maximal ill-formed subsequence (the Unicode
// "substitution of maximal subparts" practice), so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view text);

}  // namespace quorvin
