#pragma once

#include <cstdint>
#include <string>

#include "protocol/json/cursor.h"

namespace quorvin {

// A request holds no numbers, so a number is read only where a string or a boolean belongs,
// to name it in the type error: "invalid type: integer `-5`, expected a string". The message
// shows the number as a strict reader takes it, so it is read in full: its kind (an integer
// while it fits 64 bits, floating point beyond that or with a fraction or an exponent), its
// exact value, and the number failures ("invalid number", "number out of range") at the byte
// where they are found.
struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  // "integer `5`", "floating point `0.5`".
  std::string describe() const;
};

// At the first digit, after a minus sign when `positive` is false.
[[gnu::cold]] bool read_number(JsonCursor& cursor, bool positive, JsonNumber& out);

}  // namespace quorvin
