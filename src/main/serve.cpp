#include "main/serve.h"

#include <future>
#include <mutex>

#include "main/answer_encoder.h"
#include "main/framing.h"
#include "main/output_queue.h"
#include "main/output_writer.h"
#include "main/queue_notifier.h"
#include "protocol/dispatch.h"

namespace quorvin {

void serve(std::unique_ptr<Backend> backend, ByteSource& input, ByteSink& output, const DiagnosticWriter& diagnostic) {
  std::mutex diagnostic_mutex;
  const DiagnosticWriter report = [&](std::string_view text) {
    const std::lock_guard lock(diagnostic_mutex);
    diagnostic(text);
  };
  OutputQueue queue;
  QueueProducer answers = queue.producer();
  std::future<void> writer_done = start_output_writer(queue.consumer(), output, report);
  backend->set_notifier(make_queue_notifier(queue.producer(), std::make_unique<FrameWriteHere>(output)));
  FrameWriteHere answer_writer(output);

  {
    BufferedInput frames(input);
    BlockFiller blocks;
    for (;;) {
      FrameReadResult frame = read_frame(frames);
      if (frame.kind == FrameReadResult::Kind::EndOfInput) break;
      if (frame.kind == FrameReadResult::Kind::ReadError) {
        report("read error: " + frame.error);
        break;
      }
      Response reply = dispatch_frame(*backend, frame.body);
      std::string().swap(frame.body);  // a large request need not outlive its answer's encoding
      QueuedBodies answer = encode_answer(reply, blocks);
      // A browser that waits for this answer gets it from this thread, and the writer thread
      // sleeps on. One that has sent more requests already is not waiting for it: the writer
      // thread writes it while this one answers the next.
      const bool put = frames.has_buffered() ? answers.put(std::move(answer))
                                             : answers.put_or_write_here(std::move(answer), answer_writer);
      if (!put) break;  // the writer has stopped
    }
    (void)backend->disconnect();
  }
  answers.release();
  backend.reset();

  // Whoever still holds a notifier copy can no longer queue anything; what is queued is
  // written before the process goes, so a caller that closes its input early still gets
  // every answer.
  queue.close();
  writer_done.wait();
}

}  // namespace quorvin
