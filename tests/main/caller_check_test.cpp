#include "main/caller_check.h"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

constexpr std::string_view kAllowed[] = {"ours@quorvin.app"};

struct CallerCase {
  std::vector<std::string_view> arguments;
  bool accepted;
  std::string refusal;
};

class CallerCheck : public testing::TestWithParam<CallerCase> {};

TEST_P(CallerCheck, DecidesFromTheFirstTwoArguments) {
  const CallerVerdict verdict = check_caller(GetParam().arguments, kAllowed);
  EXPECT_EQ(verdict.accepted, GetParam().accepted);
  EXPECT_EQ(verdict.refusal, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, CallerCheck,
    testing::Values(
        CallerCase{{"bridge"}, true, ""},
        CallerCase{{"bridge", "chrome-extension://abcdef/"},
                   false,
                   "Chromium caller chrome-extension://abcdef/ is not allowed"},
        CallerCase{{"bridge", "chrome-extension://"}, false, "Chromium caller chrome-extension:// is not allowed"},
        CallerCase{{"bridge", "/x/manifest.json"}, false, "browser launch without an extension id"},
        CallerCase{{"bridge", "/x/manifest.json", "ours@quorvin.app"}, true, ""},
        CallerCase{{"bridge", "/x/manifest.json", "ours@quorvin.app", "--version"}, true, ""},
        CallerCase{
            {"bridge", "/x/manifest.json", "Ours@quorvin.app"}, false, "extension Ours@quorvin.app is not allowed"},
        CallerCase{
            {"bridge", "/x/manifest.json", "ours@quorvin.app "}, false, "extension ours@quorvin.app  is not allowed"},
        CallerCase{{"bridge", "/x/manifest.json", ""}, false, "extension  is not allowed"},
        CallerCase{{"bridge", "/x/manifest.json", "evil@x", "--version"}, false, "extension evil@x is not allowed"},
        CallerCase{{"bridge", "/x/MANIFEST.JSON"}, true, ""}, CallerCase{{"bridge", "--mock"}, true, ""},
        CallerCase{{"bridge", "--version", "whatever"}, true, ""},
        CallerCase{{"bridge", "see chrome-extension://abc/"}, true, ""},
        // Raw bytes decide; only the echoed text shows invalid sequences as U+FFFD.
        CallerCase{{"bridge", "/x/\xFF\xFEmanifest.json", "ours@quorvin.app"}, true, ""},
        CallerCase{{"bridge", "/x/manifest.json", "bad\xFF@x"}, false, "extension bad\xEF\xBF\xBD@x is not allowed"}));

TEST(CallerRefusal, IsOneErrorAnswerWithAnEmptyId) {
  EXPECT_EQ(refusal_body(CallerVerdict{false, "extension \"x\" is not allowed"}),
            R"({"id":"","ok":false,"error":"extension \"x\" is not allowed","code":"caller-not-allowed"})");
}

}  // namespace
}  // namespace quorvin
