#include "main/output_writer.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "main/diagnostics.h"
#include "main/framing.h"

namespace quorvin {
namespace {

void output_writer(QueueConsumer consumer, ByteSink& output, const DiagnosticWriter& diagnostic) {
  std::deque<QueuedBodies> batch;
  const auto write = [&](std::string_view body) {
    const auto written = write_frame(output, body);
    // A closed pipe is the browser going away. A frame the browser would not take is the bridge's
    // own doing, and unreported the extension would see only a port that went quiet.
    if (!written && body.size() > MAX_FRAME_LEN) diagnostic("output stopped: " + written.error());
    return written.has_value();
  };
  while (consumer.take_all(batch)) {
    for (QueuedBodies& entry : batch) {
      entry.trace.stamp(Hop::Taken);
      // A closed pipe, a failed write or an oversized body ends output for good.
      if (!(entry.run.block ? for_each_body(entry.run, write) : write(entry.body))) return;
      entry.trace.stamp(Hop::Written);
      entry.trace.emit();
      entry = {};  // a large body or a block goes as soon as nothing queued is in it
    }
  }
}

}  // namespace

WriteHere::Outcome FrameWriteHere::write(QueuedBodies& entry) {
  // One frame a write: several would each need room of their own, which the output cannot
  // promise for all of them at once.
  const std::optional<std::string_view> body =
      entry.run.block ? sole_body(entry.run) : std::optional<std::string_view>(entry.body);
  // The writer thread reports a body too large to be a frame.
  if (!body || body->size() > MAX_FRAME_LEN) return Outcome::NotNow;
  entry.trace.stamp(Hop::Taken);
  const int error = write_frame_at_once(output_, *body);
  if (error == EAGAIN) return Outcome::NotNow;
  // A frame the output takes at once fails only when the browser has gone.
  if (error != 0) return Outcome::Failed;
  entry.trace.stamp(Hop::Written);
  entry.trace.emit();
  return Outcome::Written;
}

std::future<void> start_output_writer(QueueConsumer consumer, ByteSink& output, const DiagnosticWriter& diagnostic) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  try {
    std::thread([consumer = std::move(consumer), &output, &diagnostic, finished = std::move(finished)]() mutable {
      output_writer(std::move(consumer), output, diagnostic);
      finished.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    write_diagnostic(std::string("cannot start the output writer thread: ") + e.what());
    std::abort();
  }
  return done;
}

}  // namespace quorvin
