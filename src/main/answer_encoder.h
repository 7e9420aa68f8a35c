#pragma once

#include "main/output_queue.h"
#include "protocol/messages.h"

namespace quorvin {

// Encodes an answer for the output queue. The size hint asks the blocks for room, and the
// answer is encoded in place there when it fits; one too large for a block, or one whose text
// needs more escapes than the room left, goes alone in a body of its exact size; one that
// cannot be encoded at all becomes SERIALIZE_FAILED_REPLY, so the request is still answered.
QueuedBodies encode_answer(const Response& reply, BlockFiller& blocks);

}  // namespace quorvin
