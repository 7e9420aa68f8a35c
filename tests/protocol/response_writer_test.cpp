#include "protocol/json/response_writer.h"

#include <gtest/gtest.h>

#include "protocol/base64.h"

namespace quorvin {
namespace {

std::string written(const Response& r) {
  const auto text = serialize_response(r);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(ResponseWriter, WritesEachAnswerShapeExactly) {
  Response status = ok_reply("t1");
  status.bridge_version = "0.4.0";
  status.os = "macos";
  status.powered = true;
  EXPECT_EQ(written(status), R"({"id":"t1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");

  Response scan = ok_reply("t2");
  scan.devices = {{"mock-phone-0001", "Quorvin (mock)", -42}, {"bare", std::nullopt, std::nullopt}};
  EXPECT_EQ(written(scan),
            R"j({"id":"t2","ok":true,"devices":[{"deviceId":"mock-phone-0001","name":"Quorvin (mock)","rssi":-42},)j"
            R"({"deviceId":"bare"}]})");

  Response empty = ok_reply("e");
  empty.devices.emplace();
  empty.chars.emplace();
  EXPECT_EQ(written(empty), R"({"id":"e","ok":true,"devices":[],"chars":[]})");

  Response connect = ok_reply("t3");
  connect.chars = {"ae55be01-c0de-e5c1-b1e1-000000000002", "ae55be01-c0de-e5c1-b1e1-000000000003"};
  EXPECT_EQ(
      written(connect),
      R"({"id":"t3","ok":true,"chars":["ae55be01-c0de-e5c1-b1e1-000000000002","ae55be01-c0de-e5c1-b1e1-000000000003"]})");

  Response read = ok_reply("t6");
  read.value_b64 = "TU9DSw==";
  read.uuid = "AE55BE01-C0DE-E5C1-B1E1-0000000000C2";
  EXPECT_EQ(written(read),
            R"({"id":"t6","ok":true,"valueB64":"TU9DSw==","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2"})");

  EXPECT_EQ(written(ok_reply("t4")), R"({"id":"t4","ok":true})");
  EXPECT_EQ(written(missing_arg_reply("a7", "connect needs deviceId")),
            R"({"id":"a7","ok":false,"error":"connect needs deviceId","code":"missing-arg"})");

  const std::uint8_t value[] = {'h', 'i'};
  EXPECT_EQ(
      written(notify_reply({"mock-phone-0001", "ae55be01-c0de-e5c1-b1e1-0000000000c2", value})),
      R"({"id":"","ok":true,"type":"notify","deviceId":"mock-phone-0001","valueB64":"aGk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
}

TEST(ResponseWriter, EscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"plain text that is longer than one word\"", R"("plain text that is longer than one word\"")"},
  };
  for (const auto& [id, json] : cases) {
    EXPECT_EQ(written(ok_reply(id)), R"({"id":)" + json + R"(,"ok":true})");
  }
}

TEST(ResponseWriter, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(serialize_response(ok_reply("\xFF")).has_value());
  Response scan = ok_reply("s");
  scan.devices = {{"d", std::string("\xC3"), std::nullopt}};
  EXPECT_FALSE(serialize_response(scan).has_value());
}

TEST(ResponseWriter, WritesIntoAFixedSpanOnlyWhatFitsAndReportsTheSizeItNeeds) {
  Response status = ok_reply("t1");
  status.bridge_version = "0.4.0";
  status.os = "macos";
  status.powered = false;
  Response scan = ok_reply("t2");
  scan.devices = {{"mock-phone-0001", "Quorvin (mock)", -42}, {"bare", std::nullopt, std::nullopt}};
  Response failure = missing_arg_reply("a7", "connect needs deviceId");
  Response escaped = ok_reply("quote\" and\nline");
  const std::uint8_t value[] = {'h', 'i'};
  const Response push = notify_reply({"mock-phone-0001", "ae55be01-c0de-e5c1-b1e1-0000000000c2", value});

  for (const Response& r : {status, scan, failure, escaped, push}) {
    const std::string expected = written(r);
    SCOPED_TRACE(expected);
    if (r.id.find('"') == std::string::npos) {
      EXPECT_GE(response_size_hint(r), expected.size());  // common answers fit where the hint says
    }

    std::string space(expected.size() + 8, '#');
    EXPECT_EQ(encode_response(r, std::span<char>(space.data(), expected.size())), expected.size());
    EXPECT_EQ(space.substr(0, expected.size()), expected);
    EXPECT_EQ(space.substr(expected.size()), std::string(8, '#'));  // nothing beyond the span

    // Too little room: the needed size comes back and nothing is written past the end.
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, expected.size() / 2, expected.size() - 1}) {
      std::string short_space(room + 8, '#');
      EXPECT_EQ(encode_response(r, std::span<char>(short_space.data(), room)), expected.size()) << room;
      EXPECT_EQ(short_space.substr(room), std::string(8, '#')) << room;
    }
  }

  std::string space(64, '#');
  EXPECT_EQ(encode_response(ok_reply("\xFF"), std::span<char>(space)), std::nullopt);
}

TEST(ResponseWriter, EncodesAnswersWhoseEscapesOutgrowTheHint) {
  const Response r = ok_reply(std::string(300, '\n'));
  std::string escaped;
  for (int i = 0; i < 300; ++i) escaped += "\\n";
  const std::string expected = R"({"id":")" + escaped + R"(","ok":true})";
  EXPECT_LT(response_size_hint(r), expected.size());
  EXPECT_EQ(written(r), expected);
}

}  // namespace
}  // namespace quorvin
