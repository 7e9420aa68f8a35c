#pragma once

#include <memory>

#include "main/byte_stream.h"
#include "main/diagnostics.h"
#include "protocol/backend.h"

namespace quorvin {

// Answers frames from `input` one at a time until the input ends, a read fails or the output
// writer has stopped. Answers and the backend's pushes reach `output` as one ordered stream
// of whole frames, written one at a time: by the writer thread, or an answer or a push by the
// thread that made it when the output takes it at once (FrameWriteHere). Takes the backend
// down on the way out and returns once everything queued has been written (or writing has
// failed). `diagnostic` is called one line at a time, by the serve loop or by the writer thread.
void serve(std::unique_ptr<Backend> backend, ByteSource& input, ByteSink& output, const DiagnosticWriter& diagnostic);

}  // namespace quorvin
