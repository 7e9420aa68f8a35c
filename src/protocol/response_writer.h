#pragma once

#include <optional>
#include <string>

#include "messages.h"

namespace quorvin {

// Compact JSON, members in their fixed order, absent members left out, non-ASCII text raw.
// Empty when a text member is not valid UTF-8: such bytes cannot be written as JSON text.
std::optional<std::string> serialize_response(const Response& response);

// The same into `out`, whose capacity is reused; false (with `out` unspecified) where the
// above gives nothing.
bool serialize_response_into(const Response& response, std::string& out);

}  // namespace quorvin
