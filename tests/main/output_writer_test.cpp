#include "main/output_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/framing.h"
#include "support/memory_streams.h"

namespace quorvin {
namespace {

using testing_support::framed;
using testing_support::MemorySink;

// An entry of bodies in a block, one after another, as answers queued back to back are.
QueuedBodies in_block(BlockFiller& blocks, std::initializer_list<std::string_view> bodies) {
  QueuedBodies entry;
  for (const std::string_view body : bodies) {
    const std::span<char> space = blocks.space(body.size());
    std::memcpy(space.data(), body.data(), body.size());
    const BlockRun run = blocks.commit(body.size());
    if (!entry.run.block) {
      entry.run = run;
    } else {
      entry.run.end = run.end;
    }
  }
  return entry;
}

// A producer writes an entry itself only when it is one frame that the output takes at once:
// anything else is left to the writer thread, which also reports a body too large to be a frame.
TEST(FrameWriteHere, WritesAnEntryOfOneFrameThatTheOutputTakesAtOnceAndLeavesTheRest) {
  using Outcome = WriteHere::Outcome;
  enum Sink { TakesAtOnce, WouldWait, BrowserGone };
  enum Entry { PushAlone, AnswerInBlock, TwoAnswersInBlock, Oversized };
  const struct {
    const char* name;
    Entry entry;
    Sink sink;
    Outcome outcome;
    std::string written;
  } cases[] = {
      {"a push alone", PushAlone, TakesAtOnce, Outcome::Written, framed("push")},
      {"an answer in a block", AnswerInBlock, TakesAtOnce, Outcome::Written, framed("answer")},
      {"two answers in a block", TwoAnswersInBlock, TakesAtOnce, Outcome::NotNow, ""},
      {"a body too large to be a frame", Oversized, TakesAtOnce, Outcome::NotNow, ""},
      {"an output that would wait", AnswerInBlock, WouldWait, Outcome::NotNow, ""},
      {"a browser that has gone", PushAlone, BrowserGone, Outcome::Failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink(c.sink == BrowserGone ? 0 : SIZE_MAX, EPIPE, c.sink != WouldWait);
    BlockFiller blocks;
    QueuedBodies entry;
    switch (c.entry) {
      case PushAlone: entry = QueuedBodies{"push", {}}; break;
      case AnswerInBlock: entry = in_block(blocks, {"answer"}); break;
      case TwoAnswersInBlock: entry = in_block(blocks, {"one", "two"}); break;
      case Oversized: entry = QueuedBodies{std::string(MAX_FRAME_LEN + 1, 'x'), {}}; break;
    }
    FrameWriteHere writer(sink);
    EXPECT_EQ(writer.write(entry), c.outcome);
    EXPECT_EQ(sink.bytes(), c.written);
  }
}

}  // namespace
}  // namespace quorvin
