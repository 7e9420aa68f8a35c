#include "main/caller_check.h"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

constexpr std::string_view kAllowed[] = {"ours@quorvin.app"};
constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr std::string_view kOtherOrigin = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/";
constexpr std::string_view kOrigins[] = {kOrigin};

struct CallerCase {
  std::vector<std::string_view> arguments;
  bool accepted;
  std::string refusal;
};

class CallerCheck : public testing::TestWithParam<CallerCase> {};

TEST_P(CallerCheck, DecidesFromTheFirstTwoArguments) {
  const CallerVerdict verdict = check_caller(GetParam().arguments, kAllowed, {});
  EXPECT_EQ(verdict.accepted, GetParam().accepted);
  EXPECT_EQ(verdict.refusal, GetParam().refusal);
}

// A build that allows one Chromium extension decides every other launch as one that allows none.
TEST_P(CallerCheck, AnAllowedChromiumOriginChangesNoOtherVerdict) {
  const CallerVerdict verdict = check_caller(GetParam().arguments, kAllowed, kOrigins);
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

struct OriginCase {
  std::vector<std::string_view> arguments;
  std::vector<std::string_view> allowed_origins;
  bool accepted;
};

class ChromiumOrigins : public testing::TestWithParam<OriginCase> {};

TEST_P(ChromiumOrigins, OnlyAnOriginEqualToAnAllowedOneByteForByteIsAccepted) {
  const OriginCase& c = GetParam();
  const CallerVerdict verdict = check_caller(c.arguments, kAllowed, c.allowed_origins);
  EXPECT_EQ(verdict.accepted, c.accepted);
  // A refused Chromium caller hears the one text there is, whatever the build allows.
  EXPECT_EQ(verdict.refusal, c.accepted ? "" : "Chromium caller " + std::string(c.arguments[1]) + " is not allowed");
}

INSTANTIATE_TEST_SUITE_P(
    Origins, ChromiumOrigins,
    testing::Values(OriginCase{{"bridge", kOrigin}, {}, false}, OriginCase{{"bridge", kOrigin}, {kOrigin}, true},
                    OriginCase{{"bridge", kOrigin}, {kOtherOrigin, kOrigin}, true},
                    OriginCase{{"bridge", kOtherOrigin}, {kOrigin}, false},
                    // The browser's later arguments play no part; the run mode then looks at them.
                    OriginCase{{"bridge", kOrigin, "--version"}, {kOrigin}, true},
                    OriginCase{{"bridge", kOrigin, "--parent-window=0"}, {kOrigin}, true},
                    OriginCase{{"bridge", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"}, {kOrigin}, false},
                    OriginCase{{"bridge", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/ "}, {kOrigin}, false},
                    OriginCase{{"bridge", "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"}, {kOrigin}, false},
                    OriginCase{{"bridge", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/x"}, {kOrigin}, false},
                    OriginCase{{"bridge", "chrome-extension://abcdefghijklmnopabcdefghijklmno/"}, {kOrigin}, false},
                    OriginCase{{"bridge", "chrome-extension://"}, {kOrigin}, false},
                    // A Chromium caller is one before it is anything else, even when it ends like a manifest path.
                    OriginCase{
                        {"bridge", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/.json", "ours@quorvin.app"},
                        {kOrigin},
                        false}));

TEST(CallerCheck, AnAllowedOriginIsNoFirefoxExtensionId) {
  const std::string_view arguments[] = {"bridge", "/x/manifest.json", kOrigin};
  const CallerVerdict verdict = check_caller(arguments, kAllowed, kOrigins);
  EXPECT_FALSE(verdict.accepted);
  EXPECT_EQ(verdict.refusal, "extension " + std::string(kOrigin) + " is not allowed");
}

TEST(CallerRefusal, IsOneErrorAnswerWithAnEmptyId) {
  EXPECT_EQ(refusal_body(CallerVerdict{false, "extension \"x\" is not allowed"}),
            R"({"id":"","ok":false,"error":"extension \"x\" is not allowed","code":"caller-not-allowed"})");
}

}  // namespace
}  // namespace quorvin
