#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "messages.h"

namespace quorvin {

// Compact JSON, members in their fixed order, absent members left out, non-ASCII text raw.
// Empty when a text member is not valid UTF-8: such bytes cannot be written as JSON text.
std::optional<std::string> serialize_response(const Response& response);

// The same into `out`, whose capacity is reused; false (with `out` unspecified) where the
// above gives nothing.
bool serialize_response_into(const Response& response, std::string& out);

// The same into a fixed span, for storage that must not move while it is written.
struct SpanSerialization {
  enum class Status { Written, TooLarge, Invalid };
  Status status;
  std::size_t size;  // bytes written when Written
};
SpanSerialization serialize_response_to(const Response& response, std::span<char> out);

// The encoded size of `response` when none of its text needs escaping; escapes only add to it.
std::size_t response_size_hint(const Response& response);

}  // namespace quorvin
