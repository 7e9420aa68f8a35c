#pragma once

#include <memory>

#include "central/central.h"

namespace quorvin {

// Serves the real backend over `central` on standard input and output until input ends.
int serve_real_backend(std::unique_ptr<Central> central);

// The real serve mode of this executable; each executable links one of two definitions.
// With BlueZ, quorvin-ble-bridge links real_mode_hand_over.cpp, which hands the process over
// to the companion quorvin-ble-bridge-bluez (same arguments, environment and pipes) and
// returns only if that was impossible, and the companion links real_mode_serve_here.cpp,
// which serves in its own process over the system's central. Without BlueZ,
// quorvin-ble-bridge links real_mode_serve_here.cpp itself.
int run_real_mode(char** argv);

}  // namespace quorvin
