#include "dispatch.h"

#include <algorithm>
#include <optional>

#include "allowlist.h"
#include "base64.h"
#include "request_reader.h"

namespace quorvin {
namespace {

enum class Operation { Status, Scan, Connect, Disconnect, Subscribe, Read, Write };

std::optional<Operation> operation_named(std::string_view type) {
  static constexpr std::pair<std::string_view, Operation> kOperations[] = {
      {"status", Operation::Status},       {"scan", Operation::Scan},         {"connect", Operation::Connect},
      {"disconnect", Operation::Disconnect}, {"subscribe", Operation::Subscribe}, {"read", Operation::Read},
      {"write", Operation::Write},
  };
  for (const auto& [name, op] : kOperations) {
    if (type == name) return op;
  }
  return std::nullopt;
}

// The text of the missing-arg answer when the operation's arguments are not all present.
std::optional<std::string_view> missing_argument(Operation op, const Request& request) {
  const bool has_device = request.device_id.has_value();
  const bool has_device_and_uuid = has_device && request.uuid.has_value();
  switch (op) {
    case Operation::Status:
    case Operation::Scan: return std::nullopt;
    case Operation::Connect: return has_device ? std::nullopt : std::optional<std::string_view>("connect needs deviceId");
    case Operation::Disconnect:
      return has_device ? std::nullopt : std::optional<std::string_view>("disconnect needs deviceId");
    case Operation::Subscribe:
      return has_device_and_uuid ? std::nullopt : std::optional<std::string_view>("subscribe needs deviceId + uuid");
    case Operation::Read:
      return has_device_and_uuid ? std::nullopt : std::optional<std::string_view>("read needs deviceId + uuid");
    case Operation::Write:
      return has_device_and_uuid ? std::nullopt : std::optional<std::string_view>("write needs deviceId + uuid");
  }
  return std::nullopt;
}

bool takes_characteristic(Operation op) {
  return op == Operation::Subscribe || op == Operation::Read || op == Operation::Write;
}

Response from_result(std::string id, OpResult<void> result) {
  if (!result) return error_reply(std::move(id), result.error().code, std::move(result.error().text));
  return ok_reply(std::move(id));
}

template <class T>
std::optional<Response> failure_reply(std::string& id, OpResult<T>& result) {
  if (result) return std::nullopt;
  return error_reply(std::move(id), result.error().code, std::move(result.error().text));
}

Response call_backend(Backend& backend, Operation op, Request& request, const Bytes& value) {
  std::string& id = request.id;
  switch (op) {
    case Operation::Status: {
      Response reply = ok_reply(std::move(id));
      reply.bridge_version = std::string(BRIDGE_VERSION);
      reply.os = std::string(STATUS_OS);
      reply.powered = backend.status();
      return reply;
    }
    case Operation::Scan: {
      auto result = backend.scan();
      if (auto failed = failure_reply(id, result)) return std::move(*failed);
      Response reply = ok_reply(std::move(id));
      reply.devices = std::move(*result);
      return reply;
    }
    case Operation::Connect: {
      auto result = backend.connect(*request.device_id);
      if (auto failed = failure_reply(id, result)) return std::move(*failed);
      std::vector<std::string> chars = std::move(*result);
      std::erase_if(chars, [](const std::string& uuid) { return !is_allowed_char(uuid); });
      std::stable_sort(chars.begin(), chars.end());
      Response reply = ok_reply(std::move(id));
      reply.chars = std::move(chars);
      return reply;
    }
    case Operation::Disconnect: return from_result(std::move(id), backend.disconnect());
    case Operation::Subscribe:
      return from_result(std::move(id), backend.subscribe(*request.device_id, ascii_lower(*request.uuid)));
    case Operation::Read: {
      auto result = backend.read(*request.device_id, ascii_lower(*request.uuid));
      if (auto failed = failure_reply(id, result)) return std::move(*failed);
      Response reply = ok_reply(std::move(id));
      reply.value_b64 = base64_encode(*result);
      reply.uuid = std::move(*request.uuid);
      return reply;
    }
    case Operation::Write: {
      // Absent or null means a write request; only an explicit false asks for a write command.
      const bool with_response = request.with_response.value_or(true);
      return from_result(std::move(id),
                         backend.write(*request.device_id, ascii_lower(*request.uuid), value, with_response));
    }
  }
  return error_reply(std::move(id), ErrorCode::Internal, "unhandled operation");
}

}  // namespace

Response dispatch_frame(Backend& backend, std::string_view body) {
  auto parsed = parse_request(body);
  if (!parsed) return error_reply("", ErrorCode::BadJson, "invalid request JSON: " + parsed.error());
  Request& request = *parsed;

  const std::optional<Operation> op = operation_named(request.type);
  if (!op) return error_reply(std::move(request.id), ErrorCode::UnknownOp, "unknown op '" + request.type + "'");

  if (const auto missing = missing_argument(*op, request)) {
    return missing_arg_reply(std::move(request.id), std::string(*missing));
  }
  if (takes_characteristic(*op) && !is_allowed_char(*request.uuid)) {
    return error_reply(std::move(request.id), ErrorCode::UuidNotAllowed,
                       "char " + *request.uuid + " is not in the Quorvin allowlist");
  }
  Bytes value;
  if (*op == Operation::Write) {
    if (!request.value_b64) return missing_arg_reply(std::move(request.id), "write needs valueB64");
    auto decoded = base64_decode(*request.value_b64);
    if (!decoded) return error_reply(std::move(request.id), ErrorCode::BadBase64, std::move(decoded.error()));
    value = std::move(*decoded);
  }
  return call_backend(backend, *op, request, value);
}

}  // namespace quorvin
