#pragma once

#include <span>
#include <string_view>

namespace quorvin {

enum class RunMode { Version, SelfTest, MockServe, RealServe };

// Options are whole arguments at any position, compared byte for byte. The environment
// value selects the mock only when it is exactly "1"; `mock_env` is null when unset.
RunMode choose_run_mode(std::span<const std::string_view> arguments, const char* mock_env);

}  // namespace quorvin
