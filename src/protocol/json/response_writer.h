#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace quorvin {

// Compact JSON, members in their fixed order, absent members left out, non-ASCII text raw.
//
// Encodes `response` into `out` and returns the size the encoding needs: when that is at most
// out.size() the answer fills out's first bytes, otherwise out holds only a part of it and
// the call can be repeated with room of that size. Empty when a text member is not valid
// UTF-8: such bytes cannot be written as JSON text.
std::optional<std::size_t> encode_response(const Response& response, std::span<char> out);

// The encoded size of `response` when none of its text needs escaping; escapes only add to it.
std::size_t response_size_hint(const Response& response);

// The same encoding into a string of its own; empty where the above is.
std::optional<std::string> serialize_response(const Response& response);

// What goes out instead of an answer that cannot be encoded: the browser still gets one
// answer per request.
inline constexpr std::string_view SERIALIZE_FAILED_REPLY =
    R"({"id":"","ok":false,"code":"internal","error":"serialize failed"})";

}  // namespace quorvin
