#include "main/self_test.h"

#include <gtest/gtest.h>

#include "main/diagnostics.h"
#include "protocol/mock_backend.h"

namespace quorvin {
namespace {

TEST(SelfTest, PassesAgainstTheMockWithSevenLines) {
  MockBackend mock;
  const SelfTestReport report = run_self_test(mock);
  EXPECT_TRUE(report.passed());
  ASSERT_EQ(report.output_lines.size(), 7u);
  EXPECT_EQ(report.output_lines[0], R"({"id":"t1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
  EXPECT_EQ(report.output_lines[5],
            R"({"id":"t6","ok":true,"valueB64":"TU9DSy1SRVNQOmhlbGxv","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  EXPECT_EQ(report.output_lines[6],
            R"({"type":"notify","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2","value":"MOCK-RESP:hello"})");
  EXPECT_EQ(report.verdict_line(),
            "self-test OK (mock: scan\xE2\x86\x92"
            "connect\xE2\x86\x92subscribe\xE2\x86\x92write\xE2\x86\x92read, "
            "6/6 ops + notify-push 1/1)");
  // The whole line on standard error, prefix and line feed included.
  EXPECT_EQ(DIAGNOSTIC_PREFIX.size() + report.verdict_line().size() + 1, 111u);
}

// A mock whose pushes can be bent: silenced, sent under another uuid, or given other bytes.
class BentMock final : public Backend {
 public:
  enum class Bend { Silent, UpperCaseUuid, ExtraPushes, InvalidUtf8 };
  explicit BentMock(Bend bend) : bend_(bend) {}

  bool status() override { return mock_.status(); }
  OpResult<std::vector<DeviceEntry>> scan() override { return mock_.scan(); }
  OpResult<std::vector<std::string>> connect(std::string_view id) override { return mock_.connect(id); }
  OpResult<void> disconnect() override { return mock_.disconnect(); }
  OpResult<void> subscribe(std::string_view d, std::string_view u) override { return mock_.subscribe(d, u); }
  OpResult<Bytes> read(std::string_view d, std::string_view u) override { return mock_.read(d, u); }
  OpResult<void> write(std::string_view d, std::string_view u, std::span<const std::uint8_t> v, bool w) override {
    const auto push = [this](std::string_view uuid, std::string_view value) {
      (*notifier_)("mock-phone-0001", uuid,
                   std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    };
    switch (bend_) {
      case Bend::Silent: break;
      case Bend::UpperCaseUuid: push("AE55BE01-C0DE-E5C1-B1E1-0000000000C2", "MOCK-RESP:hello"); break;
      case Bend::ExtraPushes:
        push("ae55be01-c0de-e5c1-b1e1-000000000011", "other");
        push("ae55be01-c0de-e5c1-b1e1-0000000000c2", "MOCK-RESP:hello");
        push("ae55be01-c0de-e5c1-b1e1-0000000000c2", "later");
        break;
      case Bend::InvalidUtf8: push("ae55be01-c0de-e5c1-b1e1-0000000000c2", "MOCK\xFF\xC3-RESP"); break;
    }
    return mock_.write(d, u, v, w);
  }
  void set_notifier(Notifier n) override { notifier_ = std::move(n); }

 private:
  Bend bend_;
  MockBackend mock_;  // has no notifier: only the bent pushes happen
  Notifier notifier_;
};

TEST(SelfTest, RequiresTheEchoPushExactly) {
  struct Case {
    BentMock::Bend bend;
    bool notify_ok;
    std::vector<std::string> notification_lines;
  };
  const Case cases[] = {
      {BentMock::Bend::Silent, false, {}},
      {BentMock::Bend::UpperCaseUuid,
       false,
       {R"({"type":"notify","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2","value":"MOCK-RESP:hello"})"}},
      {BentMock::Bend::ExtraPushes,
       true,
       {R"({"type":"notify","uuid":"ae55be01-c0de-e5c1-b1e1-000000000011","value":"other"})",
        R"({"type":"notify","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2","value":"MOCK-RESP:hello"})",
        R"({"type":"notify","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2","value":"later"})"}},
      {BentMock::Bend::InvalidUtf8,
       false,
       {"{\"type\":\"notify\",\"uuid\":\"ae55be01-c0de-e5c1-b1e1-0000000000c2\",\"value\":"
        "\"MOCK\xEF\xBF\xBD\xEF\xBF\xBD-RESP\"}"}},
  };
  for (const Case& c : cases) {
    BentMock mock(c.bend);
    const SelfTestReport report = run_self_test(mock);
    EXPECT_TRUE(report.ops_ok);
    EXPECT_EQ(report.notify_ok, c.notify_ok);
    EXPECT_EQ(std::vector<std::string>(report.output_lines.begin() + 6, report.output_lines.end()),
              c.notification_lines);
    if (!c.notify_ok) {
      EXPECT_EQ(report.verdict_line(), "self-test FAILED (ops_ok=true, notify_ok=false)");
    }
  }
}

}  // namespace
}  // namespace quorvin
