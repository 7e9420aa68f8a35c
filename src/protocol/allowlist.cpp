#include "protocol/allowlist.h"

#include <algorithm>

namespace quorvin {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool is_allowed_char(std::string_view uuid) {
  if (uuid.size() != CHAR_ALLOWLIST[0].size()) return false;
  const std::string lower = ascii_lower(uuid);
  return std::find(CHAR_ALLOWLIST.begin(), CHAR_ALLOWLIST.end(), lower) != CHAR_ALLOWLIST.end();
}

}  // namespace quorvin
