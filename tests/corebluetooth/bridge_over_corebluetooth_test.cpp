// The bridge end to end on a Mac, as far as a simulation goes: requests through the dispatcher to
// a RealBle whose central is the CoreBluetooth central over the simulated CoreBluetooth, answers
// and pushes as the bridge writes them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "central/corebluetooth/corebluetooth_central.h"
#include "central/pairing_texts.h"
#include "corebluetooth/simulated_corebluetooth.h"
#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"
#include "realble/real_ble.h"
#include "support/push_recorder.h"
#include "support/quorvin_uuids.h"

namespace quorvin {
namespace {

using testing_support::DelegateMethod;
using testing_support::PushRecorder;
using testing_support::quorvin_char;
using testing_support::SimulatedCoreBluetooth;
namespace cb = corebluetooth;
using namespace std::chrono_literals;

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const Uuid128 C1 = quorvin_char("c1");  // write, write without response
const Uuid128 C2 = quorvin_char("c2");  // read, notify: "reply"
const Uuid128 D1 = quorvin_char("d1");  // read, write: a request even when asked without response

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The limits the central ships with, which the bridge uses.
const CoreBluetoothCentralOptions LIMITS;
const std::string STATUS_ANSWER = R"({"id":"s","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})";

class BridgeOverCoreBluetooth : public ::testing::Test {
 protected:
  void start(cb::ManagerState state = cb::ManagerState::PoweredOn,
             cb::Authorization authorization = cb::Authorization::AllowedAlways, int rssi = -58) {
    auto creating = create(state, authorization, rssi);
    creating.get();
  }

  // The simulation and the phone now; the backend once the central listed its adapter, which
  // may take a manager state the test has yet to give.
  std::future<void> create(cb::ManagerState state, cb::Authorization authorization, int rssi = -58) {
    auto owned = std::make_unique<SimulatedCoreBluetooth>(state, authorization);
    sim = owned.get();
    phone = sim->add_phone({"Pixel 8",
                            {{SERVICE,
                              {{C1, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE, {}},
                               {C2, char_property::READ | char_property::NOTIFY, bytes("reply")},
                               {D1, char_property::READ | char_property::WRITE, {}}}}}});
    id = uuid_text(phone);
    sim->start_advertising(phone, {"Quorvin", {SERVICE}, {}}, rssi);
    return std::async(std::launch::async, [this, central = make_corebluetooth_central(std::move(owned))]() mutable {
      backend = std::move(RealBle::create(std::move(central), RealBleSettings{std::chrono::milliseconds(1)}).value());
      backend->set_notifier(recorder.notifier());
    });
  }

  // Asks on a thread of its own, as the serve loop would, so that the test can move the
  // simulation's time while the request waits.
  std::future<std::string> ask_meanwhile(const std::string& body) {
    return std::async(std::launch::async, [this, body] { return ask(body); });
  }
  static bool answered(std::future<std::string>& pending) {
    return pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  std::string ask(const std::string& body) { return serialize_response(dispatch_frame(*backend, body)).value(); }
  std::string request(const std::string& id_field, const std::string& type, const std::string& rest = "") {
    return R"({"id":")" + id_field + R"(","type":")" + type + R"(","deviceId":")" + id + "\"" + rest + "}";
  }
  static std::string uuid_field(const Uuid128& uuid) { return R"(,"uuid":")" + uuid_text(uuid) + "\""; }
  std::string push(const Uuid128& uuid, const std::string& value) { return id + " " + uuid_text(uuid) + " " + value; }

  // Scanned and connected: what the extension does first.
  void connect() {
    ASSERT_EQ(ask(R"({"id":"s","type":"scan"})"),
              R"({"id":"s","ok":true,"devices":[{"deviceId":")" + id + R"(","name":"Quorvin","rssi":-58}]})");
    ASSERT_EQ(ask(request("c", "connect")), R"({"id":"c","ok":true,"chars":[")" + uuid_text(C1) + R"(",")" +
                                                uuid_text(C2) + R"(",")" + uuid_text(D1) + R"("]})");
  }

  PushRecorder recorder;
  std::unique_ptr<RealBle> backend;  // after the recorder: its forwarder calls the recorder
  SimulatedCoreBluetooth* sim = nullptr;
  cb::PeripheralId phone;
  std::string id;
};

TEST_F(BridgeOverCoreBluetooth, ServesAPhoneEndToEnd) {
  start();
  EXPECT_EQ(ask(R"({"id":"1","type":"status"})"),
            R"({"id":"1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
  connect();
  EXPECT_EQ(ask(request("u", "subscribe", uuid_field(C2))), R"({"id":"u","ok":true})");

  // Read while subscribed: the read's answer is no push.
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":")" + uuid_text(C2) + "\"}");
  EXPECT_EQ(sim->notify(phone, C2, bytes("hi")), "delivered");
  ASSERT_TRUE(recorder.wait_for(1));
  // A notification that overtakes a read's answer answers the read; the answer is pushed.
  sim->notify_during_next_read(phone, C2, bytes("late"));
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))),
            R"({"id":"r","ok":true,"valueB64":"bGF0ZQ==","uuid":")" + uuid_text(C2) + "\"}");
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_EQ(recorder.pushes(), (std::vector<std::string>{push(C2, "hi"), push(C2, "reply")}));

  // Both write types; without response only where the characteristic takes commands.
  struct Write {
    Uuid128 uuid;
    const char* with_response;
    std::pair<std::string, std::string> phone_saw;
  };
  for (const Write& w : {Write{C1, "", {"6869", "request"}}, Write{C1, R"(,"withResponse":false)", {"6869", "command"}},
                         Write{D1, R"(,"withResponse":false)", {"6869", "request"}}}) {
    SCOPED_TRACE(uuid_text(w.uuid) + w.with_response);
    EXPECT_EQ(ask(request("w", "write", uuid_field(w.uuid) + R"(,"valueB64":"aGk=")" + w.with_response)),
              R"({"id":"w","ok":true})");
    sim->settle();
    EXPECT_EQ(sim->last_write(phone, w.uuid), w.phone_saw);
  }
  EXPECT_EQ(ask(request("x", "disconnect")), R"({"id":"x","ok":true})");
  EXPECT_FALSE(sim->linked(phone));
}

// The user answers the system's pairing dialog while the read waits for it.
TEST_F(BridgeOverCoreBluetooth, AFirstReadOfAnEncryptedCharacteristicWaitsForTheUsersAnswer) {
  start();
  connect();
  sim->require_encryption(phone, C2);
  auto answer_dialog = [this](bool accept) {
    return std::async(std::launch::async, [this, accept] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!sim->pairing_dialog_shown(phone) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sim->answer_pairing_dialog(phone, accept);
    });
  };
  auto declined = answer_dialog(false);
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))),
            R"({"id":"r","ok":false,"error":")" + std::string(PAIRING_REFUSED_TEXT) + R"(","code":"internal"})");
  declined.get();
  auto accepted = answer_dialog(true);
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":")" + uuid_text(C2) + R"("})");
  accepted.get();
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":")" + uuid_text(C2) + R"("})")
      << "paired: no dialog";
}

TEST_F(BridgeOverCoreBluetooth, ServiceChangedLeavesTheSubscriptionAndTheCharacteristicsInPlace) {
  start();
  connect();
  EXPECT_EQ(ask(request("u", "subscribe", uuid_field(C2))), R"({"id":"u","ok":true})");
  sim->modify_services(phone);
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":")" + uuid_text(C2) + "\"}");
  EXPECT_EQ(ask(request("w", "write", uuid_field(C1) + R"(,"valueB64":"aGk=")")), R"({"id":"w","ok":true})");
  EXPECT_EQ(sim->notify(phone, C2, bytes("after")), "delivered");
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.pushes(), std::vector<std::string>{push(C2, "after")});
}

TEST_F(BridgeOverCoreBluetooth, ALostLinkAnswersNotConnectedUntilTheNextConnect) {
  start();
  connect();
  EXPECT_EQ(ask(request("u", "subscribe", uuid_field(C2))), R"({"id":"u","ok":true})");
  sim->drop_link(phone, cb::CbError{cb::CbError::Domain::Core, 6, "The connection has timed out unexpectedly.", {}});
  EXPECT_EQ(sim->notify(phone, C2, bytes("lost")), "dropped: not connected here");
  const std::string not_connected = R"("ok":false,"error":"Not connected","code":"not-connected"})";
  EXPECT_EQ(ask(request("r", "read", uuid_field(C2))), R"({"id":"r",)" + not_connected);
  EXPECT_EQ(ask(request("w", "write", uuid_field(C1) + R"(,"valueB64":"aGk=")")), R"({"id":"w",)" + not_connected);
  EXPECT_EQ(ask(request("u", "subscribe", uuid_field(C2))), R"({"id":"u",)" + not_connected);

  connect();
  EXPECT_EQ(ask(request("u", "subscribe", uuid_field(C2))), R"({"id":"u","ok":true})");
  EXPECT_EQ(sim->notify(phone, C2, bytes("back")), "delivered");
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.pushes(), std::vector<std::string>{push(C2, "back")});
}

TEST_F(BridgeOverCoreBluetooth, ARefusedBluetoothPermissionAnswersEveryScanWithBlePermission) {
  start(cb::ManagerState::Unauthorized, cb::Authorization::Denied);
  EXPECT_EQ(ask(R"({"id":"1","type":"status"})"),
            R"({"id":"1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
  EXPECT_EQ(ask(R"({"id":"s","type":"scan"})"),
            R"({"id":"s","ok":false,"error":"Permission denied","code":"ble-permission"})");
  EXPECT_EQ(sim->commands(), std::vector<std::string>{}) << "nothing was asked of a manager that is not allowed";
}

TEST_F(BridgeOverCoreBluetooth, BluetoothSwitchedOffAtStartIsNoAdapter) {
  start(cb::ManagerState::PoweredOff);
  EXPECT_FALSE(backend->has_adapter());
  EXPECT_EQ(ask(R"({"id":"s","type":"scan"})"),
            R"({"id":"s","ok":false,"error":"no Bluetooth adapter","code":"ble-powered-off"})");
}

// Whatever delegate method CoreBluetooth withholds, the request that waits for it is answered
// within its limit, the serve loop goes on (the next status is answered), and once the framework
// answers again the same request works. The serve loop answers one request at a time: without
// the limits one lost callback held the whole bridge.
TEST_F(BridgeOverCoreBluetooth, EveryRequestEndsWithinItsLimitWhicheverDelegateMethodNeverComes) {
  const std::string timed_out_25 = R"("ok":false,"error":"Timed out after 25s","code":"timed-out"})";
  const std::string timed_out_65 = R"("ok":false,"error":"Timed out after 65s","code":"timed-out"})";
  struct Case {
    const char* name;
    DelegateMethod withheld;
    bool connected;       // the request comes once the phone is connected, else scanned
    std::string request;  // "id" is "q"
    std::string reached;  // the command that shows the request waiting in the central
    std::chrono::nanoseconds limit;
    std::string timed_out;  // the answer at the limit
    std::string answer;     // the answer once the framework answers again
  };
  // Every simulation names its first phone alike: the requests below are those of each case's.
  start();
  const std::string phone_text = id;
  const auto command = [](std::string prefix) { return prefix; };
  const std::string connected = R"({"id":"q","ok":true,"chars":[")" + uuid_text(C1) + R"(",")" + uuid_text(C2) +
                                R"(",")" + uuid_text(D1) + R"("]})";
  const std::string ok = R"({"id":"q","ok":true})";
  const std::string write_c1 = request("q", "write", uuid_field(C1) + R"(,"valueB64":"aGk=")");
  const std::vector<Case> cases{
      {"connect", DelegateMethod::DidConnect, false, request("q", "connect"), command("connect " + id),
       LIMITS.connect_timeout, R"({"id":"q","ok":false,"error":"Timed out after 30s","code":"timed-out"})", connected},
      {"connect, its services", DelegateMethod::DidDiscoverServices, false, request("q", "connect"),
       command("discover_services"), LIMITS.call_timeout, R"({"id":"q",)" + timed_out_25, connected},
      {"connect, its characteristics", DelegateMethod::DidDiscoverCharacteristics, false, request("q", "connect"),
       command("discover_characteristics"), LIMITS.call_timeout, R"({"id":"q",)" + timed_out_25, connected},
      {"read", DelegateMethod::DidUpdateValue, true, request("q", "read", uuid_field(C2)),
       command("read " + uuid_text(C2)), LIMITS.gatt_call_timeout, R"({"id":"q",)" + timed_out_65,
       R"({"id":"q","ok":true,"valueB64":"cmVwbHk=","uuid":")" + uuid_text(C2) + "\"}"},
      {"write", DelegateMethod::DidWriteValue, true, write_c1, command("write " + uuid_text(C1) + " with response"),
       LIMITS.gatt_call_timeout, R"({"id":"q",)" + timed_out_65, ok},
      {"subscribe", DelegateMethod::DidUpdateNotificationState, true, request("q", "subscribe", uuid_field(C2)),
       command("set_notify " + uuid_text(C2)), LIMITS.gatt_call_timeout, R"({"id":"q",)" + timed_out_65, ok},
      // The bridge does not answer the failure of a disconnect, only that it is done.
      {"disconnect", DelegateMethod::DidDisconnect, true, request("q", "disconnect"), command("cancel " + id),
       LIMITS.call_timeout, ok, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_EQ(id, phone_text);
    if (c.connected) {
      connect();
    } else {
      ASSERT_TRUE(ask(R"({"id":"s","type":"scan"})").starts_with(R"({"id":"s","ok":true)"));
    }
    sim->withhold(phone, c.withheld, true);
    auto pending = ask_meanwhile(c.request);
    ASSERT_TRUE(sim->command_log()->wait_for(c.reached)) << "the request never reached CoreBluetooth";
    sim->settle();
    sim->advance(c.limit - 1ns);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered before its limit";
    sim->advance(1ns);
    ASSERT_TRUE(answered(pending));
    EXPECT_EQ(pending.get(), c.timed_out);
    EXPECT_EQ(ask(R"({"id":"s","type":"status"})"), STATUS_ANSWER);

    sim->withhold(phone, c.withheld, false);
    if (c.withheld == DelegateMethod::DidDisconnect) connect();
    EXPECT_EQ(ask(c.request), c.answer);
  }
}

// CoreBluetooth's flow control may never allow a write without response again (JuulLabs/kable
// #1185, chipweinberger/flutter_blue_plus#1331): the write is refused at its limit, unsent.
TEST_F(BridgeOverCoreBluetooth, AWriteWithoutResponseTheFlowControlNeverAllowsEndsAtItsLimit) {
  start();
  connect();
  const std::string write = request("w", "write", uuid_field(C1) + R"(,"valueB64":"aGk=","withResponse":false)");
  sim->set_write_without_response_capacity(phone, 1);
  sim->hold_writes_without_response(phone, true);
  sim->withhold(phone, DelegateMethod::IsReadyToSendWriteWithoutResponse, true);
  EXPECT_EQ(ask(write), R"({"id":"w","ok":true})");
  const std::uint64_t posted = sim->posts();
  auto pending = ask_meanwhile(write);
  ASSERT_TRUE(sim->wait_for_posts(posted + 1));
  sim->settle();
  sim->advance(LIMITS.flow_control_timeout - 1ns);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  sim->advance(1ns);
  ASSERT_TRUE(answered(pending));
  EXPECT_EQ(pending.get(), R"({"id":"w","ok":false,"error":"Timed out after 5s","code":"timed-out"})");
  EXPECT_EQ(ask(R"({"id":"s","type":"status"})"), STATUS_ANSWER);
  sim->hold_writes_without_response(phone, false);
  EXPECT_EQ(ask(write), R"({"id":"w","ok":true})");
  EXPECT_EQ(sim->writes(phone, C1), (std::vector<std::string>{"6869", "6869"}));
}

// The phone, not bonded to the Mac, moves to a new private address and is named anew: a scan
// lists it once, under the name it has now.
TEST_F(BridgeOverCoreBluetooth, TwoScansARotationApartListOnePhone) {
  start();
  ASSERT_EQ(ask(R"({"id":"s","type":"scan"})"),
            R"({"id":"s","ok":true,"devices":[{"deviceId":")" + id + R"(","name":"Quorvin","rssi":-58}]})");
  const std::string rotated = uuid_text(sim->rotate_address(phone));
  sim->advance(15min);
  EXPECT_EQ(ask(R"({"id":"s","type":"scan"})"),
            R"({"id":"s","ok":true,"devices":[{"deviceId":")" + rotated + R"(","name":"Quorvin","rssi":-58}]})");
}

TEST_F(BridgeOverCoreBluetooth, APhoneSilentForLongerThanTheLimitIsNotListed) {
  start();
  const std::string listed =
      R"({"id":"s","ok":true,"devices":[{"deviceId":")" + id + R"(","name":"Quorvin","rssi":-58}]})";
  ASSERT_EQ(ask(R"({"id":"s","type":"scan"})"), listed);
  sim->stop_advertising(phone);
  sim->advance(LIMITS.forget_after);
  EXPECT_EQ(ask(R"({"id":"s","type":"scan"})"), listed);
  sim->advance(1ns);
  EXPECT_EQ(ask(R"({"id":"s","type":"scan"})"), R"({"id":"s","ok":true,"devices":[]})");
}

// CoreBluetooth reports 127 when it has no reading: the scan leaves rssi out, as for a phone
// whose signal was not measured.
TEST_F(BridgeOverCoreBluetooth, AScanLeavesOutAnRssiCoreBluetoothDidNotHave) {
  start(cb::ManagerState::PoweredOn, cb::Authorization::AllowedAlways, 127);
  EXPECT_EQ(ask(R"({"id":"s","type":"scan"})"),
            R"({"id":"s","ok":true,"devices":[{"deviceId":")" + id + R"(","name":"Quorvin"}]})");
}

// Firefox starts the bridge at a cold start too, when macOS reports unauthorized with the grant
// standing, then powered off, then powered on (ryanbr/noop#407): the session has Bluetooth.
TEST_F(BridgeOverCoreBluetooth, AColdStartsPassingUnauthorizedAndSwitchOffStillMakeASessionWithBluetooth) {
  auto creating = create(cb::ManagerState::Unauthorized, cb::Authorization::AllowedAlways);
  ASSERT_TRUE(sim->wait_for_posts(1)) << "the adapter was never listed";
  sim->settle();
  EXPECT_EQ(creating.wait_for(0s), std::future_status::timeout) << "unauthorized with the grant standing is no answer";
  sim->set_state(cb::ManagerState::PoweredOff);
  creating.get();
  EXPECT_TRUE(backend->has_adapter());
  sim->set_state(cb::ManagerState::PoweredOn);
  EXPECT_EQ(ask(R"({"id":"1","type":"status"})"),
            R"({"id":"1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
  connect();
}

// A grant that reads as given while macOS still refuses (ryanbr/noop#440) never settles: the scan
// is refused at the ready limit, with the permission's code, and the grant may need to be given
// again.
TEST_F(BridgeOverCoreBluetooth, AnUnauthorizedStateThatNeverSettlesAnswersBlePermissionAtTheReadyLimit) {
  auto creating = create(cb::ManagerState::Unauthorized, cb::Authorization::AllowedAlways);
  ASSERT_TRUE(sim->wait_for_posts(1)) << "the adapter was never listed";
  sim->settle();
  sim->advance(LIMITS.state_settle_timeout);
  creating.get();
  const std::uint64_t posted = sim->posts();
  auto scanning = ask_meanwhile(R"({"id":"s","type":"scan"})");
  ASSERT_TRUE(sim->wait_for_posts(posted + 1));
  sim->settle();
  sim->advance(LIMITS.ready_timeout - 1ns);
  EXPECT_EQ(scanning.wait_for(0s), std::future_status::timeout);
  sim->advance(1ns);
  ASSERT_TRUE(answered(scanning));
  EXPECT_EQ(scanning.get(), R"({"id":"s","ok":false,"error":"Permission denied","code":"ble-permission"})");
}

}  // namespace
}  // namespace quorvin
