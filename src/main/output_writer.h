#pragma once

#include <future>

#include "main/byte_stream.h"
#include "main/diagnostics.h"
#include "main/output_queue.h"

namespace quorvin {

// Starts the writer of standard output while serving (the one writer but for the answers and
// pushes that FrameWriteHere writes while the queue lets it), on a detached thread: it writes
// each queued body as one frame, in queue order, until the queue is closed and drained or a
// write fails; after a failure it writes nothing more and every later put is refused. A body
// too large to be a frame stops it too, with one line to `diagnostic`. The future is ready when
// the thread has finished, and `diagnostic` is not called after that. Aborts the process when the
// thread cannot be started.
std::future<void> start_output_writer(QueueConsumer consumer, ByteSink& output, const DiagnosticWriter& diagnostic);

// The output writer's work on a producer's thread: writes an entry of one frame there when
// `output` takes it at once, and leaves it to be queued otherwise, so that the producer never
// waits for the browser to read. For an answer or a push, which otherwise wakes the writer
// thread for one frame.
class FrameWriteHere final : public WriteHere {
 public:
  explicit FrameWriteHere(ByteSink& output) : output_(output) {}
  Outcome write(QueuedBodies& entry) override;

 private:
  ByteSink& output_;
};

}  // namespace quorvin
