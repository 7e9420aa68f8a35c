#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "companion_path.h"
#include "diagnostics.h"
#include "no_central.h"
#include "real_mode.h"

namespace quorvin {
namespace {

// The companion is looked up from this executable's own file, never through PATH, the
// arguments or the environment, so nothing the caller controls picks what runs next.
std::vector<std::string> own_companion_candidates(int& error) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof self) {
    error = length < 0 ? errno : ENAMETOOLONG;
    return {};
  }
  const std::filesystem::path exe(std::string(self, static_cast<std::size_t>(length)));
  return companion_candidates(exe.parent_path(), QUORVIN_COMPANION_DIR, QUORVIN_BLUEZ_COMPANION);
}

}  // namespace

// The D-Bus stack (sdbus-c++, libsystemd and what they load) would make every start of this
// executable slower and larger, --version and the mock included. Only the real mode needs it,
// so it lives in a companion built from the same sources, which takes over the process here.
int run_real_mode(char** argv) {
  int error = 0;
  const std::vector<std::string> candidates = own_companion_candidates(error);
  std::string failed = candidates.empty() ? std::string(QUORVIN_BLUEZ_COMPANION) : candidates.front();
  for (const std::string& candidate : candidates) {
    ::execv(candidate.c_str(), argv);
    // Only a missing candidate leaves the next one to try; when all are missing, the place an
    // install uses is the one named.
    error = errno;
    if (error != ENOENT) {
      failed = candidate;
      break;
    }
  }
  // Still answering, without Bluetooth, tells the extension more than a host that vanishes.
  write_diagnostic("cannot start the Bluetooth companion " + failed + ": " + os_error_text(error));
  return serve_real_backend(std::make_unique<NoCentral>());
}

}  // namespace quorvin
