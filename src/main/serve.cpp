#include "serve.h"

#include <future>

#include "dispatch.h"
#include "framing.h"
#include "output_queue.h"
#include "output_writer.h"
#include "queue_notifier.h"
#include "response_writer.h"

namespace quorvin {
namespace {

// Queues the answer, encoded in place into the queue's blocks where it fits and into a body of
// its own otherwise (one too large for a block, or one whose text needs more escapes than
// the room left). False once the writer has stopped.
bool queue_answer(const Response& reply, BlockFiller& blocks, QueueProducer& answers, std::string& body) {
  bool encodable = true;
  const std::span<char> space = blocks.space(response_size_hint(reply));
  if (!space.empty()) {
    const SpanSerialization encoded = serialize_response_to(reply, space);
    if (encoded.status == SpanSerialization::Status::Written) return answers.put(blocks.commit(encoded.size));
    encodable = encoded.status != SpanSerialization::Status::Invalid;
  }
  if (!encodable || !serialize_response_into(reply, body)) body.assign(SERIALIZE_FAILED_REPLY);
  // A body handed back means the writer has stopped: nothing more can reach the browser.
  return !answers.put(std::move(body), &body).has_value();
}

}  // namespace

void serve(std::unique_ptr<Backend> backend, ByteSource& input, ByteSink& output, const DiagnosticWriter& diagnostic) {
  OutputQueue queue;
  QueueProducer answers = queue.producer();
  std::future<void> writer_done = start_output_writer(queue.consumer(), output);
  backend->set_notifier(make_queue_notifier(queue.producer()));

  {
    BufferedInput frames(input);
    BlockFiller blocks;
    std::string body;  // for an answer that goes alone, often a buffer the writer has finished with
    for (;;) {
      FrameReadResult frame = read_frame(frames);
      if (frame.kind == FrameReadResult::Kind::EndOfInput) break;
      if (frame.kind == FrameReadResult::Kind::ReadError) {
        diagnostic("read error: " + frame.error);
        break;
      }
      Response reply = dispatch_frame(*backend, frame.body);
      std::string().swap(frame.body);  // a large request need not outlive its answer's encoding
      if (!queue_answer(reply, blocks, answers, body)) break;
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
