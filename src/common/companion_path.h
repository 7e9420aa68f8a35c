#pragma once

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.h"

namespace quorvin {

// The folder of this process's own executable file. It comes from the kernel, never from PATH,
// argv[0] or the environment, so nothing the caller controls picks what the bridge runs next or
// what the doctor checks. The error is an errno value.
inline Expected<std::filesystem::path, int> own_directory() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof self) {
    return unexpected(length < 0 ? errno : ENAMETOOLONG);
  }
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path();
}

// Where a bridge in `bridge_dir` looks for its BlueZ companion, in order: where an install
// puts it (`companion_dir`, relative to the bridge's directory), then beside the bridge, as in
// a build tree. Shared with the doctor, which must look where the bridge looks.
inline std::vector<std::string> companion_candidates(const std::filesystem::path& bridge_dir,
                                                     const std::filesystem::path& companion_dir,
                                                     const std::string& companion_name) {
  return {(bridge_dir / companion_dir / companion_name).lexically_normal().string(),
          (bridge_dir / companion_name).string()};
}

}  // namespace quorvin
