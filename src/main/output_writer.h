#pragma once

#include <future>

#include "main/byte_stream.h"
#include "main/output_queue.h"

namespace quorvin {

// Starts the only writer of standard output while serving, on a detached thread: it writes
// each queued body as one frame, in queue order, until the queue is closed and drained or a
// write fails; after a failure it writes nothing more and every later put is refused. The
// future is ready when the thread has finished. Aborts the process when the thread cannot be
// started.
std::future<void> start_output_writer(QueueConsumer consumer, ByteSink& output);

}  // namespace quorvin
