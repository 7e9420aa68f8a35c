// The simulated CoreBluetooth on its own, driven through the port as the central drives it: each
// case holds one rule of Apple's documentation that the simulation encodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "corebluetooth/recording_delegate.h"
#include "corebluetooth/simulated_corebluetooth.h"

namespace quorvin::testing_support {
namespace {

using cb::ManagerState;
using Bytes = std::vector<std::uint8_t>;

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const Uuid128 OTHER_SERVICE = parse_uuid("0000180f-0000-1000-8000-00805f9b34fb").value();
const Uuid128 REPLY = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value();
const Uuid128 COMMAND = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c1").value();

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

TEST_F(SimulatedCoreBluetoothTest, ThisProcessExitingEndsItsConnectionsAndLeavesOtherAppsTheirs) {
  struct Case {
    const char* name;
    bool other_app_link;  // another application (another bridge) holds a connection of its own
    bool attempt;         // this process's connection was still an attempt
  };
  for (const Case& c : {Case{"alone", false, false}, Case{"beside another application", true, false},
                        Case{"while connecting", false, true}}) {
    SCOPED_TRACE(c.name);
    start();
    if (c.other_app_link) sim->set_other_app_link(phone, true);
    if (c.attempt) {
      on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
      ASSERT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50), "heard");
      sim->set_in_range(phone, false);
      ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
    } else {
      link_phone();
    }
    delegate.take();
    sim->this_process_exits();
    sim->set_in_range(phone, true);
    sim->settle();
    EXPECT_FALSE(sim->connected_here(phone));
    EXPECT_EQ(sim->linked(phone), c.other_app_link);
    EXPECT_TRUE(delegate.take().empty()) << "nobody is left to be told";
  }
}

TEST_F(SimulatedCoreBluetoothTest, GoingBelowPoweredOnDropsEveryLinkAndReportsEachOnlyWhereTheQuirkSays) {
  struct Case {
    const char* name;
    ManagerState state;
    bool reported;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {"switched off, reported", ManagerState::PoweredOff, true, {"state 4 3", "disconnect CBError 7"}},
      {"switched off, unreported", ManagerState::PoweredOff, false, {"state 4 3"}},
      {"resetting, reported", ManagerState::Resetting, true, {"state 1 3", "disconnect CBError 7"}},
      {"resetting, unreported", ManagerState::Resetting, false, {"state 1 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.power_off_reports_disconnections = c.reported;
    sim->set_quirks(quirks);
    link_phone();
    sim->set_state(c.state);
    sim->settle();
    EXPECT_EQ(delegate.take(), c.events);
    EXPECT_FALSE(sim->linked(phone));
    EXPECT_FALSE(sim->scanning());
  }
}

TEST_F(SimulatedCoreBluetoothTest, AConnectionMayFailWhileBluetoothIsOnAndMayBeReportedTwice) {
  start();
  delegate.take();
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50);
  sim->fail_next_connection(phone, cb::CbError{cb::CbError::Domain::Core, 14, "Peer removed pairing information.", {}});
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
  sim->settle();
  SimulatedCoreBluetooth::Quirks quirks;
  quirks.reports_connections_twice = true;
  sim->set_quirks(quirks);
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"discover Pixel Quorvin -50", "fail_to_connect CBError 14",
                                                       "connect", "connect"}));
  EXPECT_TRUE(sim->connected_here(phone));
}

TEST_F(SimulatedCoreBluetoothTest, RequestsInFlightWhenTheConnectionEndsAreAnsweredOnlyWhereTheQuirkSays) {
  const cb::CbError timeout{cb::CbError::Domain::Core, 6, "The connection has timed out unexpectedly.", {}};
  struct Case {
    const char* name;
    bool cancel;
    cb::MaybeError in_flight;
    std::vector<std::string> events;  // after the answers held
  };
  const std::vector<Case> cases{
      {"lost, unanswered", false, std::nullopt, {"disconnect CBError 6"}},
      {"lost, answered",
       false,
       cb::CbError{cb::CbError::Domain::Core, 7, {}, {}},
       {"value R  CBError 7", "written CBError 7", "disconnect CBError 6"}},
      {"cancelled, unanswered", true, std::nullopt, {"disconnect nil"}},
      {"cancelled, answered",
       true,
       cb::CbError{cb::CbError::Domain::Core, 5, {}, {}},
       {"value R  CBError 5", "written CBError 5", "disconnect nil"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    (c.cancel ? quirks.in_flight_on_cancel : quirks.in_flight_on_link_loss) = c.in_flight;
    sim->set_quirks(quirks);
    link_phone();
    const cb::ObjectHandle reply = handle_of(REPLY);
    const cb::ObjectHandle command = handle_of(COMMAND);
    sim->hold_answers(phone, true);
    on_queue([&] { sim->read_value(phone, reply); });
    on_queue([&] { sim->write_value(phone, command, {0x01}, cb::WriteType::WithResponse); });
    if (c.cancel) {
      on_queue([&] { sim->cancel_peripheral_connection(phone); });
      sim->hold_answers(phone, false);
    } else {
      sim->drop_link(phone, timeout);
    }
    sim->settle();
    std::vector<std::string> expected;
    for (const std::string& event : c.events) {
      expected.push_back(event.starts_with("value R") ? "value " + std::to_string(reply) + event.substr(7) : event);
    }
    EXPECT_EQ(delegate.take(), expected);
    EXPECT_EQ(sim->writes(phone, COMMAND), std::vector<std::string>{"01"}) << "the phone had taken the write";
  }
}

// peripheral(_:didModifyServices:) "includes any changed services that you previously
// discovered": the others keep their objects, and an added service invalidates nothing.
TEST_F(SimulatedCoreBluetoothTest, ServiceChangedListsOnlyTheChangedServicesThisAppDiscovered) {
  start();
  link_phone();
  const auto services = on_queue([&] { return sim->services(phone); });
  ASSERT_EQ(services.size(), 2u);
  const cb::ObjectHandle reply = handle_of(REPLY);
  on_queue([&] { sim->set_notify_value(phone, reply, true); });
  sim->move_service(phone, OTHER_SERVICE);
  sim->add_service(phone, {parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000002").value(), {}});
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"notifying on nil", "modified 1", "modified 0"}));
  const auto kept = on_queue([&] { return sim->services(phone); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].handle, services[0].handle);
  EXPECT_EQ(handle_of(REPLY), reply);
  EXPECT_EQ(sim->notify(phone, REPLY, {0x01}), "delivered") << "its client configuration stayed";
  on_queue([&] { sim->discover_services(phone, {}); });
  EXPECT_EQ(on_queue([&] { return sim->services(phone); }).size(), 3u);
}

TEST_F(SimulatedCoreBluetoothTest, AReadOfACharacteristicWithoutTheReadPropertyIsRefused) {
  start();
  link_phone();
  const cb::ObjectHandle command = handle_of(COMMAND);
  on_queue([&] { sim->read_value(phone, command); });
  sim->settle();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"value " + std::to_string(command) + "  CBATTError 2"});
}

// maximumWriteValueLength(for:): a write command fits one packet, a write request may be a
// long write of a whole attribute value; what does not fit is dropped or refused.
TEST_F(SimulatedCoreBluetoothTest, TheLinkLimitsHowLongAWriteIs) {
  start();
  link_phone();
  const cb::ObjectHandle command = handle_of(COMMAND);
  const auto longest = [&](cb::WriteType type) {
    return on_queue([&] { return sim->maximum_write_value_length(phone, type); });
  };
  EXPECT_EQ(longest(cb::WriteType::WithoutResponse), 182u);
  EXPECT_EQ(longest(cb::WriteType::WithResponse), 512u);
  sim->set_att_mtu(phone, 23);
  EXPECT_EQ(longest(cb::WriteType::WithoutResponse), 20u);
  on_queue([&] { sim->write_value(phone, command, Bytes(21, 0x01), cb::WriteType::WithoutResponse); });
  on_queue([&] { sim->write_value(phone, command, Bytes(512, 0x02), cb::WriteType::WithResponse); });
  on_queue([&] { sim->write_value(phone, command, Bytes(513, 0x03), cb::WriteType::WithResponse); });
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"written nil", "written CBATTError 13"}));
  EXPECT_EQ(sim->dropped_writes(phone), 1);
  std::string written;
  for (int i = 0; i < 512; ++i) written += "02";
  EXPECT_EQ(sim->writes(phone, COMMAND), std::vector<std::string>{written});
}

// openradar 22436839: a delegate method may never come. Withheld, what it would have said is
// lost; held back, it comes once released; the other methods go on meanwhile.
TEST_F(SimulatedCoreBluetoothTest, ADelegateMethodWithheldNeverComesAndOneHeldBackComesOnceReleased) {
  start();
  link_phone();
  const cb::ObjectHandle reply = handle_of(REPLY);
  const cb::ObjectHandle command = handle_of(COMMAND);
  sim->withhold(phone, DelegateMethod::DidUpdateValue, true);
  sim->hold(phone, DelegateMethod::DidWriteValue, true);
  on_queue([&] { sim->read_value(phone, reply); });
  on_queue([&] { sim->write_value(phone, command, {0x01}, cb::WriteType::WithResponse); });
  on_queue([&] { sim->set_notify_value(phone, reply, true); });
  sim->settle();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"notifying on nil"});
  EXPECT_EQ(sim->notify(phone, REPLY, {0x02}), "delivered") << "a notification is no read's answer";
  sim->withhold(phone, DelegateMethod::DidUpdateValue, false);
  sim->hold(phone, DelegateMethod::DidWriteValue, false);
  sim->settle();
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"value " + std::to_string(reply) + " 02 nil", "written nil"}));
}

TEST_F(SimulatedCoreBluetoothTest, AConnectionWhoseReportIsWithheldIsUpButUnsaid) {
  start();
  delegate.take();
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50);
  sim->withhold(phone, DelegateMethod::DidConnect, true);
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
  sim->settle();
  EXPECT_EQ(delegate.take(), std::vector<std::string>{"discover Pixel Quorvin -50"});
  EXPECT_TRUE(sim->connected_here(phone));
}

// canSendWriteWithoutResponse: "the value will be set to YES after the current writes have been
// flushed, and peripheralIsReadyToSendWriteWithoutResponse: will be called"; that method's own
// documentation has it follow a failed writeValue only. The quirk picks.
TEST_F(SimulatedCoreBluetoothTest, TheFlagTurnsBackAfterAFlushWithOrWithoutTheReadinessEvent) {
  for (const bool event : {true, false}) {
    SCOPED_TRACE(event ? "event" : "no event");
    sim.reset();
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.reports_readiness_after_flush = event;
    sim->set_quirks(quirks);
    link_phone();
    const cb::ObjectHandle command = handle_of(COMMAND);
    sim->set_write_without_response_capacity(phone, 1);
    sim->hold_writes_without_response(phone, true);
    on_queue([&] { sim->write_value(phone, command, {0x01}, cb::WriteType::WithoutResponse); });
    EXPECT_FALSE(on_queue([&] { return sim->can_send_write_without_response(phone); })) << "held: it stays NO";
    sim->hold_writes_without_response(phone, false);
    sim->settle();
    EXPECT_TRUE(on_queue([&] { return sim->can_send_write_without_response(phone); }));
    EXPECT_EQ(delegate.take(), event ? std::vector<std::string>{"ready"} : std::vector<std::string>{});
  }
}

// The delegate method names no request: two notification changes in flight get an answer each,
// or one for both, as the quirk says.
TEST_F(SimulatedCoreBluetoothTest, TwoNotificationChangesInFlightAreAnsweredEachOrOnce) {
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "once" : "each");
    sim.reset();
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.answers_notification_changes_once = once;
    sim->set_quirks(quirks);
    link_phone();
    const cb::ObjectHandle reply = handle_of(REPLY);
    sim->hold_notification_answers(phone, true);
    on_queue([&] { sim->set_notify_value(phone, reply, true); });
    on_queue([&] { sim->set_notify_value(phone, reply, true); });
    sim->hold_notification_answers(phone, false);
    sim->settle();
    EXPECT_EQ(delegate.take().size(), once ? 1u : 2u);
    EXPECT_TRUE(sim->notifying(phone, REPLY));
  }
}

// Whether a discovery of characteristics asked before Service Changed invalidated the service
// is still answered is not said: the quirk picks.
TEST_F(SimulatedCoreBluetoothTest, ACharacteristicDiscoveryOfAServiceServiceChangedTookIsAnsweredOrNot) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "never");
    sim.reset();
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.answers_discovery_of_invalidated_services = answered;
    sim->set_quirks(quirks);
    on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
    ASSERT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50), "heard");
    ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
    on_queue([&] { sim->discover_services(phone, {}); });
    sim->hold(phone, DelegateMethod::DidDiscoverCharacteristics, true);
    for (const auto& service : on_queue([&] { return sim->services(phone); })) {
      on_queue([&] { sim->discover_characteristics(phone, service.handle, {}); });
    }
    sim->move_service(phone, SERVICE);
    sim->hold(phone, DelegateMethod::DidDiscoverCharacteristics, false);
    sim->settle();
    const auto events = delegate.take();
    EXPECT_EQ(std::count(events.begin(), events.end(), "characteristics nil"), answered ? 2 : 1);
  }
}

// A cancelled attempt reported with didDisconnectPeripheral, error nil (steamclock/bluejay#76),
// or not at all; a cancel may also come too late to stop the connection.
TEST_F(SimulatedCoreBluetoothTest, ACancelledAttemptIsReportedOrNotAndACancelMayComeTooLate) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "unreported");
    sim.reset();
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.reports_cancelled_attempts = reported;
    sim->set_quirks(quirks);
    on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
    sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50);
    sim->set_in_range(phone, false);
    delegate.take();
    ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
    on_queue([&] { sim->cancel_peripheral_connection(phone); });
    sim->set_in_range(phone, true);
    sim->settle();
    EXPECT_EQ(delegate.take(), reported ? std::vector<std::string>{"disconnect nil"} : std::vector<std::string>{});
    EXPECT_FALSE(sim->connected_here(phone));

    sim->set_in_range(phone, false);
    sim->let_connection_outrun_next_cancel(phone);
    ASSERT_TRUE(on_queue([&] { return sim->connect(phone); }));
    on_queue([&] { sim->cancel_peripheral_connection(phone); });
    sim->set_in_range(phone, true);
    sim->settle();
    EXPECT_EQ(delegate.take(), std::vector<std::string>{"connect"});
    EXPECT_TRUE(sim->connected_here(phone));
  }
}

// A phone not bonded to the Mac moves to a new private address; the Mac names it anew. The old
// identifier still names a peripheral the system saw, and nothing answers there.
TEST_F(SimulatedCoreBluetoothTest, APhoneThatRotatesItsAddressIsHeardUnderANewIdentifier) {
  start();
  delegate.take();
  sim->start_advertising(phone, {"Quorvin", {SERVICE}, {}}, -50);
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  const cb::PeripheralId rotated = sim->rotate_address(phone);
  EXPECT_NE(rotated, phone);
  on_queue([&] { sim->scan_for_peripherals({SERVICE}, true); });
  EXPECT_EQ(sim->advertise(phone, {"Quorvin", {SERVICE}, {}}, -50), "unheard: out of range");
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); })) << "the system still knows the old one";
  ASSERT_TRUE(on_queue([&] { return sim->connect(rotated); }));
  sim->settle();
  EXPECT_FALSE(sim->connected_here(phone));
  EXPECT_TRUE(sim->connected_here(rotated));
  // Heard by the first scan, under the new identifier while it still runs, and by the second.
  EXPECT_EQ(delegate.take(), (std::vector<std::string>{"discover Pixel Quorvin -50", "discover Pixel Quorvin -50",
                                                       "discover Pixel Quorvin -50", "connect"}));
}

// centralManager(_:didDiscover:...): "a discovered peripheral must be retained in order to use
// it". The port holds what it reported until the central lets go of it; the end of a connection
// brings nothing back.
TEST_F(SimulatedCoreBluetoothTest, ThePortHoldsWhatItReportedUntilTheCentralLetsGo) {
  start();
  EXPECT_EQ(sim->held_peripherals(), 0);
  link_phone();
  EXPECT_EQ(sim->held_peripherals(), 1);
  on_queue([&] { sim->forget_peripheral(phone); });
  EXPECT_EQ(sim->held_peripherals(), 0);
  sim->drop_link(phone, cb::CbError{cb::CbError::Domain::Core, 6, {}, {}});
  sim->settle();
  EXPECT_EQ(sim->held_peripherals(), 0);
  ASSERT_TRUE(on_queue([&] { return sim->connect(phone); })) << "retrieved again by its identifier";
  EXPECT_EQ(sim->held_peripherals(), 1);
  const auto log = sim->command_log();
  sim.reset();
  EXPECT_EQ(log->all().back(), "release manager");
}

// dispatch_assert_queue() for the simulated queue: the port's commands are the queue's.
TEST(SimulatedCoreBluetoothDeathTest, ACommandGivenOffTheQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimulatedCoreBluetooth sim;
        sim.stop_scan();
      },
      "stopScan\\(\\) called off its queue");
}

}  // namespace
}  // namespace quorvin::testing_support
