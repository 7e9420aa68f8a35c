#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace quorvin {

// RFC 4648 standard alphabet, always padded.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: padding required, no whitespace, no URL-safe symbols, canonical last symbol.
// The error is the decoder's message, which answers quote verbatim.
Expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace quorvin
