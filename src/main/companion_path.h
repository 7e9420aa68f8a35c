#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvin {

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
