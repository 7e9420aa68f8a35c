#include "main/caller_check.h"

#include <algorithm>

#include "protocol/json/response_writer.h"
#include "protocol/json/utf8.h"
#include "protocol/messages.h"

namespace quorvin {
namespace {

constexpr std::string_view kChromiumOriginPrefix = "chrome-extension://";
constexpr std::string_view kManifestSuffix = ".json";

CallerVerdict refuse(std::string text) { return CallerVerdict{false, std::move(text)}; }

bool listed(std::span<const std::string_view> allowed, std::string_view caller) {
  return std::find(allowed.begin(), allowed.end(), caller) != allowed.end();
}

}  // namespace

CallerVerdict check_caller(std::span<const std::string_view> arguments,
                           std::span<const std::string_view> allowed_firefox_ids,
                           std::span<const std::string_view> allowed_chromium_origins) {
  if (arguments.size() < 2) return {};
  const std::string_view first = arguments[1];
  // Chromium-family browsers pass the calling extension's origin; only the build's own are let in.
  if (first.starts_with(kChromiumOriginPrefix)) {
    if (listed(allowed_chromium_origins, first)) return {};
    return refuse("Chromium caller " + utf8_lossy(first) + " is not allowed");
  }
  // Firefox passes the host manifest's path, then the calling extension's id.
  if (first.ends_with(kManifestSuffix)) {
    if (arguments.size() < 3) return refuse("browser launch without an extension id");
    const std::string_view id = arguments[2];
    if (listed(allowed_firefox_ids, id)) return {};
    return refuse("extension " + utf8_lossy(id) + " is not allowed");
  }
  return {};
}

std::string refusal_body(const CallerVerdict& verdict) {
  // The text is valid UTF-8 by construction, so this always serialises.
  return serialize_response(error_reply("", ErrorCode::CallerNotAllowed, verdict.refusal)).value_or(std::string());
}

}  // namespace quorvin
