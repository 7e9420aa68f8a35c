#pragma once

// float_text as std::to_chars gives it, for the tests to hold the bridge's own digits against.
// Only standard libraries with a floating-point to_chars (libstdc++ 11 and later) have it; Apple's
// lacks it before macOS 13.3, which is why the bridge does without.

#include <version>

#if defined(__cpp_lib_to_chars)
#define QUORVIN_HAS_FLOAT_TO_CHARS 1

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvin::testing_support {

// Plain decimal notation of to_chars's shortest digits: the text float_text must give.
inline std::string reference_float_text(double value) {
  char buf[64];
  char* const end = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific).ptr;
  *end = '\0';
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci.front() == '-';
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  // Pad with zeros until the decimal point falls within or right after the digits.
  long point = std::strtol(sci.data() + e_at + 1, nullptr, 10) + 1;
  if (point <= 0) {
    digits.insert(0, static_cast<std::size_t>(1 - point), '0');
    point = 1;
  }
  if (point > static_cast<long>(digits.size())) digits.resize(static_cast<std::size_t>(point), '0');
  if (point < static_cast<long>(digits.size())) digits.insert(static_cast<std::size_t>(point), 1, '.');
  return (negative ? "-" : "") + digits;
}

}  // namespace quorvin::testing_support

#endif
