#pragma once

#include <memory>

#include "central/central.h"

namespace quorvin {

// The central of the platform this build is for. Building it never fails and never waits: a
// platform that cannot be reached reports no adapter when asked.
std::unique_ptr<Central> make_system_central();

}  // namespace quorvin
