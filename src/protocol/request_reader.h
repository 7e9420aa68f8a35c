#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "protocol/messages.h"

namespace quorvin {

// Reads one request body strictly. On failure the error is the reader's message with its
// position, e.g. "missing field `type` at line 1 column 10"; the caller adds the
// "invalid request JSON: " prefix. Never throws for any input.
Expected<Request, std::string> parse_request(std::string_view body);

}  // namespace quorvin
