#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/op_error.h"
#include "protocol/version.h"

namespace quorvin {

using Bytes = std::vector<std::uint8_t>;

// Status answers say "macos" on every platform: the extension keys on this value.
inline constexpr std::string_view STATUS_OS = "macos";

struct Request {
  std::string id;
  std::string type;
  std::optional<std::string> device_id;
  std::optional<std::string> uuid;
  std::optional<std::string> value_b64;
  std::optional<bool> with_response;

  friend bool operator==(const Request&, const Request&) = default;
};

struct DeviceEntry {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::int32_t> rssi;

  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// One answer, or one notification push; members are written in declaration order.
struct Response {
  std::string id;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<ErrorCode> code;
  std::optional<std::string> type;
  std::optional<std::string> device_id;
  std::optional<std::string> bridge_version;
  std::optional<std::string> os;
  std::optional<bool> powered;
  std::optional<std::vector<DeviceEntry>> devices;
  std::optional<std::vector<std::string>> chars;
  std::optional<std::string> value_b64;
  std::optional<std::string> uuid;

  friend bool operator==(const Response&, const Response&) = default;
};

struct NotifyEvent {
  std::string_view device_id;
  std::string_view uuid;
  std::span<const std::uint8_t> value;
};

Response ok_reply(std::string id);
Response error_reply(std::string id, ErrorCode code, std::string text);
Response missing_arg_reply(std::string id, std::string text);
Response notify_reply(const NotifyEvent& event);

}  // namespace quorvin
