#include "protocol/mock_backend.h"

#include <gtest/gtest.h>

#include "protocol/allowlist.h"
#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"

namespace quorvin {
namespace {

std::string uuid_of(std::string_view suffix) { return "ae55be01-c0de-e5c1-b1e1-0000000000" + std::string(suffix); }

// Drives the mock through the dispatcher; answers and pushes land in one transcript, in the
// order a browser would see them.
class MockPhone : public testing::Test {
 protected:
  void SetUp() override { install_notifier(); }

  void install_notifier() {
    mock.set_notifier(
        make_notifier([this](std::string_view device, std::string_view uuid, std::span<const std::uint8_t> value) {
          transcript.push_back(*serialize_response(notify_reply({device, uuid, value})));
        }));
  }

  std::string send(const std::string& body) {
    transcript.push_back(*serialize_response(dispatch_frame(mock, body)));
    return transcript.back();
  }
  std::string connect(std::string_view device = "mock-phone-0001") {
    return send(R"({"id":"c","type":"connect","deviceId":")" + std::string(device) + "\"}");
  }
  std::string subscribe(std::string_view suffix) {
    return send(R"({"id":"s","type":"subscribe","deviceId":"x","uuid":")" + uuid_of(suffix) + "\"}");
  }
  std::string write(std::string_view suffix, std::string_view b64) {
    return send(R"({"id":"w","type":"write","deviceId":"x","uuid":")" + uuid_of(suffix) + R"(","valueB64":")" +
                std::string(b64) + "\"}");
  }
  std::string read(std::string_view suffix) {
    return send(R"({"id":"r","type":"read","deviceId":"x","uuid":")" + uuid_of(suffix) + "\"}");
  }
  static std::string push(std::string_view device, std::string_view suffix, std::string_view b64) {
    return R"({"id":"","ok":true,"type":"notify","deviceId":")" + std::string(device) + R"(","valueB64":")" +
           std::string(b64) + R"(","uuid":")" + uuid_of(suffix) + "\"}";
  }

  MockBackend mock;
  std::vector<std::string> transcript;
};

constexpr std::string_view kHello = "aGVsbG8=";                      // "hello"
constexpr std::string_view kMockRespHello = "TU9DSy1SRVNQOmhlbGxv";  // "MOCK-RESP:hello"
constexpr std::string_view kMockName = "UXVvcnZpbiAobW9jayk=";       // "Quorvin (mock)"
const std::string kOk = R"({"id":"s","ok":true})";
const std::string kWriteOk = R"({"id":"w","ok":true})";

TEST_F(MockPhone, RefusesCharacteristicOperationsUntilConnected) {
  const std::string refusal = R"(,"ok":false,"error":"connect to a device first","code":"not-connected"})";
  EXPECT_EQ(read("c2"), R"({"id":"r")" + refusal);
  EXPECT_EQ(subscribe("c2"), R"({"id":"s")" + refusal);
  EXPECT_EQ(write("c1", kHello), R"({"id":"w")" + refusal);
  connect();
  // The refused write stored nothing: its echo is still empty.
  EXPECT_EQ(read("c2"), R"({"id":"r","ok":true,"valueB64":"","uuid":")" + uuid_of("c2") + "\"}");
}

TEST_F(MockPhone, ReportsOneDeviceAndListsEveryCharacteristicSorted) {
  EXPECT_EQ(send(R"({"id":"t1","type":"status"})"),
            R"({"id":"t1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
  EXPECT_EQ(send(R"({"id":"t2","type":"scan"})"),
            R"j({"id":"t2","ok":true,"devices":[{"deviceId":"mock-phone-0001","name":"Quorvin (mock)","rssi":-42}]})j");
  std::string sorted;
  for (const char* suffix : {"02", "03", "10", "11", "20", "a1", "a2", "b1", "b2", "c1", "c2", "d1"}) {
    sorted += (sorted.empty() ? "\"" : ",\"") + uuid_of(suffix) + "\"";
  }
  EXPECT_EQ(connect(), R"({"id":"c","ok":true,"chars":[)" + sorted + "]}");
}

TEST_F(MockPhone, PushesTheEchoOfASubscribedCharacteristicBeforeTheWriteAnswer) {
  connect();
  EXPECT_EQ(subscribe("c2"), kOk);  // nothing stored yet: no push
  write("c1", kHello);
  EXPECT_EQ(read("c2"), R"({"id":"r","ok":true,"valueB64":")" + std::string(kMockRespHello) + R"(","uuid":")" +
                            uuid_of("c2") + "\"}");
  ASSERT_EQ(transcript.size(), 5u);
  EXPECT_EQ(transcript[2], push("mock-phone-0001", "c2", kMockRespHello));
  EXPECT_EQ(transcript[3], kWriteOk);
}

TEST_F(MockPhone, SubscribingPushesAStoredValueAtOnce) {
  connect("anything");
  EXPECT_EQ(subscribe("20"), kOk);
  EXPECT_EQ(transcript.end()[-2], push("anything", "20", kMockName));

  write("c1", kHello);  // c2 not subscribed: stored, no push
  EXPECT_EQ(transcript.back(), kWriteOk);
  subscribe("c2");
  EXPECT_EQ(transcript.end()[-2], push("anything", "c2", kMockRespHello));
}

TEST_F(MockPhone, EchoesFromBothWritersOfTheSharedCharacteristic) {
  connect();
  subscribe("11");
  transcript.clear();
  write("d1", "YQ==");
  write("10", "Yg==");
  EXPECT_EQ(transcript, (std::vector<std::string>{push("mock-phone-0001", "11", "TU9DSy1SRVNQOmE="), kWriteOk,
                                                  push("mock-phone-0001", "11", "TU9DSy1SRVNQOmI="), kWriteOk}));
}

TEST_F(MockPhone, NeverPushesTheWrittenCharacteristicOrAnEmptyValue) {
  connect();
  subscribe("c2");
  transcript.clear();
  write("c2", "");  // stored directly, empty
  EXPECT_EQ(transcript, std::vector<std::string>{kWriteOk});
  subscribe("c2");  // an empty stored value is not pushed
  EXPECT_EQ(transcript.back(), kOk);
  EXPECT_EQ(transcript.size(), 2u);
}

TEST_F(MockPhone, DisconnectForgetsSubscriptionsButKeepsValues) {
  connect();
  subscribe("c2");
  write("c1", kHello);
  EXPECT_EQ(send(R"({"id":"d","type":"disconnect","deviceId":"x"})"), R"({"id":"d","ok":true})");
  EXPECT_EQ(send(R"({"id":"d","type":"disconnect","deviceId":"x"})"), R"({"id":"d","ok":true})");
  connect();
  EXPECT_EQ(read("c2"), R"({"id":"r","ok":true,"valueB64":")" + std::string(kMockRespHello) + R"(","uuid":")" +
                            uuid_of("c2") + "\"}");
  transcript.clear();
  write("c1", kHello);
  EXPECT_EQ(transcript, std::vector<std::string>{kWriteOk});
}

TEST_F(MockPhone, StoresUnderTheLowerCaseUuid) {
  connect();
  send(R"({"id":"w","type":"write","deviceId":"x","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000B1","valueB64":"eg=="})");
  EXPECT_EQ(read("b1"), R"({"id":"r","ok":true,"valueB64":"eg==","uuid":")" + uuid_of("b1") + "\"}");
}

// Failures on request answer where the real backend would ask Bluetooth, and change nothing.
class FailingMockPhone : public MockPhone {
 protected:
  static MockFailures::Failure failing(std::string_view op) {
    return [op](std::string_view uuid) {
      return OpError{ErrorCode::Internal, std::string(op) + " of '" + std::string(uuid) + "'"};
    };
  }
  void use(MockFailures failures) {
    mock = MockBackend(std::move(failures));
    install_notifier();
  }
};

TEST_F(FailingMockPhone, AnswersEachOperationsFailureWithItsLowerCaseUuid) {
  use(MockFailures{failing("scan"), {}, failing("subscribe"), failing("read"), failing("write"), false});
  EXPECT_EQ(send(R"({"id":"t","type":"status"})"),
            R"({"id":"t","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":false})");
  EXPECT_EQ(send(R"({"id":"n","type":"scan"})"), R"({"id":"n","ok":false,"error":"scan of ''","code":"internal"})");
  // Nothing connected: the simulated phone's own answer comes first, as the real backend's does.
  EXPECT_EQ(read("c2"), R"({"id":"r","ok":false,"error":"connect to a device first","code":"not-connected"})");
  connect();
  EXPECT_EQ(send(R"({"id":"r","type":"read","deviceId":"x","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2"})"),
            R"({"id":"r","ok":false,"error":"read of ')" + uuid_of("c2") + R"('","code":"internal"})");
  EXPECT_EQ(subscribe("20"),
            R"({"id":"s","ok":false,"error":"subscribe of ')" + uuid_of("20") + R"('","code":"internal"})");
  EXPECT_EQ(write("c1", kHello),
            R"({"id":"w","ok":false,"error":"write of ')" + uuid_of("c1") + R"('","code":"internal"})");
  // The refused subscribe pushed nothing, though the name characteristic holds a value.
  EXPECT_EQ(transcript.size(), 7u);
}

TEST_F(FailingMockPhone, AFailedOperationChangesNothing) {
  use(MockFailures{{}, {}, failing("subscribe"), {}, {}, true});
  connect();
  subscribe("c2");
  write("c1", kHello);  // c2 was never subscribed: no push
  EXPECT_EQ(transcript.back(), kWriteOk);
  EXPECT_EQ(transcript.size(), 3u);

  use(MockFailures{{}, {}, {}, {}, failing("write"), true});
  connect();
  subscribe("c2");
  write("c1", kHello);  // neither stored nor echoed
  EXPECT_EQ(read("c2"), R"({"id":"r","ok":true,"valueB64":"","uuid":")" + uuid_of("c2") + "\"}");
  EXPECT_EQ(read("c1"), R"({"id":"r","ok":true,"valueB64":"","uuid":")" + uuid_of("c1") + "\"}");

  use(MockFailures{{}, failing("connect"), {}, {}, {}, true});
  EXPECT_EQ(connect(), R"({"id":"c","ok":false,"error":"connect of ''","code":"internal"})");
  EXPECT_EQ(read("c2"), R"({"id":"r","ok":false,"error":"connect to a device first","code":"not-connected"})");
}

TEST(MockBackendWithoutNotifier, BehavesTheSameButPushesNothing) {
  MockBackend mock;
  ASSERT_TRUE(mock.connect("d").has_value());
  EXPECT_TRUE(mock.subscribe("d", MOCK_NAME_CHAR).has_value());
  const Bytes hello = {'h', 'i'};
  EXPECT_TRUE(mock.write("d", uuid_of("c1"), hello, false).has_value());
  EXPECT_EQ(*mock.read("d", uuid_of("c2")), (Bytes{'M', 'O', 'C', 'K', '-', 'R', 'E', 'S', 'P', ':', 'h', 'i'}));
}

}  // namespace
}  // namespace quorvin
