#pragma once

#include <string_view>

#include "protocol/backend.h"
#include "protocol/messages.h"

namespace quorvin {

// One request body in, one answer out; every problem becomes an error answer. The backend
// is called only for a request that passed every check.
Response dispatch_frame(Backend& backend, std::string_view body);

}  // namespace quorvin
