// The BlueZ central's pairing agent and the pairings it lets bluetoothd complete, against the
// simulated bluetoothd: registration, the questions it answers, and how each failed pairing is
// answered.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "bluez/bluez_central_fixture.h"
#include "central/bluez/agent1.h"
#include "central/pairing_texts.h"

namespace quorvin::bluez_testing {
namespace {

using namespace std::chrono_literals;

// A condition that another process brings about, checked until it holds or a bound passes.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

const std::string OUR_AGENT = std::string(R"("capability": "NoInputNoOutput", "owner": )");
const std::string OUR_PATH = std::string(R"("path": ")") + bluez::BRIDGE_AGENT_PATH + "\"";

BluezCentralOptions with_agent() {
  BluezCentralOptions options;
  options.pairing_agent = true;
  return options;
}

class BluezPairingTest : public BluezCentralTest {
 protected:
  bool agent_registered() { return count_of(bluez.agents(), OUR_PATH) == 1; }
  std::size_t questions_about(const std::string& device) {
    return count_of(bluez.agents(), R"("device": ")" + device + "\"");
  }
};

TEST_F(BluezPairingTest, RegistersItsAgentWithoutAskingToBeTheDefaultOneAndUnregistersItAsItCloses) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central(with_agent());
  ASSERT_TRUE(eventually([&] { return agent_registered(); })) << bluez.agents();
  const std::string agents = bluez.agents();
  EXPECT_NE(agents.find(OUR_AGENT), std::string::npos) << agents;
  EXPECT_NE(agents.find(R"("default_requests": [])"), std::string::npos) << agents;
  central.reset();
  EXPECT_TRUE(eventually([&] { return count_of(bluez.agents(), OUR_PATH) == 0; })) << bluez.agents();
  // Given back, not only dropped with the connection (which bluetoothd would also do).
  EXPECT_EQ(bluez.call_count("/org/bluez", "UnregisterAgent"), 1);
}

TEST_F(BluezPairingTest, RegistersNoAgentUnlessAskedTo) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central();
  (void)first_adapter(*central);  // the bus is open and has been used
  EXPECT_EQ(count_of(bluez.agents(), OUR_PATH), 0u);
}

TEST_F(BluezPairingTest, RegistersItsAgentAgainWhenBluetoothdComesBack) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central(with_agent());
  ASSERT_TRUE(eventually([&] { return agent_registered(); }));
  bluez.kill_bluez();
  bluez.start_bluez();
  EXPECT_TRUE(eventually([&] { return agent_registered(); })) << bluez.agents();
}

// A read, a write and a subscription that each meet the phone's demand for an encrypted link
// first: one call each, which pairs (the agent asked once) and then completes.
TEST_F(BluezPairingTest, AnEncryptedCharacteristicIsReadWrittenAndSubscribedInOneCallEach) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central(with_agent());
  ASSERT_TRUE(eventually([&] { return agent_registered(); }));
  auto adapter = first_adapter(*central);
  struct Case {
    const char* name;
    const char* address;
    std::function<bool(Connected&, const Phone&)> run;
  };
  const Case cases[] = {
      {"read", "AA:BB:CC:DD:EE:21",
       [&](Connected& c, const Phone& p) {
         auto value = runtime.run(c.handle->read(char_at(c.characteristics, p.auth)));
         return value && *value == std::vector<std::uint8_t>{0x01, 0x02, 0xa0, 0xff};
       }},
      {"write", "AA:BB:CC:DD:EE:22",
       [&](Connected& c, const Phone& p) {
         return bool(
             runtime.run(c.handle->write(char_at(c.characteristics, p.command), {0x51}, WriteMode::WithResponse)));
       }},
      {"subscribe", "AA:BB:CC:DD:EE:23",
       [&](Connected& c, const Phone& p) {
         if (!runtime.run(c.handle->subscribe(char_at(c.characteristics, p.auth)))) return false;
         bluez.notify(p.auth, "07");
         auto pushed = runtime.run(c.stream->next());
         return pushed && pushed->value == std::vector<std::uint8_t>{0x07};
       }},
  };
  for (const Case& c : cases) {
    const Phone phone = add_phone(bluez, c.address);
    bluez.require_security(phone.auth, "unauthenticated");
    bluez.require_security(phone.command, "unauthenticated");
    auto connected = connect(*adapter, c.address);
    EXPECT_TRUE(c.run(connected, phone)) << c.name;
    EXPECT_EQ(questions_about(phone.device), 1u) << c.name << ": " << bluez.agents();
    EXPECT_NE(bluez.agents().find(R"("answer": "accepted", "device": ")" + phone.device), std::string::npos) << c.name;
  }
}

TEST_F(BluezPairingTest, ABondedPhoneIsLinkedAgainWithoutASecondPairing) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central(with_agent());
  ASSERT_TRUE(eventually([&] { return agent_registered(); }));
  auto adapter = first_adapter(*central);
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:24");
  bluez.require_security(phone.auth, "unauthenticated");
  {
    auto connected = connect(*adapter, phone.address);
    ASSERT_TRUE(runtime.run(connected.handle->read(char_at(connected.characteristics, phone.auth))));
    ASSERT_TRUE(runtime.run(connected.handle->disconnect()));
  }
  auto again = connect(*adapter, phone.address);
  EXPECT_TRUE(runtime.run(again.handle->read(char_at(again.characteristics, phone.auth))));
  EXPECT_EQ(questions_about(phone.device), 1u) << bluez.agents();
}

TEST_F(BluezPairingTest, TheAgentRefusesEveryQuestionButAJustWorksPairingWithThePhoneInUse) {
  bluez.add_adapter("hci0");
  bluez.add_adapter("hci1");
  auto central = make_bluez_central(with_agent());
  ASSERT_TRUE(eventually([&] { return agent_registered(); }));
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:25");
  const std::string stranger = bluez.add_device({.address = "11:22:33:44:55:66"});
  const std::string phone_elsewhere = bluez.add_device({.adapter = "hci1", .address = "AA:BB:CC:DD:EE:25"});
  EXPECT_EQ(bluez.ask_agent(phone.device, "RequestAuthorization"), "org.bluez.Error.Rejected") << "while idle";

  auto connected = connect(*first_adapter(*central), phone.address);
  struct Case {
    std::string device;
    const char* method;
    const char* answer;
  };
  const Case cases[] = {
      {phone.device, "RequestAuthorization", "accepted"},
      {stranger, "RequestAuthorization", "org.bluez.Error.Rejected"},
      {phone_elsewhere, "RequestAuthorization", "org.bluez.Error.Rejected"},
      {phone.device, "RequestConfirmation", "org.bluez.Error.Rejected"},
      {phone.device, "RequestPasskey", "org.bluez.Error.Rejected"},
      {phone.device, "RequestPinCode", "org.bluez.Error.Rejected"},
      {phone.device, "AuthorizeService", "org.bluez.Error.Rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(bluez.ask_agent(c.device, c.method), c.answer) << c.device << " " << c.method;

  ASSERT_TRUE(runtime.run(connected.handle->disconnect()));
  EXPECT_EQ(bluez.ask_agent(phone.device, "RequestAuthorization"), "org.bluez.Error.Rejected") << "after disconnect";
}

TEST_F(BluezPairingTest, ALinkAnotherApplicationKeepsIsNotTheBridgesToPairOnceItLetsGo) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central(with_agent());
  ASSERT_TRUE(eventually([&] { return agent_registered(); }));
  // Another application brought the link up.
  const std::string device =
      bluez.add_device({.address = "AA:BB:CC:DD:EE:28", .uuids = {QUORVIN_SERVICE}, .connected = true});
  const std::string service = bluez.add_service(device, "service0010", QUORVIN_SERVICE);
  bluez.add_characteristic(service, "char0011", AUTH_CHAR, {"read"}, "01");
  auto handle = peripheral(*first_adapter(*central), "AA:BB:CC:DD:EE:28");
  ASSERT_TRUE(runtime.run(handle->discover_services()));
  EXPECT_EQ(bluez.ask_agent(device, "RequestAuthorization"), "accepted") << "in use";
  ASSERT_TRUE(runtime.run(handle->disconnect()));
  auto linked = runtime.run(handle->is_connected());
  ASSERT_TRUE(linked && *linked) << "the other application's link stays";
  EXPECT_EQ(bluez.ask_agent(device, "RequestAuthorization"), "org.bluez.Error.Rejected");
}

struct FailureCase {
  const char* name;
  const char* operation;  // read, write or subscribe
  const char* user;       // how the phone's user answers
  const char* key;        // what the phone wants the link encrypted with
  BleFailure expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class BluezPairingFailureTest : public BluezPairingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BluezPairingFailureTest, IsAnsweredPlainlyWithinItsLimitAndLeavesTheLinkDown) {
  const FailureCase& c = GetParam();
  bluez.add_adapter("hci0");
  bluez.set_pairing_step(0.3);
  BluezCentralOptions options = with_agent();
  options.pairing_step_limit = 300ms;
  auto central = make_bluez_central(options);
  ASSERT_TRUE(eventually([&] { return agent_registered(); }));
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:26");
  bluez.require_security(phone.auth, c.key);
  bluez.require_security(phone.command, c.key);
  bluez.set_phone_user(phone.device, c.user);
  auto connected = connect(*first_adapter(*central), phone.address);

  BleResult<void> read;
  const std::string operation = c.operation;
  if (operation == "read") {
    auto value = runtime.run(connected.handle->read(char_at(connected.characteristics, phone.auth)));
    if (!value) read = Unexpected<BleFailure>{value.error()};
  } else if (operation == "write") {
    read = runtime.run(
        connected.handle->write(char_at(connected.characteristics, phone.command), {1}, WriteMode::WithResponse));
  } else {
    read = runtime.run(connected.handle->subscribe(char_at(connected.characteristics, phone.auth)));
  }
  ASSERT_FALSE(read);
  BleFailure expected = c.expected;
  if (expected.kind == BleFailureKind::TimedOut) {
    EXPECT_GE(read.error().timeout, 300ms);
    expected.timeout = read.error().timeout;
  }
  EXPECT_EQ(read.error(), expected);
  auto linked = runtime.run(connected.handle->is_connected());
  EXPECT_TRUE(linked && !*linked);
  auto again = runtime.run(connected.handle->read(char_at(connected.characteristics, phone.auth)));
  EXPECT_EQ(again.error().kind, BleFailureKind::PeripheralNotConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BluezPairingFailureTest,
    ::testing::Values(FailureCase{"refused",
                                  "read",
                                  "refuse",
                                  "unauthenticated",
                                  {BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}}},
                      FailureCase{"refused to a write",
                                  "write",
                                  "refuse",
                                  "unauthenticated",
                                  {BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}}},
                      FailureCase{"refused to a subscription",
                                  "subscribe",
                                  "refuse",
                                  "unauthenticated",
                                  {BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}}},
                      FailureCase{"unanswered",
                                  "read",
                                  "ignore",
                                  "unauthenticated",
                                  {BleFailureKind::TimedOut, std::string(PAIRING_TIMED_OUT_TEXT), {}}},
                      FailureCase{"authenticated key wanted",
                                  "read",
                                  "accept",
                                  "authenticated",
                                  {BleFailureKind::OtherFailure, std::string(PAIRING_NEEDS_CODE_TEXT), {}}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// The kernel reports the link that came up and went in its own time: before bluetoothd answers
// the central's question whether the phone is bonded, or after it (well within the grace).
TEST_F(BluezPairingTest, APhoneThatForgotItsBondIsAnsweredPlainlyAtConnect) {
  bluez.add_adapter("hci0");
  auto central = make_bluez_central(with_agent());
  const std::string device = bluez.add_device({.address = "AA:BB:CC:DD:EE:27", .paired = true});
  bluez.phone_forgets_bond(device);
  auto handle = peripheral(*first_adapter(*central), "AA:BB:CC:DD:EE:27");
  for (const double report_delay : {0.0, 0.3}) {
    bluez.set_link_report_delay(report_delay);
    auto connected = runtime.run(handle->connect());
    ASSERT_FALSE(connected) << report_delay;
    EXPECT_EQ(connected.error(), (BleFailure{BleFailureKind::OtherFailure, std::string(PAIRING_FORGOTTEN_TEXT), {}}))
        << "link reported after " << report_delay << " s";
  }
  // The bond stays: it belongs to the system.
  EXPECT_EQ(bluez.command(R"({"op":"calls","path":")" + device + R"(","method":"CancelPairing"})"), "[]");
}

}  // namespace
}  // namespace quorvin::bluez_testing
