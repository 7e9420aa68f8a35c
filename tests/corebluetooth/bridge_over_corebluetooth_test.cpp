// The bridge end to end on a Mac, as far as a simulation goes: requests through the dispatcher to
// a RealBle whose central is the CoreBluetooth central over the simulated CoreBluetooth, answers
// and pushes as the bridge writes them.
#include <gtest/gtest.h>

#include <chrono>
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

using testing_support::PushRecorder;
using testing_support::quorvin_char;
using testing_support::SimulatedCoreBluetooth;
namespace cb = corebluetooth;

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const Uuid128 C1 = quorvin_char("c1");  // write, write without response
const Uuid128 C2 = quorvin_char("c2");  // read, notify: "reply"
const Uuid128 D1 = quorvin_char("d1");  // read, write: a request even when asked without response

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class BridgeOverCoreBluetooth : public ::testing::Test {
 protected:
  void start(cb::ManagerState state = cb::ManagerState::PoweredOn,
             cb::Authorization authorization = cb::Authorization::AllowedAlways) {
    auto owned = std::make_unique<SimulatedCoreBluetooth>(state, authorization);
    sim = owned.get();
    phone = sim->add_phone({"Pixel 8",
                            {{SERVICE,
                              {{C1, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE, {}},
                               {C2, char_property::READ | char_property::NOTIFY, bytes("reply")},
                               {D1, char_property::READ | char_property::WRITE, {}}}}}});
    id = uuid_text(phone);
    sim->start_advertising(phone, {"Quorvin", {SERVICE}, {}}, -58);
    backend = std::move(
        RealBle::create(make_corebluetooth_central(std::move(owned)), RealBleSettings{std::chrono::milliseconds(1)})
            .value());
    backend->set_notifier(recorder.notifier());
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

}  // namespace
}  // namespace quorvin
