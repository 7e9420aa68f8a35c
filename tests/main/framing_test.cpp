#include "main/framing.h"

#include <gtest/gtest.h>

#include "support/memory_streams.h"

namespace quorvin {
namespace {

using testing_support::framed;
using testing_support::MemorySink;
using testing_support::MemorySource;

std::string prefix(std::uint32_t length) {
  return framed(std::string()).replace(0, 4, std::string(reinterpret_cast<const char*>(&length), 4));
}

TEST(ReadFrame, ReadsFramesBackToBackWhateverTheReadSizes) {
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    MemorySource source(std::string("\x0A\x00\x00\x00", 4) + "0123456789" + framed("") + framed("{}"), chunk);
    BufferedInput input(source, 16);
    EXPECT_EQ(read_frame(input).body, "0123456789");
    const FrameReadResult empty = read_frame(input);
    EXPECT_EQ(empty.kind, FrameReadResult::Kind::Frame);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(read_frame(input).body, "{}");
    EXPECT_EQ(read_frame(input).kind, FrameReadResult::Kind::EndOfInput);
  }
}

TEST(ReadFrame, AcceptsExactlyTheLimitAndRefusesOneMoreWithoutReadingOn) {
  const std::string body(MAX_FRAME_LEN, 'x');
  MemorySource source(framed(body) + prefix(MAX_FRAME_LEN + 1) + "more", 4);
  BufferedInput input(source, 8);
  const FrameReadResult exact = read_frame(input);
  ASSERT_EQ(exact.kind, FrameReadResult::Kind::Frame);
  EXPECT_EQ(exact.body, body);

  const std::size_t before = source.consumed();
  const FrameReadResult over = read_frame(input);
  EXPECT_EQ(over.kind, FrameReadResult::Kind::ReadError);
  EXPECT_EQ(over.error, "native-messaging frame too large: 1048577 bytes");
  EXPECT_EQ(source.consumed(), before + 4);
}

TEST(ReadFrame, TellsACleanEndFromATruncatedBody) {
  struct Case {
    std::string input;
    FrameReadResult::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"", FrameReadResult::Kind::EndOfInput, ""},
      {std::string("\x05\x00", 2), FrameReadResult::Kind::EndOfInput, ""},
      {std::string("\x05\x00\x00", 3), FrameReadResult::Kind::EndOfInput, ""},
      {prefix(100) + std::string(40, 'a'), FrameReadResult::Kind::ReadError, "failed to fill whole buffer"},
      {prefix(1), FrameReadResult::Kind::ReadError, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    MemorySource source(c.input, 7);
    BufferedInput input(source);
    const FrameReadResult result = read_frame(input);
    EXPECT_EQ(result.kind, c.kind) << c.input.size();
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(ReadFrame, ReportsOperatingSystemErrors) {
  MemorySource failing(prefix(10) + "01234", 1 << 20, EIO);
  BufferedInput input(failing);
  const FrameReadResult result = read_frame(input);
  EXPECT_EQ(result.kind, FrameReadResult::Kind::ReadError);
  EXPECT_EQ(result.error, "Input/output error (os error 5)");
}

TEST(WriteFrame, WritesTheLengthAndBodyWithNothingBetweenFrames) {
  MemorySink sink;
  const std::string body(MAX_FRAME_LEN, 'y');
  ASSERT_TRUE(write_frame(sink, body).has_value());
  ASSERT_TRUE(write_frame(sink, "{}").has_value());
  const std::string out = sink.bytes();
  EXPECT_EQ(out.size(), 1048580u + 6u);
  EXPECT_EQ(out, framed(body) + std::string("\x02\x00\x00\x00{}", 6));
}

TEST(WriteFrame, RefusesAnOversizedBodyAndPassesWriteErrorsOn) {
  MemorySink sink;
  const auto over = write_frame(sink, std::string(MAX_FRAME_LEN + 1, 'z'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "native-messaging response too large: 1048577 bytes");
  EXPECT_EQ(sink.bytes(), "");

  MemorySink closed(0, EPIPE);
  const auto broken = write_frame(closed, "{}");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quorvin
