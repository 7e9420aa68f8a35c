#pragma once

#include <string>

#include "doctor/check.h"

namespace quorvin::doctor {

struct BridgeIdentity {
  std::string version_line;    // what --version must print, line feed included
  std::string companion_dir;   // where an install puts the BlueZ companion, relative to the bridge
  std::string companion_name;  // empty in a build without one
};

// What a browser launch of `path` relies on: that it is our bridge (--version), that it works
// (--self-test), and that its BlueZ companion is where it looks.
Checks check_bridge_executable(const std::string& path, const BridgeIdentity& identity);

}  // namespace quorvin::doctor
