#include "doctor/executable_checks.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/child_process.h"
#include "common/companion_path.h"

namespace quorvin::doctor {
namespace {

// The bridge answers both at once; the limit only keeps a stuck or foreign program from
// stalling the doctor.
constexpr std::chrono::milliseconds kRunLimit{10000};

// The bridge with one option, both its outputs in one text as a terminal would show them.
ChildResult run_with(const std::string& path, const char* option) {
  ChildRun run;
  run.path = path;
  run.arguments = {option};
  run.errors_into_output = true;
  run.limit = kRunLimit;
  return run_child(run);
}

std::string ran_out_of_time() { return "did not finish within " + std::to_string(kRunLimit.count() / 1000) + " s"; }

std::string first_line(const std::string& text) {
  const auto end = text.find('\n');
  return text.substr(0, end == std::string::npos ? text.size() : end);
}

}  // namespace

Checks check_bridge_executable(const std::string& path, const BridgeIdentity& identity) {
  Checks checks;
  const std::string reinstall = "install the bridge again (package, cmake --install or scripts/install-host)";
  const ChildResult version = run_with(path, "--version");
  if (!version.started || version.timed_out || version.exit_status != 0 || version.output != identity.version_line) {
    const std::string seen = !version.started    ? "does not start: " + version.failure
                             : version.timed_out ? ran_out_of_time()
                                                 : "answers \"" + first_line(version.output) + "\"";
    checks.push_back({path + " --version", CheckStatus::Problem,
                      seen + ", not \"" + first_line(identity.version_line) + "\"", reinstall});
    return checks;
  }
  checks.push_back({path + " --version", CheckStatus::Ok, first_line(version.output), ""});

  const ChildResult self_test = run_with(path, "--self-test");
  if (!self_test.timed_out && self_test.exit_status == 0) {
    checks.push_back({path + " --self-test", CheckStatus::Ok, "passed", ""});
  } else {
    checks.push_back({path + " --self-test", CheckStatus::Problem,
                      self_test.timed_out ? ran_out_of_time() : "failed: " + first_line(self_test.output), reinstall});
  }

  if (identity.companion_name.empty()) return checks;
  const auto candidates =
      companion_candidates(std::filesystem::path(path).parent_path(), identity.companion_dir, identity.companion_name);
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) {
      checks.push_back({"BlueZ companion", CheckStatus::Ok, candidate, ""});
      return checks;
    }
  }
  checks.push_back({"BlueZ companion", CheckStatus::Problem,
                    "missing: " + candidates.front() + " (the bridge serves without Bluetooth)", reinstall});
  return checks;
}

}  // namespace quorvin::doctor
