#pragma once

#include <future>

#include "main/byte_stream.h"
#include "main/output_queue.h"

namespace quorvin {

// The only writer of standard output while serving: writes each queued body as one frame,
// in queue order, until the queue is closed and drained or a write fails. After a failure
// it writes nothing more and every later put is refused.
void output_writer(QueueConsumer consumer, ByteSink& output);

// Starts output_writer on a detached thread; the future is ready when the thread has
// finished. Aborts the process when the thread cannot be started.
std::future<void> start_output_writer(QueueConsumer consumer, ByteSink& output);

}  // namespace quorvin
