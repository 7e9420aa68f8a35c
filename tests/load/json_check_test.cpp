// The checker the load and fuzz tests lean on must itself refuse what is not JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_check.h"

namespace {

using quorvin::testing_support::is_well_formed_json;
using quorvin::testing_support::json_quoted;
using quorvin::testing_support::JsonScanner;

TEST(JsonCheck, AcceptsWellFormedTexts) {
  for (const std::string& text : std::vector<std::string>{
           R"({"id":"a","ok":true})",
           R"([])",
           R"({})",
           R"( [1, -0.5e+3, true, false, null, "x"] )",
           R"("\"\\\/\b\f\n\r\t\u0041\ud83d\ude00")",
           "\"\xc3\xa9\xf0\x9f\x98\x80\"",
           std::string(10000, '[') + std::string(10000, ']'),
       }) {
    EXPECT_TRUE(is_well_formed_json(text)) << text.substr(0, 80) << ": " << JsonScanner::problem(text);
  }
}

TEST(JsonCheck, RefusesMalformedTexts) {
  for (const std::string& text : std::vector<std::string>{
           "",
           "{",
           R"({"a":1,})",
           R"([1,])",
           R"({"a" 1})",
           R"({a:1})",
           "01",
           "1.",
           "-",
           "1e",
           "+1",
           "tru",
           R"("abc)",
           "\"a\x01\"",
           R"("\x")",
           R"("\u12")",
           R"("\ud800")",
           R"("\udc00")",
           R"("\ud800\u0041")",
           "\"\xff\"",
           "\"\xc0\xaf\"",
           "\"\xed\xa0\x80\"",
           "\"\xf4\x90\x80\x80\"",
           "{} {}",
           "\xef\xbb\xbf{}",
           std::string(10000, '[') + std::string(9999, ']'),
       }) {
    EXPECT_FALSE(is_well_formed_json(text)) << text.substr(0, 80);
  }
}

TEST(JsonCheck, ReadsTopLevelMembersInOrder) {
  const auto members = JsonScanner::object_members(R"({"id":"a\"b","ok":false,"n":[1,{"x":2}],"id":null})");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].first, "id");
  EXPECT_EQ(JsonScanner::string_literal((*members)[0].second), "a\"b");
  EXPECT_EQ((*members)[1].second, "false");
  EXPECT_EQ((*members)[2].second, R"([1,{"x":2}])");
  EXPECT_EQ((*members)[3].second, "null");
  EXPECT_FALSE(JsonScanner::object_members("[1]").has_value());
}

TEST(JsonCheck, QuotesTextSoThatItReadsBack) {
  const std::string text = "a\"\\\n\x01\xc3\xa9\xf0\x9f\x98\x80";
  for (const bool escape : {false, true}) {
    const std::string quoted = json_quoted(text, escape);
    EXPECT_TRUE(is_well_formed_json(quoted)) << quoted;
    EXPECT_EQ(JsonScanner::string_literal(quoted), text) << quoted;
  }
  EXPECT_EQ(json_quoted("\xc3\xa9\xf0\x9f\x98\x80", true), R"("\u00e9\ud83d\ude00")");
}

}  // namespace
