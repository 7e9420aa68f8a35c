#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "central/no_central.h"
#include "common/expected.h"
#include "main/byte_stream.h"
#include "main/diagnostics.h"
#include "main/real_mode.h"

namespace quorvin {
namespace {

// The companion is looked up beside this executable's own file, never through PATH, the
// arguments or the environment, so nothing the caller controls picks what runs next.
// The error is an errno value.
Expected<std::string, int> companion_path() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof self) {
    return unexpected(length < 0 ? errno : ENAMETOOLONG);
  }
  std::string path(self, static_cast<std::size_t>(length));
  path.erase(path.rfind('/') + 1);
  return path + QUORVIN_BLUEZ_COMPANION;
}

}  // namespace

// The D-Bus stack (sdbus-c++, libsystemd and what they load) would make every start of this
// executable slower and larger, --version and the mock included. Only the real mode needs it,
// so it lives in a companion built from the same sources, which takes over the process here.
int run_real_mode(char** argv) {
  const Expected<std::string, int> companion = companion_path();
  int error = 0;
  if (companion) {
    ::execv(companion->c_str(), argv);
    error = errno;
  } else {
    error = companion.error();
  }
  // Still answering, without Bluetooth, tells the extension more than a host that vanishes.
  write_diagnostic("cannot start the Bluetooth companion " + (companion ? *companion : std::string(QUORVIN_BLUEZ_COMPANION)) +
                   ": " + os_error_text(error));
  return serve_real_backend(std::make_unique<NoCentral>());
}

}  // namespace quorvin
