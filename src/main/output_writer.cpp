#include "main/output_writer.h"

#include <cstdlib>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "main/diagnostics.h"
#include "main/framing.h"

namespace quorvin {
namespace {

void output_writer(QueueConsumer consumer, ByteSink& output) {
  std::deque<QueuedBodies> batch;
  const auto write = [&output](std::string_view body) { return write_frame(output, body).has_value(); };
  while (consumer.take_all(batch)) {
    for (QueuedBodies& entry : batch) {
      entry.trace.stamp(Hop::Taken);
      // A closed pipe, a failed write or an oversized body ends output for good; the error
      // has nowhere to go but the stream that just failed.
      if (!(entry.run.block ? for_each_body(entry.run, write) : write(entry.body))) return;
      entry.trace.stamp(Hop::Written);
      entry.trace.emit();
      entry = {};  // a large body or a block goes as soon as nothing queued is in it
    }
  }
}

}  // namespace

std::future<void> start_output_writer(QueueConsumer consumer, ByteSink& output) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  try {
    std::thread([consumer = std::move(consumer), &output, finished = std::move(finished)]() mutable {
      output_writer(std::move(consumer), output);
      finished.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    write_diagnostic(std::string("cannot start the output writer thread: ") + e.what());
    std::abort();
  }
  return done;
}

}  // namespace quorvin
