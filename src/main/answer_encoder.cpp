#include "main/answer_encoder.h"

#include "protocol/json/response_writer.h"

namespace quorvin {
namespace {

QueuedBodies alone(std::string body) { return QueuedBodies{std::move(body), {}}; }

}  // namespace

QueuedBodies encode_answer(const Response& reply, BlockFiller& blocks) {
  const std::span<char> space = blocks.space(response_size_hint(reply));
  if (!space.empty()) {
    const std::optional<std::size_t> needed = encode_response(reply, space);
    if (!needed) return alone(std::string(SERIALIZE_FAILED_REPLY));
    if (*needed <= space.size()) return QueuedBodies{{}, blocks.commit(*needed)};
  }
  std::optional<std::string> body = serialize_response(reply);
  return alone(body ? std::move(*body) : std::string(SERIALIZE_FAILED_REPLY));
}

}  // namespace quorvin
