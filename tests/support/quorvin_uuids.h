#pragma once

#include <string>
#include <string_view>

#include "central/uuid.h"

namespace quorvin::testing_support {

inline Uuid128 uuid_of(std::string_view text) { return parse_uuid(text).value(); }

// A characteristic of the Quorvin service by the last two digits of its UUID ("c1").
inline Uuid128 quorvin_char(std::string_view last_two) {
  return uuid_of(std::string("ae55be01-c0de-e5c1-b1e1-0000000000") + std::string(last_two));
}

}  // namespace quorvin::testing_support
