#pragma once

#include "main/output_queue.h"
#include "protocol/backend.h"

namespace quorvin {

// The notifier installed while serving: each call becomes a push frame on the output queue.
// Callable from any thread; a push that cannot be written or queued is dropped.
Notifier make_queue_notifier(QueueProducer producer);

}  // namespace quorvin
