#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "central/fake_central.h"
#include "protocol/allowlist.h"
#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"
#include "realble/real_ble.h"
#include "support/push_recorder.h"
#include "support/quorvin_uuids.h"

namespace quorvin::testing_support {

inline const Uuid128 QUORVIN_SERVICE = uuid_of(SERVICE_UUID);
inline const Uuid128 OTHER_SERVICE = uuid_of("0000180f-0000-1000-8000-00805f9b34fb");

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A RealBle over a fake central with one adapter ("hci0") that knows:
// - "phone-A": the Quorvin service with c1 (write, write-without-response), c2 (read, notify),
//   d1 (read, write), an off-list characteristic ff, and b1 under another service;
// - "phone-B": the Quorvin service with c2 only;
// - "watch": another service only.
class RealBleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    owned_central_ = std::make_unique<FakeCentral>();
    central_ = owned_central_.get();
    adapter_ = &central_->add_adapter("hci0");

    phone_a_ = &adapter_->add_peripheral("phone-A");
    phone_a_->set_properties(PeripheralProperties{{OTHER_SERVICE, QUORVIN_SERVICE}, "Quorvin A", -70});
    phone_a_->add_characteristic(QUORVIN_SERVICE, quorvin_char("c1"),
                                 char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE);
    phone_a_->add_characteristic(QUORVIN_SERVICE, quorvin_char("c2"), char_property::READ | char_property::NOTIFY,
                                 bytes_of("reply"));
    phone_a_->add_characteristic(QUORVIN_SERVICE, quorvin_char("d1"), char_property::READ | char_property::WRITE);
    phone_a_->add_characteristic(QUORVIN_SERVICE, quorvin_char("ff"), char_property::READ);
    phone_a_->add_characteristic(OTHER_SERVICE, quorvin_char("b1"), char_property::READ);

    phone_b_ = &adapter_->add_peripheral("phone-B");
    phone_b_->set_properties(PeripheralProperties{{QUORVIN_SERVICE}, std::nullopt, std::nullopt});
    phone_b_->add_characteristic(QUORVIN_SERVICE, quorvin_char("c2"), char_property::NOTIFY);

    watch_ = &adapter_->add_peripheral("watch");
    watch_->set_properties(PeripheralProperties{{OTHER_SERVICE}, "Watch", -40});
    watch_->add_characteristic(OTHER_SERVICE, quorvin_char("c2"), char_property::NOTIFY);
  }

  void TearDown() override {
    if (central_ != nullptr && backend_ != nullptr) {
      EXPECT_TRUE(central_->scripts().unused().empty()) << "a scripted call never came";
    }
  }

  // Builds the backend; the fake stays reachable through the raw pointers.
  RealBle& start(bool with_notifier = true) {
    auto created = RealBle::create(std::move(owned_central_), RealBleSettings{std::chrono::milliseconds(1)});
    backend_ = std::move(created.value());
    if (with_notifier) backend_->set_notifier(recorder_.notifier());
    return *backend_;
  }

  // One request through the dispatcher, answered as the bridge writes it.
  std::string ask(std::string_view body) { return serialize_response(dispatch_frame(*backend_, body)).value(); }

  void fail_next(FakeCall call, BleFailure failure) {
    central_->scripts().add(call, FakeScript{std::move(failure), {}});
  }

  std::unique_ptr<FakeCentral> owned_central_;
  FakeCentral* central_ = nullptr;
  FakeAdapter* adapter_ = nullptr;
  FakePeripheral* phone_a_ = nullptr;
  FakePeripheral* phone_b_ = nullptr;
  FakePeripheral* watch_ = nullptr;
  PushRecorder recorder_;
  std::unique_ptr<RealBle> backend_;
};

inline constexpr std::string_view SCAN = R"({"id":"s","type":"scan"})";
inline constexpr std::string_view CONNECT_A = R"({"id":"c","type":"connect","deviceId":"phone-A"})";
inline constexpr std::string_view CONNECT_B = R"({"id":"c","type":"connect","deviceId":"phone-B"})";
inline constexpr std::string_view DISCONNECT = R"({"id":"x","type":"disconnect","deviceId":"phone-A"})";
inline constexpr std::string_view SUBSCRIBE_C2 =
    R"({"id":"u","type":"subscribe","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})";
inline constexpr std::string_view READ_C2 =
    R"({"id":"r","type":"read","deviceId":"phone-A","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})";
inline constexpr std::string_view CHARS_A =
    R"(["ae55be01-c0de-e5c1-b1e1-0000000000c1","ae55be01-c0de-e5c1-b1e1-0000000000c2","ae55be01-c0de-e5c1-b1e1-0000000000d1"])";

}  // namespace quorvin::testing_support
