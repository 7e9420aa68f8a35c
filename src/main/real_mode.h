#pragma once

#include <memory>

#include "central/central.h"

namespace quorvin {

// Serves the real backend over `central` on standard input and output until input ends.
int serve_real_backend(std::unique_ptr<Central> central);

// The real serve mode of this executable. Where the Bluetooth stack lives in a companion
// executable, this hands the process over to it (same arguments, environment and pipes) and
// returns only if that was impossible; otherwise it serves in this process.
int run_real_mode(char** argv);

}  // namespace quorvin
