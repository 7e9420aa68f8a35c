#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "central/no_central.h"
#include "common/companion_path.h"
#include "common/expected.h"
#include "main/byte_stream.h"
#include "main/diagnostics.h"
#include "main/real_mode.h"

namespace quorvin {
namespace {

// The companion is looked up from this executable's own folder only. The error is an errno value.
Expected<std::vector<std::string>, int> own_companion_candidates() {
  const auto directory = own_directory();
  if (!directory) return unexpected(directory.error());
  return companion_candidates(*directory, QUORVIN_COMPANION_DIR, QUORVIN_BLUEZ_COMPANION);
}

}  // namespace

// The D-Bus stack (sdbus-c++, libsystemd and what they load) would make every start of this
// executable slower and larger, --version and the mock included. Only the real mode needs it,
// so it lives in a companion built from the same sources, which takes over the process here.
int run_real_mode(char** argv) {
  const auto candidates = own_companion_candidates();
  int error = candidates ? 0 : candidates.error();
  std::string failed = candidates && !candidates->empty() ? candidates->front() : std::string(QUORVIN_BLUEZ_COMPANION);
  if (candidates) {
    for (const std::string& candidate : *candidates) {
      ::execv(candidate.c_str(), argv);
      // Only a missing candidate leaves the next one to try; when all are missing, the place an
      // install uses is the one named.
      error = errno;
      if (error != ENOENT) {
        failed = candidate;
        break;
      }
    }
  }
  // Still answering, without Bluetooth, tells the extension more than a host that vanishes.
  write_diagnostic("cannot start the Bluetooth companion " + failed + ": " + os_error_text(error));
  return serve_real_backend(std::make_unique<NoCentral>());
}

}  // namespace quorvin
