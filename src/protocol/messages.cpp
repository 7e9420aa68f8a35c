#include "protocol/messages.h"

#include "protocol/base64.h"

namespace quorvin {

Response ok_reply(std::string id) {
  Response reply;
  reply.id = std::move(id);
  reply.ok = true;
  return reply;
}

Response error_reply(std::string id, ErrorCode code, std::string text) {
  Response reply;
  reply.id = std::move(id);
  reply.ok = false;
  reply.error = std::move(text);
  reply.code = code;
  return reply;
}

Response missing_arg_reply(std::string id, std::string text) {
  return error_reply(std::move(id), ErrorCode::MissingArg, std::move(text));
}

Response notify_reply(const NotifyEvent& event) {
  Response push;
  push.ok = true;
  push.type = "notify";
  push.device_id = std::string(event.device_id);
  push.value_b64 = base64_encode(event.value);
  push.uuid = std::string(event.uuid);
  return push;
}

}  // namespace quorvin
