#pragma once

#include <string>
#include <string_view>

namespace quorvin {

// How the request reader names a value it found where another type belonged.

// Plain decimal notation with the fewest digits that read back to the same double,
// never an exponent: 1e5 -> "100000", 1.0 -> "1", -0.0 -> "-0", 1e-7 -> "0.0000001".
std::string float_text(double value);

// The string in double quotes with \" \\ \n \r \t \0 escapes, and \u{hex} for control,
// unprintable and combining characters. `utf8` must be valid UTF-8.
std::string debug_quoted(std::string_view utf8);

}  // namespace quorvin
