#include "main/answer_encoder.h"

#include <gtest/gtest.h>

#include "protocol/json/response_writer.h"

namespace quorvin {
namespace {

struct Placed {
  bool in_block = false;
  std::string text;
};

Placed placed(const QueuedBodies& entry) {
  if (!entry.run.block) return {false, entry.body};
  Placed in_block{true, {}};
  int bodies = 0;
  for_each_body(entry.run, [&](std::string_view body) {
    in_block.text = body;
    ++bodies;
    return true;
  });
  EXPECT_EQ(bodies, 1);
  return in_block;
}

std::string text_of(const Response& reply) { return serialize_response(reply).value(); }

TEST(AnswerEncoder, PutsAnswersInBlocksWhereTheyFitAndAloneOtherwise) {
  constexpr std::size_t kLength = sizeof(std::uint32_t);
  constexpr std::size_t kOkReply = sizeof(R"({"id":"","ok":true})") - 1;
  constexpr std::size_t kRoomLeft = 100;
  BlockFiller blocks;

  // Fills the first block to leave kRoomLeft bytes of room for the next body.
  const Response filler = ok_reply(std::string(BodyBlock::kSize - 2 * kLength - kOkReply - kRoomLeft, 'f'));
  const Placed first = placed(encode_answer(filler, blocks));
  EXPECT_TRUE(first.in_block);
  EXPECT_EQ(first.text, text_of(filler));

  // Its hint fits the room left, its escapes do not: it goes alone, whole.
  const Response escaped = ok_reply(std::string(60, '\n'));
  ASSERT_LE(response_size_hint(escaped), kRoomLeft);
  ASSERT_GT(text_of(escaped).size(), kRoomLeft);
  const Placed second = placed(encode_answer(escaped, blocks));
  EXPECT_FALSE(second.in_block);
  EXPECT_EQ(second.text, text_of(escaped));

  // The room is still there for an answer that fits it.
  const Response small = ok_reply("t1");
  EXPECT_TRUE(placed(encode_answer(small, blocks)).in_block);

  // Larger than any block: alone.
  const Response huge = ok_reply(std::string(BodyBlock::kSize, 'h'));
  const Placed alone = placed(encode_answer(huge, blocks));
  EXPECT_FALSE(alone.in_block);
  EXPECT_EQ(alone.text, text_of(huge));

  // Not valid UTF-8, in a block's room and too large for one: the fixed fallback.
  for (const std::size_t size : {std::size_t{10}, BodyBlock::kSize}) {
    const Placed failed = placed(encode_answer(ok_reply(std::string(size, '\xFF')), blocks));
    EXPECT_FALSE(failed.in_block) << size;
    EXPECT_EQ(failed.text, SERIALIZE_FAILED_REPLY) << size;
  }
}

}  // namespace
}  // namespace quorvin
