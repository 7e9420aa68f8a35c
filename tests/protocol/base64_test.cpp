#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvin {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(bytes_of("")), "");
  EXPECT_EQ(base64_encode(bytes_of("h")), "aA==");
  EXPECT_EQ(base64_encode(bytes_of("he")), "aGU=");
  EXPECT_EQ(base64_encode(bytes_of("hel")), "aGVs");
  EXPECT_EQ(base64_encode(bytes_of("hello")), "aGVsbG8=");
  EXPECT_EQ(base64_encode(bytes_of("MOCK-RESP:hello")), "TU9DSy1SRVNQOmhlbGxv");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, DecodesCanonicalInput) {
  EXPECT_EQ(text_of(*base64_decode("aGVsbG8=")), "hello");
  EXPECT_EQ(text_of(*base64_decode("aA==")), "h");
  EXPECT_EQ(text_of(*base64_decode("aGVs")), "hel");
  EXPECT_TRUE(base64_decode("")->empty());
  EXPECT_EQ(*base64_decode("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
}

struct DecodeFailure {
  std::string input;
  std::string message;
};

class Base64Refuses : public testing::TestWithParam<DecodeFailure> {};

TEST_P(Base64Refuses, WithTheFirstApplicableMessage) {
  const auto result = base64_decode(GetParam().input);
  ASSERT_FALSE(result.has_value()) << GetParam().input;
  EXPECT_EQ(result.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Rules, Base64Refuses,
                         testing::Values(
                             // A stray last byte when the length leaves one over is named before anything else.
                             DecodeFailure{"a!GVsbG8\n", "Invalid symbol 10, offset 8."},
                             DecodeFailure{"aGVsbG8=\n", "Invalid symbol 10, offset 8."},
                             DecodeFailure{"aG Vs", "Invalid symbol 32, offset 2."},
                             DecodeFailure{"aGVs-G8=", "Invalid symbol 45, offset 4."},
                             DecodeFailure{"aGVs_G8=", "Invalid symbol 95, offset 4."},
                             DecodeFailure{"aG=sbG8=", "Invalid symbol 61, offset 2."},
                             DecodeFailure{"aGVs=G8=", "Invalid symbol 61, offset 4."},
                             DecodeFailure{"aGVsb===", "Invalid symbol 61, offset 5."},
                             DecodeFailure{"aGVsbG8==", "Invalid symbol 61, offset 7."},
                             DecodeFailure{"aGVsbG=8", "Invalid symbol 61, offset 6."},
                             DecodeFailure{"aGVsbG=!", "Invalid symbol 61, offset 6."},
                             DecodeFailure{"aGVsb", "Invalid input length: 5"},
                             DecodeFailure{"a", "Invalid input length: 1"}, DecodeFailure{"aGVsbG8", "Invalid padding"},
                             DecodeFailure{"aGVsbA", "Invalid padding"}, DecodeFailure{"aGVsbA=", "Invalid padding"},
                             DecodeFailure{"aGVsbG9=", "Invalid last symbol 57, offset 6."},
                             DecodeFailure{"aB==", "Invalid last symbol 66, offset 1."}));

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 300; ++length) {
    const std::string encoded = base64_encode(bytes);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
    ASSERT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

}  // namespace
}  // namespace quorvin
