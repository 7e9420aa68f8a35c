#include "protocol/json/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvin {
namespace {

TEST(FloatText, UsesPlainDecimalWithShortestDigits) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"},
      {100000.0, "100000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-2.5e-3, "-0.0025"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e23, "100000000000000000000000"},
      {123456.789, "123456.789"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

TEST(DebugQuoted, EscapesLikeARustDebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\xA0", R"("\u{a0}")"},             // no-break space is a separator
      {"\xC2\xAD", R"("\u{ad}")"},             // soft hyphen is a format character
      {"e\xCC\x81", R"("e\u{301}")"},          // a combining accent
      {"\xE2\x80\xA8", R"("\u{2028}")"},       // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},       // private use
      {"\xF3\xA0\x80\xA1", R"("\u{e0021}")"},  // tag character (grapheme extend)
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(debug_quoted(input), quoted);
}

}  // namespace
}  // namespace quorvin
