#pragma once

#include <future>

#include "main/byte_stream.h"
#include "main/diagnostics.h"
#include "main/output_queue.h"

namespace quorvin {

// Starts the only writer of standard output while serving, on a detached thread: it writes
// each queued body as one frame, in queue order, until the queue is closed and drained or a
// write fails; after a failure it writes nothing more and every later put is refused. A body
// too large to be a frame stops it too, with one line to `diagnostic`. The future is ready when
// the thread has finished, and `diagnostic` is not called after that. Aborts the process when the
// thread cannot be started.
std::future<void> start_output_writer(QueueConsumer consumer, ByteSink& output, const DiagnosticWriter& diagnostic);

}  // namespace quorvin
