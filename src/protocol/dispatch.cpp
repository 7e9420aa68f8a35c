#include "protocol/dispatch.h"

#include <algorithm>
#include <optional>

#include "protocol/allowlist.h"
#include "protocol/base64.h"
#include "protocol/request_reader.h"

namespace quorvin {
namespace {

enum class Operation { Status, Scan, Connect, Disconnect, Subscribe, Read, Write };

// The arguments an operation's request must carry before the backend is asked.
enum class Arguments { None, Device, DeviceAndUuid };

struct OperationRow {
  std::string_view name;
  Operation op;
  Arguments required;
  // Its uuid names a characteristic, which must be on the allowlist.
  bool takes_characteristic;
};

constexpr OperationRow kOperations[] = {
    {"status", Operation::Status, Arguments::None, false},
    {"scan", Operation::Scan, Arguments::None, false},
    {"connect", Operation::Connect, Arguments::Device, false},
    {"disconnect", Operation::Disconnect, Arguments::Device, false},
    {"subscribe", Operation::Subscribe, Arguments::DeviceAndUuid, true},
    {"read", Operation::Read, Arguments::DeviceAndUuid, true},
    {"write", Operation::Write, Arguments::DeviceAndUuid, true},
};

// The allowlist check reads the uuid, so it must be a required argument.
constexpr bool characteristics_come_with_a_uuid() {
  for (const OperationRow& row : kOperations) {
    if (row.takes_characteristic && row.required != Arguments::DeviceAndUuid) return false;
  }
  return true;
}
static_assert(characteristics_come_with_a_uuid());

const OperationRow* operation_named(std::string_view type) {
  for (const OperationRow& row : kOperations) {
    if (type == row.name) return &row;
  }
  return nullptr;
}

// The text of the missing-arg answer when the operation's arguments are not all present.
std::optional<std::string> missing_argument(const OperationRow& row, const Request& request) {
  switch (row.required) {
    case Arguments::None: return std::nullopt;
    case Arguments::Device:
      if (request.device_id) return std::nullopt;
      return std::string(row.name) + " needs deviceId";
    case Arguments::DeviceAndUuid:
      if (request.device_id && request.uuid) return std::nullopt;
      return std::string(row.name) + " needs deviceId + uuid";
  }
  return std::nullopt;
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

  const OperationRow* const row = operation_named(request.type);
  if (row == nullptr)
    return error_reply(std::move(request.id), ErrorCode::UnknownOp, "unknown op '" + request.type + "'");

  if (auto missing = missing_argument(*row, request))
    return missing_arg_reply(std::move(request.id), std::move(*missing));
  if (row->takes_characteristic && !is_allowed_char(*request.uuid)) {
    return error_reply(std::move(request.id), ErrorCode::UuidNotAllowed,
                       "char " + *request.uuid + " is not in the Quorvin allowlist");
  }
  Bytes value;
  if (row->op == Operation::Write) {
    if (!request.value_b64) return missing_arg_reply(std::move(request.id), "write needs valueB64");
    auto decoded = base64_decode(*request.value_b64);
    if (!decoded) return error_reply(std::move(request.id), ErrorCode::BadBase64, std::move(decoded.error()));
    value = std::move(*decoded);
  }
  return call_backend(backend, row->op, request, value);
}

}  // namespace quorvin
