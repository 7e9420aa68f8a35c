#include "main/run_mode.h"

#include <algorithm>
#include <cstring>

namespace quorvin {

RunMode choose_run_mode(std::span<const std::string_view> arguments, const char* mock_env) {
  const auto given = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  if (given("--version") || given("-V")) return RunMode::Version;
  if (given("--self-test")) return RunMode::SelfTest;
  if (given("--mock")) return RunMode::MockServe;
  if (mock_env != nullptr && std::strcmp(mock_env, "1") == 0) return RunMode::MockServe;
  return RunMode::RealServe;
}

}  // namespace quorvin
