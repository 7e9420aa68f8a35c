// The simulated CoreBluetooth on its own, driven through the port as the central drives it: each
// case holds one rule of Apple's documentation that the simulation encodes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/hex_text.h"
#include "corebluetooth/simulated_corebluetooth.h"

namespace quorvin::testing_support {
namespace {

using cb::ManagerState;
using Bytes = std::vector<std::uint8_t>;

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const Uuid128 OTHER_SERVICE = parse_uuid("0000180f-0000-1000-8000-00805f9b34fb").value();
const Uuid128 REPLY = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value();
const Uuid128 COMMAND = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c1").value();

std::string error_text(const cb::MaybeError& error) {
  if (!error) return "nil";
  return (error->domain == cb::CbError::Domain::Core ? "CBError " : "CBATTError ") + std::to_string(error->code);
}

// Every delegate method as one line, in arrival order, and whether one arrived inside a command.
class RecordingDelegate final : public cb::CoreBluetoothDelegate {
 public:
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  bool in_command = false;  // queue only
  bool delivered_in_command = false;

  void did_update_state(ManagerState state, cb::Authorization authorization) override {
    add("state " + std::to_string(static_cast<int>(state)) + " " + std::to_string(static_cast<int>(authorization)));
  }
  void did_discover(const cb::PeripheralId&, std::optional<std::string> name, cb::Advertisement advertisement,
                    int rssi) override {
    add("discover " + name.value_or("-") + " " + advertisement.local_name.value_or("-") + " " + std::to_string(rssi));
  }
  void did_connect(const cb::PeripheralId&) override { add("connect"); }
  void did_fail_to_connect(const cb::PeripheralId&, cb::MaybeError error) override {
    add("fail_to_connect " + error_text(error));
  }
  void did_disconnect(const cb::PeripheralId&, cb::MaybeError error) override {
    add("disconnect " + error_text(error));
  }
  void did_discover_services(const cb::PeripheralId&, cb::MaybeError error) override {
    add("services " + error_text(error));
  }
  void did_discover_characteristics(const cb::PeripheralId&, cb::ObjectHandle, cb::MaybeError error) override {
    add("characteristics " + error_text(error));
  }
  void did_update_value(const cb::PeripheralId&, cb::ObjectHandle characteristic, Bytes value,
                        cb::MaybeError error) override {
    add("value " + std::to_string(characteristic) + " " + hex_text(value) + " " + error_text(error));
  }
  void did_write_value(const cb::PeripheralId&, cb::ObjectHandle, cb::MaybeError error) override {
    add("written " + error_text(error));
  }
  void did_update_notification_state(const cb::PeripheralId&, cb::ObjectHandle, bool notifying,
                                     cb::MaybeError error) override {
    add(std::string("notifying ") + (notifying ? "on " : "off ") + error_text(error));
  }
  void is_ready_to_send_write_without_response(const cb::PeripheralId&) override { add("ready"); }
  void did_modify_services(const cb::PeripheralId&, std::vector<cb::ObjectHandle> invalidated) override {
    add("modified " + std::to_string(invalidated.size()));
  }

 private:
  void add(std::string event) {
    if (in_command) delivered_in_command = true;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class SimulatedCoreBluetoothTest : public ::testing::Test {
 protected:
  void start(ManagerState state = ManagerState::PoweredOn,
             cb::Authorization authorization = cb::Authorization::AllowedAlways) {
    sim = std::make_unique<SimulatedCoreBluetooth>(state, authorization);
    phone = sim->add_phone({"Pixel", {{SERVICE, {{REPLY, 0x12, {0x01}}, {COMMAND, 0x0c, {}}}}, {OTHER_SERVICE, {}}}});
    sim->start(delegate);
    sim->settle();
  }

  // Runs `command` on the queue, as the central gives commands, and returns its result. The
  // command must not wait for the queue itself.
  template <class F>
  auto on_queue(F command) {
    std::promise<decltype(command())> result;
    sim->post([&] {
      delegate.in_command = true;
      if constexpr (std::is_void_v<decltype(command())>) {
        command();
        result.set_value();
      } else {
        result.set_value(command());
      }
      delegate.in_command = false;
    });
    return result.get_future().get();
  }

  // Heard, connected and discovered: what a central has after its connect.
  void link_phone() {
    on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
    ASSERT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50), "heard");
    ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
    on_queue([&] { sim->discover_services(phone, {}); });
    sim->settle();
    for (const auto& service : on_queue([&] { return sim->services(phone); })) {
      on_queue([&] { sim->discover_characteristics(phone, service.handle, {}); });
    }
    sim->settle();
    delegate.take();
  }

  cb::ObjectHandle handle_of(const Uuid128& uuid) {
    for (const auto& service : on_queue([&] { return sim->services(phone); })) {
      for (const auto& characteristic : on_queue([&] { return sim->characteristics(phone, service.handle); })) {
        if (characteristic.uuid == uuid) return characteristic.handle;
      }
    }
    ADD_FAILURE() << "not discovered: " << uuid_text(uuid);
    return 0;
  }

  RecordingDelegate delegate;
  std::unique_ptr<SimulatedCoreBluetooth> sim;  // after the delegate: its queue stops first
  cb::PeripheralId phone;
};

TEST_F(SimulatedCoreBluetoothTest, EventsArriveOnTheQueueAfterTheCommandThatCausedThem) {
  start();
  link_phone();
  const cb::ObjectHandle reply = handle_of(REPLY);
  on_queue([&] { sim->read_value(phone, reply); });
  EXPECT_FALSE(delegate.delivered_in_command);
  sim->settle();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"value " + std::to_string(reply) + " 01 nil"});
}

TEST_F(SimulatedCoreBluetoothTest, AManagerIgnoresCommandsUntilItIsPoweredOn) {
  start(ManagerState::Unknown, cb::Authorization::NotDetermined);
  EXPECT_EQ(delegate.take(), std::vector<std::string>{}) << "the state is told once known";
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50), "unheard: not scanning");

  sim->set_state(ManagerState::PoweredOn);
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50), "heard");
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"state 5 3", "discover Pixel Quorvin -50"}));
}

TEST_F(SimulatedCoreBluetoothTest, ARefusedPermissionIsTheUnauthorizedState) {
  start(ManagerState::Unauthorized, cb::Authorization::Denied);
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"state 3 2"});
  EXPECT_EQ(on_queue([&] { return sim->state(); }), ManagerState::Unauthorized);
}

TEST_F(SimulatedCoreBluetoothTest, AScanHearsOnlyItsServicesAndCoalescesRepeatsUnlessAllowed) {
  start();
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, false); });
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {OTHER_SERVICE}, {}}, -50), "unheard: filtered out");
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {}, {SERVICE}}, -50), "heard") << "the overflow area counts";
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -40), "unheard: duplicate");
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -40), "heard");
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -45), "heard");
  on_queue([&] { sim->stop_scan(); });
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -45), "unheard: not scanning");
}

TEST_F(SimulatedCoreBluetoothTest, PeripheralCommandsNeedThisAppsConnection) {
  start();
  link_phone();
  const cb::ObjectHandle reply = handle_of(REPLY);
  on_queue([&] { sim->cancel_peripheral_connection(phone); });
  on_queue([&] { sim->read_value(phone, reply); });
  on_queue([&] { sim->set_notify_value(phone, reply, true); });
  sim->settle();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"disconnect nil"});
}

TEST_F(SimulatedCoreBluetoothTest, ConnectionAttemptsNeverTimeOut) {
  start();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"state 5 3"});
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50);
  sim->set_in_range(phone, false);
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
  sim->settle();
  EXPECT_EQ(on_queue([&] { return sim->peripheral_state(phone); }), cb::PeripheralState::Connecting);
  sim->set_in_range(phone, true);
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"discover Pixel Quorvin -50", "connect"}));
  EXPECT_FALSE(on_queue([&] { return sim->connect(parse_uuid("00000000-0000-4000-8000-000000000099").value()); }))
      << "an identifier the system never saw names no peripheral";
}

TEST_F(SimulatedCoreBluetoothTest, AReadsAnswerAndANotificationComeThroughTheSameDelegateMethod) {
  start();
  link_phone();
  const cb::ObjectHandle reply = handle_of(REPLY);
  on_queue([&] { sim->set_notify_value(phone, reply, true); });
  sim->notify_during_next_read(phone, REPLY, {0x77});
  on_queue([&] { sim->read_value(phone, reply); });
  EXPECT_EQ(sim->notify(phone, REPLY, {0x78}), "delivered");
  sim->settle();
  const std::string value = "value " + std::to_string(reply) + " ";
  EXPECT_EQ(delegate.take(),
            (std::vector<std::string>{"notifying on nil", value + "77 nil", value + "01 nil", value + "78 nil"}));
  on_queue([&] { sim->set_notify_value(phone, reply, false); });
  EXPECT_EQ(sim->notify(phone, REPLY, {0x79}), "dropped: not notifying here");
}

TEST_F(SimulatedCoreBluetoothTest, AWriteWithoutResponseTheStackCannotTakeIsLostWithoutAWord) {
  start();
  link_phone();
  const cb::ObjectHandle command = handle_of(COMMAND);
  sim->set_write_without_response_capacity(phone, 1);
  sim->hold_writes_without_response(phone, true);
  EXPECT_TRUE(on_queue([&] { return sim->can_send_write_without_response(phone); }));
  on_queue([&] { sim->write_value(phone, command, {0x01}, cb::WriteType::WithoutResponse); });
  EXPECT_FALSE(on_queue([&] { return sim->can_send_write_without_response(phone); }));
  on_queue([&] { sim->write_value(phone, command, {0x02}, cb::WriteType::WithoutResponse); });
  EXPECT_EQ(sim->dropped_writes(phone), 1);
  sim->hold_writes_without_response(phone, false);
  sim->settle();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"ready"});
  EXPECT_TRUE(on_queue([&] { return sim->can_send_write_without_response(phone); }));
  EXPECT_EQ(sim->writes(phone, COMMAND), std::vector<std::string>{"01"});
}

TEST_F(SimulatedCoreBluetoothTest, AWriteRequestIsAnsweredAndRefusedWhereTheCharacteristicForbidsIt) {
  start();
  link_phone();
  const cb::ObjectHandle command = handle_of(COMMAND);
  const cb::ObjectHandle reply = handle_of(REPLY);
  on_queue([&] { sim->write_value(phone, command, {0x05}, cb::WriteType::WithResponse); });
  on_queue([&] { sim->write_value(phone, reply, {0x06}, cb::WriteType::WithResponse); });
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"written nil", "written CBATTError 3"}));
  EXPECT_EQ(sim->last_write(phone, COMMAND), (std::pair<std::string, std::string>{"05", "request"}));
}

TEST_F(SimulatedCoreBluetoothTest, ModifiedServicesAreInvalidatedAndComeBackAsNewObjects) {
  start();
  link_phone();
  const cb::ObjectHandle before = handle_of(REPLY);
  on_queue([&] { sim->set_notify_value(phone, before, true); });
  sim->modify_services(phone);
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"notifying on nil", "modified 2"}));
  EXPECT_TRUE(on_queue([&] { return sim->services(phone); }).empty());
  EXPECT_FALSE(sim->notifying(phone, REPLY)) << "the phone's client configuration started over";
  EXPECT_EQ(sim->notify(phone, REPLY, {0x01}), "dropped: not notifying here");
  on_queue([&] { sim->discover_services(phone, {}); });
  for (const auto& service : on_queue([&] { return sim->services(phone); })) {
    on_queue([&] { sim->discover_characteristics(phone, service.handle, {}); });
  }
  EXPECT_GT(handle_of(REPLY), before);
}

TEST_F(SimulatedCoreBluetoothTest, ALinkAnotherAppHoldsSurvivesThisAppsCancel) {
  start();
  delegate.take();
  sim->set_other_app_link(phone, true);
  const auto linked = on_queue([&] { return sim->retrieve_connected_peripherals({SERVICE}); });
  EXPECT_EQ(linked, std::vector<cb::PeripheralId>{phone}) << "the system lists it, and it is known from then on";
  EXPECT_TRUE(on_queue([&] { return sim->retrieve_connected_peripherals({COMMAND}); }).empty());
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
  sim->settle();
  on_queue([&] { sim->cancel_peripheral_connection(phone); });
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"connect", "disconnect nil"}));
  EXPECT_TRUE(sim->linked(phone));
  EXPECT_FALSE(sim->connected_here(phone));
}

TEST_F(SimulatedCoreBluetoothTest, PoweringOffDisconnectsWithAnErrorAndDropsEveryLink) {
  start();
  link_phone();
  sim->set_state(ManagerState::PoweredOff);
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"state 4 3", "disconnect CBError 7"}));
  EXPECT_FALSE(sim->linked(phone));
  EXPECT_FALSE(sim->scanning());
}

}  // namespace
}  // namespace quorvin::testing_support
