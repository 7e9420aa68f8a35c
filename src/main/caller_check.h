#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvin {

struct CallerVerdict {
  bool accepted = true;
  std::string refusal;  // the reason, when refused; always valid UTF-8
};

// Decides from the browser's launch arguments (the program path first) whether the caller
// may use the bridge: a Firefox extension by its id, a Chromium-family one by its origin, each
// compared as raw bytes with the allowed ones. Launches that carry no browser caller identity
// (a person starting the bridge) pass.
CallerVerdict check_caller(std::span<const std::string_view> arguments,
                           std::span<const std::string_view> allowed_firefox_ids,
                           std::span<const std::string_view> allowed_chromium_origins);

// The single frame body a refused caller receives.
std::string refusal_body(const CallerVerdict& verdict);

}  // namespace quorvin
