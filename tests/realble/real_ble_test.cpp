#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "realble/real_ble_fixture.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

BleFailure failure_of(BleFailureKind kind, std::string detail = {}, std::chrono::nanoseconds timeout = {}) {
  return BleFailure{kind, std::move(detail), timeout};
}
using testing_support::bytes_of;
using testing_support::CHARS_A;
using testing_support::CONNECT_A;
using testing_support::CONNECT_B;
using testing_support::DISCONNECT;
using testing_support::quorvin_char;
using testing_support::READ_C2;
using testing_support::RealBleFixture;
using testing_support::SCAN;
using testing_support::SUBSCRIBE_C2;

const std::string kScanAnswer =
    R"({"id":"s","ok":true,"devices":[{"deviceId":"phone-A","name":"Quorvin A","rssi":-70},{"deviceId":"phone-B"}]})";
const std::string kConnectAnswer = std::string(R"({"id":"c","ok":true,"chars":)") + std::string(CHARS_A) + "}";

std::string write_c1(std::string_view extra) {
  return std::string(
             R"({"id":"w","type":"write","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":"aGVsbG8=")") +
         std::string(extra) + "}";
}

// --- without an adapter ------------------------------------------------------------------

TEST(RealBleWithoutAdapter, ServesEveryRequestAsAMachineWithoutBluetooth) {
  struct Case {
    const char* name;
    bool adapters_call_fails;
  };
  for (const Case c : {Case{"no adapter listed", false}, Case{"adapter list fails", true}}) {
    auto central = std::make_unique<FakeCentral>();
    if (c.adapters_call_fails) {
      central->add_adapter("hci0");  // listed only if the call worked
      central->scripts().add(FakeCall::Adapters, FakeScript{failure_of(BleFailureKind::PermissionRefused), {}});
    }
    auto backend = std::move(RealBle::create(std::move(central), {1ms}).value());
    EXPECT_FALSE(backend->has_adapter()) << c.name;
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"id":"1","type":"status"})",
         R"({"id":"1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":false})"},
        {R"({"id":"2","type":"scan"})",
         R"({"id":"2","ok":false,"error":"no Bluetooth adapter","code":"ble-powered-off"})"},
        {R"({"id":"3","type":"connect","deviceId":"phone-A"})",
         R"({"id":"3","ok":false,"error":"unknown device; scan first","code":"no-device"})"},
        {R"({"id":"4","type":"subscribe","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})",
         R"({"id":"4","ok":false,"error":"connect to a device first","code":"not-connected"})"},
        {R"({"id":"5","type":"read","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})",
         R"({"id":"5","ok":false,"error":"connect to a device first","code":"not-connected"})"},
        {R"({"id":"6","type":"write","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":""})",
         R"({"id":"6","ok":false,"error":"connect to a device first","code":"not-connected"})"},
        {R"({"id":"7","type":"disconnect","deviceId":"d"})", R"({"id":"7","ok":true})"},
    };
    for (const auto& [request, answer] : exchanges) {
      EXPECT_EQ(serialize_response(dispatch_frame(*backend, request)).value(), answer) << c.name;
    }
  }
}

TEST_F(RealBleFixture, OpensTheFirstOfSeveralAdapters) {
  central_->add_adapter("hci1").add_peripheral("elsewhere");
  RealBle& backend = start();
  EXPECT_TRUE(backend.status());
  EXPECT_EQ(ask(SCAN), kScanAnswer);
  EXPECT_TRUE(central_->log().contains("hci0 start_discovery ae55be01-c0de-e5c1-b1e1-000000000001"));
  EXPECT_FALSE(central_->log().contains("hci1 start_discovery ae55be01-c0de-e5c1-b1e1-000000000001"));
}

// --- scan --------------------------------------------------------------------------------

TEST_F(RealBleFixture, ScanReportsOnlyPhonesAdvertisingTheServiceWithWhatIsKnownOfThem) {
  start();
  EXPECT_EQ(ask(SCAN), kScanAnswer);
  const auto log = central_->log().entries();
  const std::vector<std::string> expected = {
      "adapters",
      "hci0 start_discovery ae55be01-c0de-e5c1-b1e1-000000000001",
      "hci0 known_peripherals",
      "hci0 stop_discovery",
      "properties phone-A",
      "properties phone-B",
      "properties watch",
  };
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(adapter_->discovering());
}

TEST_F(RealBleFixture, ScanListensForTheWholeWindowBeforeListing) {
  auto created = RealBle::create(std::move(owned_central_), RealBleSettings{50ms});
  backend_ = std::move(created.value());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(SCAN), kScanAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
}

TEST_F(RealBleFixture, ScanSkipsPeripheralsWhosePropertiesAreUnknownAndIgnoresAFailedStop) {
  start();
  fail_next(FakeCall::Properties, failure_of(BleFailureKind::RuntimeFailure, "gone"));  // phone-A's
  fail_next(FakeCall::StopDiscovery, failure_of(BleFailureKind::RuntimeFailure, "busy"));
  EXPECT_EQ(ask(SCAN), R"({"id":"s","ok":true,"devices":[{"deviceId":"phone-B"}]})");

  phone_b_->set_properties(std::nullopt);
  EXPECT_EQ(ask(SCAN), R"({"id":"s","ok":true,"devices":[{"deviceId":"phone-A","name":"Quorvin A","rssi":-70}]})");
}

TEST_F(RealBleFixture, ScanFailuresAreAnsweredAndLeaveTheRegistryAsItWas) {
  start();
  fail_next(FakeCall::StartDiscovery, failure_of(BleFailureKind::PermissionRefused, ""));
  EXPECT_EQ(ask(SCAN), R"({"id":"s","ok":false,"error":"Permission denied","code":"ble-permission"})");
  EXPECT_FALSE(central_->log().contains("hci0 known_peripherals"));

  fail_next(FakeCall::KnownPeripherals, failure_of(BleFailureKind::RuntimeFailure, "not ready"));
  EXPECT_EQ(ask(SCAN), R"({"id":"s","ok":false,"error":"Runtime Error: not ready","code":"internal"})");
  EXPECT_EQ(ask(CONNECT_A), R"({"id":"c","ok":false,"error":"unknown device; scan first","code":"no-device"})");
}

TEST_F(RealBleFixture, RegistryIsTheUnionOfAllScans) {
  start();
  phone_b_->set_properties(std::nullopt);
  EXPECT_EQ(ask(SCAN), R"({"id":"s","ok":true,"devices":[{"deviceId":"phone-A","name":"Quorvin A","rssi":-70}]})");
  phone_a_->set_properties(std::nullopt);
  phone_b_->set_properties(PeripheralProperties{{testing_support::QUORVIN_SERVICE}, "B", -90});
  EXPECT_EQ(ask(SCAN), R"({"id":"s","ok":true,"devices":[{"deviceId":"phone-B","name":"B","rssi":-90}]})");
  // phone-A was only in the first scan and is still connectable.
  EXPECT_EQ(ask(CONNECT_A), kConnectAnswer);
  EXPECT_EQ(ask(CONNECT_B), R"({"id":"c","ok":true,"chars":["ae55be01-c0de-e5c1-b1e1-0000000000c2"]})");
}

// --- connect -----------------------------------------------------------------------------

TEST_F(RealBleFixture, ConnectNeedsTheExactIdOfAScannedPeripheral) {
  start();
  EXPECT_EQ(ask(CONNECT_A), R"({"id":"c","ok":false,"error":"unknown device; scan first","code":"no-device"})");
  ask(SCAN);
  EXPECT_EQ(ask(R"({"id":"c","type":"connect","deviceId":"PHONE-A"})"),
            R"({"id":"c","ok":false,"error":"unknown device; scan first","code":"no-device"})");
  EXPECT_EQ(ask(CONNECT_A), kConnectAnswer);
  EXPECT_TRUE(phone_a_->connected());
}

TEST_F(RealBleFixture, ConnectSkipsTheLinkStepWhenAlreadyConnectedAndAfterAFailedStateQuery) {
  start();
  ask(SCAN);
  phone_a_->set_connected(true);
  EXPECT_EQ(ask(CONNECT_A), kConnectAnswer);
  EXPECT_FALSE(central_->log().contains("connect phone-A"));

  phone_a_->set_connected(false);
  fail_next(FakeCall::IsConnected, failure_of(BleFailureKind::RuntimeFailure, ""));
  EXPECT_EQ(ask(CONNECT_A), kConnectAnswer);
  EXPECT_TRUE(central_->log().contains("connect phone-A"));
}

TEST_F(RealBleFixture, ConnectFailuresAreMappedAndLeaveTheLinkWhereTheyLeftIt) {
  start();
  ask(SCAN);
  fail_next(FakeCall::Connect, failure_of(BleFailureKind::TimedOut, "", 30s));
  EXPECT_EQ(ask(CONNECT_A), R"({"id":"c","ok":false,"error":"Timed out after 30s","code":"timed-out"})");

  fail_next(FakeCall::DiscoverServices, failure_of(BleFailureKind::DeviceUnknown, ""));
  EXPECT_EQ(ask(CONNECT_A), R"({"id":"c","ok":false,"error":"Device not found","code":"no-device"})");
  EXPECT_TRUE(phone_a_->connected());

  fail_next(FakeCall::NotificationStream, failure_of(BleFailureKind::Unsupported, "no notifications"));
  EXPECT_EQ(
      ask(CONNECT_A),
      R"({"id":"c","ok":false,"error":"The operation is not supported: no notifications","code":"not-supported"})");
  EXPECT_TRUE(phone_a_->connected());
  EXPECT_EQ(ask(READ_C2), R"({"id":"r","ok":false,"error":"connect to a device first","code":"not-connected"})");
}

TEST_F(RealBleFixture, APeripheralWithoutTheServiceIsRefusedAndDisconnected) {
  start();
  watch_->set_properties(PeripheralProperties{{testing_support::QUORVIN_SERVICE}, "Watch", -40});  // lies
  ask(SCAN);
  EXPECT_EQ(
      ask(R"({"id":"c","type":"connect","deviceId":"watch"})"),
      R"({"id":"c","ok":false,"error":"peripheral does not publish the Quorvin service","code":"no-quorvin-service"})");
  EXPECT_TRUE(central_->log().contains("disconnect watch"));
  EXPECT_FALSE(watch_->connected());
}

TEST_F(RealBleFixture, AFailedConnectKeepsTheCurrentConnectionAndItsPushes) {
  start();
  watch_->set_properties(PeripheralProperties{{testing_support::QUORVIN_SERVICE}, "Watch", -40});
  ask(SCAN);
  ASSERT_EQ(ask(CONNECT_A), kConnectAnswer);
  ASSERT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":true})");
  ask(R"({"id":"c","type":"connect","deviceId":"watch"})");
  EXPECT_EQ(ask(READ_C2),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  phone_a_->notify(quorvin_char("c2"), bytes_of("still"));
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(recorder_.pushes(), std::vector<std::string>{"phone-A ae55be01-c0de-e5c1-b1e1-0000000000c2 still"});
}

// --- read, write, subscribe --------------------------------------------------------------

TEST_F(RealBleFixture, CharacteristicRequestsNeedAConnectionThenAKnownCharacteristic) {
  start();
  ask(SCAN);
  EXPECT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":false,"error":"connect to a device first","code":"not-connected"})");
  ask(CONNECT_A);
  // Allowlisted but not on this phone, and asked for in upper case: named by its lower-case key.
  EXPECT_EQ(
      ask(R"({"id":"r","type":"read","deviceId":"phone-A","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000B2"})"),
      R"({"id":"r","ok":false,"error":"characteristic ae55be01-c0de-e5c1-b1e1-0000000000b2 not found","code":"char-not-found"})");
  // b1 exists on the phone, but under another service.
  EXPECT_EQ(
      ask(R"({"id":"r","type":"read","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000b1"})"),
      R"({"id":"r","ok":false,"error":"characteristic ae55be01-c0de-e5c1-b1e1-0000000000b1 not found","code":"char-not-found"})");
}

TEST_F(RealBleFixture, ReadActsOnTheConnectedPhoneWhateverIdTheRequestNames) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  EXPECT_EQ(ask(R"({"id":"r","type":"read","deviceId":"someone","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2"})"),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":"AE55BE01-C0DE-E5C1-B1E1-0000000000C2"})");
  EXPECT_EQ(ask(R"({"id":"r","type":"read","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1"})"),
            R"({"id":"r","ok":true,"valueB64":"","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1"})");
}

TEST_F(RealBleFixture, WritesChooseRequestOrCommandFromWithResponse) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  struct Case {
    std::string request;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {write_c1(""), "write phone-A/char0 68656c6c6f request"},
      {write_c1(R"(,"withResponse":true)"), "write phone-A/char0 68656c6c6f request"},
      {write_c1(R"(,"withResponse":false)"), "write phone-A/char0 68656c6c6f command"},
      // d1 takes no commands: the central sends a request instead.
      {R"({"id":"w","type":"write","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000d1","valueB64":"aGk=","withResponse":false})",
       "write phone-A/char2 6869 request"},
      {R"({"id":"w","type":"write","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000d1","valueB64":""})",
       "write phone-A/char2  request"},
  };
  for (const Case& c : cases) {
    const auto before = central_->log().entries().size();
    EXPECT_EQ(ask(c.request), R"({"id":"w","ok":true})");
    const auto log = central_->log().entries();
    ASSERT_EQ(log.size(), before + 1) << c.request;
    EXPECT_EQ(log.back(), c.logged);
  }
  EXPECT_TRUE(phone_a_->value_of(quorvin_char("d1")).empty());
}

TEST_F(RealBleFixture, SubscribingTwiceCallsTheCentralTwice) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  EXPECT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":true})");
  EXPECT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":true})");
  const auto log = central_->log().entries();
  EXPECT_EQ(std::count(log.begin(), log.end(), "subscribe phone-A/char1"), 2);
}

TEST_F(RealBleFixture, EveryCentralFailureKindBecomesItsAnswer) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  const std::vector<std::pair<BleFailure, std::string>> cases = {
      {failure_of(BleFailureKind::PermissionRefused, ""), R"("error":"Permission denied","code":"ble-permission")"},
      {failure_of(BleFailureKind::DeviceUnknown, ""), R"("error":"Device not found","code":"no-device")"},
      {failure_of(BleFailureKind::PeripheralNotConnected, ""), R"("error":"Not connected","code":"not-connected")"},
      {failure_of(BleFailureKind::UnexpectedEvent, ""), R"("error":"Unexpected callback","code":"internal")"},
      {failure_of(BleFailureKind::UnexpectedCharacteristic, ""),
       R"("error":"Unexpected characteristic","code":"internal")"},
      {failure_of(BleFailureKind::CharacteristicMissing, ""), R"("error":"No such characteristic","code":"internal")"},
      {failure_of(BleFailureKind::Unsupported, "x"),
       R"("error":"The operation is not supported: x","code":"not-supported")"},
      {failure_of(BleFailureKind::TimedOut, "", 250ms), R"("error":"Timed out after 250ms","code":"timed-out")"},
      {failure_of(BleFailureKind::BadUuid, "u"), R"("error":"Error parsing UUID: u","code":"internal")"},
      {failure_of(BleFailureKind::BadAddress, "a"), R"("error":"Invalid Bluetooth address: a","code":"internal")"},
      {failure_of(BleFailureKind::RuntimeFailure, "r"), R"("error":"Runtime Error: r","code":"internal")"},
      {failure_of(BleFailureKind::OtherFailure, "o"), R"("error":"o","code":"internal")"},
  };
  for (const auto& [failure, members] : cases) {
    fail_next(FakeCall::Read, failure);
    EXPECT_EQ(ask(READ_C2), R"({"id":"r","ok":false,)" + members + "}");
    fail_next(FakeCall::Write, failure);
    EXPECT_EQ(ask(write_c1("")), R"({"id":"w","ok":false,)" + members + "}");
    fail_next(FakeCall::Subscribe, failure);
    EXPECT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":false,)" + members + "}");
  }
  // None of them changed the connection.
  EXPECT_EQ(ask(READ_C2),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
}

// --- disconnect --------------------------------------------------------------------------

TEST_F(RealBleFixture, DisconnectWithNothingConnectedMakesNoCall) {
  start();
  ask(SCAN);
  EXPECT_EQ(ask(DISCONNECT), R"({"id":"x","ok":true})");
  EXPECT_EQ(ask(DISCONNECT), R"({"id":"x","ok":true})");
  EXPECT_FALSE(central_->log().contains("disconnect phone-A"));
}

TEST_F(RealBleFixture, DisconnectEndsTheConnectionAndAConnectNeedsNoNewScan) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  fail_next(FakeCall::Disconnect, failure_of(BleFailureKind::RuntimeFailure, ""));
  EXPECT_EQ(ask(DISCONNECT), R"({"id":"x","ok":true})");
  EXPECT_TRUE(central_->log().contains("disconnect phone-A"));
  EXPECT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":false,"error":"connect to a device first","code":"not-connected"})");
  EXPECT_EQ(ask(CONNECT_A), kConnectAnswer);
  EXPECT_EQ(ask(SUBSCRIBE_C2), R"({"id":"u","ok":true})");
}

TEST_F(RealBleFixture, ConnectingAnotherPhoneNeverDisconnectsTheFirst) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  EXPECT_EQ(ask(CONNECT_B), R"({"id":"c","ok":true,"chars":["ae55be01-c0de-e5c1-b1e1-0000000000c2"]})");
  EXPECT_EQ(
      ask(write_c1("")),
      R"({"id":"w","ok":false,"error":"characteristic ae55be01-c0de-e5c1-b1e1-0000000000c1 not found","code":"char-not-found"})");
  EXPECT_EQ(ask(DISCONNECT), R"({"id":"x","ok":true})");
  EXPECT_TRUE(phone_a_->connected());
  EXPECT_FALSE(phone_b_->connected());
  EXPECT_FALSE(central_->log().contains("disconnect phone-A"));
}

// --- notification forwarding -------------------------------------------------------------

TEST_F(RealBleFixture, ForwardsEveryNotificationInOrderWithTheConnectRequestsId) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  ask(SUBSCRIBE_C2);
  ask(R"({"id":"u","type":"subscribe","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1"})");
  constexpr int kCount = 200;
  std::thread phone([&] {
    for (int i = 0; i < kCount; ++i) phone_a_->notify(quorvin_char("c2"), bytes_of(std::to_string(i)));
    phone_a_->notify(quorvin_char("C1"), {});
  });
  phone.join();
  ASSERT_TRUE(recorder_.wait_for(kCount + 1));
  const auto pushes = recorder_.pushes();
  ASSERT_EQ(pushes.size(), static_cast<std::size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(pushes[i], "phone-A ae55be01-c0de-e5c1-b1e1-0000000000c2 " + std::to_string(i));
  }
  EXPECT_EQ(pushes.back(), "phone-A ae55be01-c0de-e5c1-b1e1-0000000000c1 ");
}

TEST_F(RealBleFixture, ANotificationReachesTheNotifierOnTheCentralsThreadBeforeItsPushReturns) {
  // No thread of the runtime stands between the central and the notifier: on one processor
  // every such hand-over costs a scheduler round trip per notification.
  start();
  ask(SCAN);
  ask(CONNECT_A);
  ask(SUBSCRIBE_C2);
  std::vector<std::string> pushed_when_it_returned;
  std::thread::id phone_thread;
  std::thread phone([&] {
    phone_thread = std::this_thread::get_id();
    phone_a_->notify(quorvin_char("c2"), bytes_of("now"));
    pushed_when_it_returned = recorder_.pushes();
  });
  phone.join();
  EXPECT_EQ(pushed_when_it_returned, std::vector<std::string>{"phone-A ae55be01-c0de-e5c1-b1e1-0000000000c2 now"});
  EXPECT_EQ(recorder_.threads(), std::vector<std::thread::id>{phone_thread});
}

TEST_F(RealBleFixture, ANewConnectionReplacesTheForwarder) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  ask(SUBSCRIBE_C2);
  ask(CONNECT_B);
  ask(SUBSCRIBE_C2);
  // Phone A's link and subscription stay up; only its forwarder is gone.
  phone_a_->notify(quorvin_char("c2"), bytes_of("old"));
  phone_b_->notify(quorvin_char("c2"), bytes_of("new"));
  ASSERT_TRUE(recorder_.wait_for(1));
  // The same phone again: its previous stream is cancelled, the new one carries the new id.
  ask(R"({"id":"c","type":"connect","deviceId":"phone-B"})");
  phone_b_->notify(quorvin_char("c2"), bytes_of("again"));
  ASSERT_TRUE(recorder_.wait_for(2));
  EXPECT_EQ(recorder_.pushes(), (std::vector<std::string>{"phone-B ae55be01-c0de-e5c1-b1e1-0000000000c2 new",
                                                          "phone-B ae55be01-c0de-e5c1-b1e1-0000000000c2 again"}));
  EXPECT_EQ(phone_b_->open_streams(), 2);
}

TEST_F(RealBleFixture, DisconnectStopsForwardingAndAStreamEndIsSilent) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  phone_a_->end_stream();
  EXPECT_EQ(ask(READ_C2),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");

  ask(CONNECT_A);
  ask(SUBSCRIBE_C2);
  ask(DISCONNECT);
  phone_a_->notify(quorvin_char("c2"), bytes_of("late"));
  ask(CONNECT_B);
  ask(SUBSCRIBE_C2);
  phone_b_->notify(quorvin_char("c2"), bytes_of("b"));
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(recorder_.pushes(), std::vector<std::string>{"phone-B ae55be01-c0de-e5c1-b1e1-0000000000c2 b"});
}

TEST_F(RealBleFixture, WithoutANotifierConnectStillWorksAndNothingIsPushed) {
  start(/*with_notifier=*/false);
  ask(SCAN);
  EXPECT_EQ(ask(CONNECT_A), kConnectAnswer);
  ask(SUBSCRIBE_C2);
  phone_a_->notify(quorvin_char("c2"), bytes_of("lost"));
  EXPECT_EQ(ask(READ_C2),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  EXPECT_TRUE(recorder_.pushes().empty());
}

TEST_F(RealBleFixture, PushesGoOutWhileTheServingThreadWaitsForTheCentral) {
  start();
  ask(SCAN);
  ask(CONNECT_A);
  ask(SUBSCRIBE_C2);
  central_->scripts().add(FakeCall::Read, FakeScript{std::nullopt, 1s});
  std::atomic<bool> read_answered = false;
  bool pushed_during_read = false;
  std::thread phone([&] {
    while (central_->log().entries().back() != "read phone-A/char1") std::this_thread::yield();
    phone_a_->notify(quorvin_char("c2"), bytes_of("during"));
    pushed_during_read = recorder_.wait_for(1) && !read_answered;
  });
  EXPECT_EQ(ask(READ_C2),
            R"({"id":"r","ok":true,"valueB64":"cmVwbHk=","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  read_answered = true;
  phone.join();
  EXPECT_TRUE(pushed_during_read);
}

}  // namespace
}  // namespace quorvin
