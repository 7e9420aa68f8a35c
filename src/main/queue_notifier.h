#pragma once

#include <memory>

#include "main/output_queue.h"
#include "protocol/backend.h"

namespace quorvin {

// The notifier installed while serving: each call becomes a push frame on the output queue, or
// goes out through `write_here` on the caller's thread where the queue lets it. Callable from
// any thread; a push that cannot be written or queued is dropped.
Notifier make_queue_notifier(QueueProducer producer, std::unique_ptr<WriteHere> write_here);

}  // namespace quorvin
