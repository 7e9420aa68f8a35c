#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include "protocol/json/response_writer.h"

namespace quorvin {
namespace {

// Records what reached the backend; answers with whatever the test put in.
class RecordingBackend final : public Backend {
 public:
  std::vector<std::string> calls;
  Bytes last_value;
  bool last_with_response = false;
  std::vector<std::string> connect_result;
  Bytes read_result;
  std::optional<OpError> failure;

  bool status() override {
    calls.push_back("status");
    return false;
  }
  OpResult<std::vector<DeviceEntry>> scan() override {
    calls.push_back("scan");
    if (failure) return Unexpected<OpError>{*failure};
    return std::vector<DeviceEntry>{{"b", std::nullopt, -1}, {"a", "A", std::nullopt}};
  }
  OpResult<std::vector<std::string>> connect(std::string_view device_id) override {
    calls.push_back("connect " + std::string(device_id));
    if (failure) return Unexpected<OpError>{*failure};
    return connect_result;
  }
  OpResult<void> disconnect() override {
    calls.push_back("disconnect");
    return {};
  }
  OpResult<void> subscribe(std::string_view device_id, std::string_view uuid) override {
    calls.push_back("subscribe " + std::string(device_id) + " " + std::string(uuid));
    if (failure) return Unexpected<OpError>{*failure};
    return {};
  }
  OpResult<Bytes> read(std::string_view device_id, std::string_view uuid) override {
    calls.push_back("read " + std::string(device_id) + " " + std::string(uuid));
    if (failure) return Unexpected<OpError>{*failure};
    return read_result;
  }
  OpResult<void> write(std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value,
                       bool with_response) override {
    calls.push_back("write " + std::string(device_id) + " " + std::string(uuid));
    last_value.assign(value.begin(), value.end());
    last_with_response = with_response;
    return {};
  }
  void set_notifier(Notifier) override {}
};

constexpr std::string_view kC2 = "ae55be01-c0de-e5c1-b1e1-0000000000c2";

std::string answer(Backend& backend, std::string_view body) {
  return serialize_response(dispatch_frame(backend, body)).value_or("<unserializable>");
}

struct RefusalCase {
  std::string body;
  std::string answer;
};

class DispatchRefuses : public testing::TestWithParam<RefusalCase> {};

// A refused request never reaches the backend, whichever step refuses it.
TEST_P(DispatchRefuses, BeforeCallingTheBackend) {
  RecordingBackend backend;
  EXPECT_EQ(answer(backend, GetParam().body), GetParam().answer);
  EXPECT_TRUE(backend.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    CheckOrder, DispatchRefuses,
    testing::Values(
        RefusalCase{
            "{",
            R"({"id":"","ok":false,"error":"invalid request JSON: EOF while parsing an object at line 1 column 1","code":"bad-json"})"},
        RefusalCase{
            "",
            R"({"id":"","ok":false,"error":"invalid request JSON: EOF while parsing a value at line 1 column 0","code":"bad-json"})"},
        RefusalCase{
            R"({"id":"x","type":"status","id":"y"})",
            R"({"id":"","ok":false,"error":"invalid request JSON: duplicate field `id` at line 1 column 30","code":"bad-json"})"},
        RefusalCase{R"({"id":"a","type":"Status"})",
                    R"({"id":"a","ok":false,"error":"unknown op 'Status'","code":"unknown-op"})"},
        RefusalCase{R"({"id":"a","type":""})", R"({"id":"a","ok":false,"error":"unknown op ''","code":"unknown-op"})"},
        RefusalCase{R"({"id":"a","type":"connect"})",
                    R"({"id":"a","ok":false,"error":"connect needs deviceId","code":"missing-arg"})"},
        RefusalCase{R"({"id":"a","type":"disconnect","deviceId":null})",
                    R"({"id":"a","ok":false,"error":"disconnect needs deviceId","code":"missing-arg"})"},
        RefusalCase{R"({"id":"a","type":"subscribe","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2","deviceId":null})",
                    R"({"id":"a","ok":false,"error":"subscribe needs deviceId + uuid","code":"missing-arg"})"},
        RefusalCase{R"({"id":"a","type":"read","deviceId":"d"})",
                    R"({"id":"a","ok":false,"error":"read needs deviceId + uuid","code":"missing-arg"})"},
        // Several faults: the first step decides.
        RefusalCase{R"({"id":"a","type":"write","uuid":"nope","valueB64":"!"})",
                    R"({"id":"a","ok":false,"error":"write needs deviceId + uuid","code":"missing-arg"})"},
        RefusalCase{
            R"({"id":"a","type":"write","deviceId":"d","uuid":"nope","valueB64":"!"})",
            R"({"id":"a","ok":false,"error":"char nope is not in the Quorvin allowlist","code":"uuid-not-allowed"})"},
        RefusalCase{
            R"({"id":"a","type":"read","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-000000000001"})",
            R"({"id":"a","ok":false,"error":"char ae55be01-c0de-e5c1-b1e1-000000000001 is not in the Quorvin allowlist","code":"uuid-not-allowed"})"},
        RefusalCase{
            R"({"id":"a","type":"read","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2 "})",
            R"({"id":"a","ok":false,"error":"char ae55be01-c0de-e5c1-b1e1-0000000000c2  is not in the Quorvin allowlist","code":"uuid-not-allowed"})"},
        RefusalCase{
            R"({"id":"a","type":"read","deviceId":"d","uuid":"{ae55be01-c0de-e5c1-b1e1-0000000000c2}"})",
            R"({"id":"a","ok":false,"error":"char {ae55be01-c0de-e5c1-b1e1-0000000000c2} is not in the Quorvin allowlist","code":"uuid-not-allowed"})"},
        RefusalCase{R"({"id":"a","type":"write","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1"})",
                    R"({"id":"a","ok":false,"error":"write needs valueB64","code":"missing-arg"})"},
        RefusalCase{
            R"({"id":"a","type":"write","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":"aGVsbG8"})",
            R"({"id":"a","ok":false,"error":"Invalid padding","code":"bad-base64"})"}));

TEST(Dispatch, PassesLowerCaseUuidsAndEchoesTheRequestForm) {
  RecordingBackend backend;
  backend.read_result = {'h', 'i'};
  EXPECT_EQ(answer(backend, R"({"id":"r","type":"read","deviceId":"D","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2"})"),
            R"({"id":"r","ok":true,"valueB64":"aGk=","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2"})");
  EXPECT_EQ(
      answer(backend, R"({"id":"s","type":"subscribe","deviceId":"","uuid":"Ae55be01-c0de-e5c1-b1e1-0000000000C2"})"),
      R"({"id":"s","ok":true})");
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"read D " + std::string(kC2), "subscribe  " + std::string(kC2)}));
}

TEST(Dispatch, DerivesTheWriteTypeAndDecodesTheValue) {
  const std::pair<std::string, bool> cases[] = {{"", true},
                                                {R"(,"withResponse":null)", true},
                                                {R"(,"withResponse":true)", true},
                                                {R"(,"withResponse":false)", false}};
  for (const auto& [member, expected] : cases) {
    RecordingBackend backend;
    const std::string body =
        R"({"id":"w","type":"write","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":"aGVsbG8=")" +
        member + "}";
    EXPECT_EQ(answer(backend, body), R"({"id":"w","ok":true})");
    EXPECT_EQ(backend.last_with_response, expected) << member;
    EXPECT_EQ(backend.last_value, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  }
  RecordingBackend backend;
  EXPECT_EQ(
      answer(backend,
             R"({"id":"w","type":"write","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":""})"),
      R"({"id":"w","ok":true})");
  EXPECT_TRUE(backend.last_value.empty());
  EXPECT_EQ(backend.calls.size(), 1u);
}

TEST(Dispatch, FiltersAndSortsConnectedCharacteristics) {
  RecordingBackend backend;
  backend.connect_result = {"ae55be01-c0de-e5c1-b1e1-0000000000c2", "not-a-uuid",
                            "AE55BE01-C0DE-E5C1-B1E1-000000000002", "ae55be01-c0de-e5c1-b1e1-000000000002",
                            "ae55be01-c0de-e5c1-b1e1-000000000001", "ae55be01-c0de-e5c1-b1e1-0000000000a1"};
  EXPECT_EQ(
      answer(backend, R"({"id":"c","type":"connect","deviceId":""})"),
      R"({"id":"c","ok":true,"chars":["AE55BE01-C0DE-E5C1-B1E1-000000000002","ae55be01-c0de-e5c1-b1e1-000000000002",)"
      R"("ae55be01-c0de-e5c1-b1e1-0000000000a1","ae55be01-c0de-e5c1-b1e1-0000000000c2"]})");
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"connect "}));
}

TEST(Dispatch, StatusAndScanIgnoreExtraArgumentsAndKeepBackendOrder) {
  RecordingBackend backend;
  EXPECT_EQ(answer(backend, R"({"id":"s","type":"status","deviceId":"d","uuid":"bad","valueB64":"!"})"),
            R"({"id":"s","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":false})");
  EXPECT_EQ(answer(backend, R"(["n","scan",null,"x"])"),
            R"({"id":"n","ok":true,"devices":[{"deviceId":"b","rssi":-1},{"deviceId":"a","name":"A"}]})");
}

TEST(Dispatch, TurnsBackendFailuresIntoErrorAnswers) {
  RecordingBackend backend;
  backend.failure = OpError{ErrorCode::TimedOut, "Timed out after 30s"};
  EXPECT_EQ(answer(backend, R"({"id":"x","type":"scan"})"),
            R"({"id":"x","ok":false,"error":"Timed out after 30s","code":"timed-out"})");
  EXPECT_EQ(answer(backend, R"({"id":"y","type":"read","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})"),
            R"({"id":"y","ok":false,"error":"Timed out after 30s","code":"timed-out"})");
}

}  // namespace
}  // namespace quorvin
