// What only the CoreBluetooth central shows, against the simulated CoreBluetooth: the manager's
// state and permission, the read and notification sharing one delegate method, the flow control
// of writes without response, and CoreBluetooth's connection attempts that never give up. The
// contract suite holds what it shares with the other centrals.
#include <gtest/gtest.h>

#include "central/pairing_texts.h"
#include "corebluetooth/central_fixture.h"
#include "realble/failure_mapping.h"

namespace quorvin {
namespace {

using namespace corebluetooth_central_test;

TEST_F(CoreBluetoothCentralTest, APhoneIsNamedByTheIdentifierTheMacGaveIt) {
  start();
  link();
  EXPECT_EQ(phone->id_text(), uuid_text(phone_id));
  auto properties = run(phone->properties());
  ASSERT_TRUE(properties && properties->has_value());
  EXPECT_EQ((*properties)->name, "Quorvin") << "the advertised name before the cached one";
  EXPECT_EQ((*properties)->rssi, std::optional<std::int16_t>(-50));
}

TEST_F(CoreBluetoothCentralTest, APhoneWhoseAppIsInTheBackgroundIsFoundByItsOverflowServices) {
  start();
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  ASSERT_EQ(sim->advertise(phone_id, {std::nullopt, {}, {SERVICE}}, -71), "heard");
  auto known = run(adapter->known_peripherals());
  ASSERT_TRUE(known && known->size() == 1);
  auto properties = run(known->front()->properties());
  ASSERT_TRUE(properties && properties->has_value());
  EXPECT_EQ((*properties)->services, std::vector<Uuid128>{SERVICE});
  EXPECT_EQ((*properties)->name, "Pixel") << "no advertised name: the peripheral's own";
}

TEST_F(CoreBluetoothCentralTest, TheManagersStateDecidesWhetherThereIsAnAdapterAndWhatItsCallsAnswer) {
  struct Case {
    const char* name;
    cb::ManagerState state;
    cb::Authorization authorization;
    bool listed;
    std::optional<BleFailure> scan;
  };
  const std::vector<Case> cases{
      {"powered on", cb::ManagerState::PoweredOn, cb::Authorization::AllowedAlways, true, std::nullopt},
      {"permission refused", cb::ManagerState::Unauthorized, cb::Authorization::Denied, true,
       BleFailure{BleFailureKind::PermissionRefused, {}, {}}},
      {"permission restricted", cb::ManagerState::Unauthorized, cb::Authorization::Restricted, true,
       BleFailure{BleFailureKind::PermissionRefused, {}, {}}},
      {"switched off", cb::ManagerState::PoweredOff, cb::Authorization::AllowedAlways, false, std::nullopt},
      {"unsupported", cb::ManagerState::Unsupported, cb::Authorization::AllowedAlways, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.state, c.authorization);
    EXPECT_EQ(adapter != nullptr, c.listed);
    if (!adapter) continue;
    auto scanned = run(adapter->start_discovery({SERVICE}));
    EXPECT_EQ(scanned.has_value(), !c.scan.has_value());
    if (c.scan && !scanned) {
      EXPECT_EQ(scanned.error(), *c.scan);
    }
    const auto commands = sim->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "scan " + uuid_text(SERVICE) + " duplicates"),
              c.scan ? 0 : 1);
  }
}

TEST_F(CoreBluetoothCentralTest, CallsWaitForAManagerThatDoesNotKnowItsStateYet) {
  create(cb::ManagerState::Unknown, cb::Authorization::NotDetermined);
  // The user may be answering the permission prompt: the adapter is listed once the settle
  // limit passes, and its calls wait for the state themselves.
  auto listing = spawn(central->adapters());
  sim->advance(LIMITS.state_settle_timeout - 1ns);
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
  sim->advance(1ns);
  auto adapters = wait(listing);
  ASSERT_TRUE(adapters && adapters->size() == 1);
  adapter = adapters->front();
  auto scanned = spawn(adapter->start_discovery({SERVICE}));
  EXPECT_TRUE(sim->commands().empty()) << "a command now would be ignored";
  sim->set_state(cb::ManagerState::PoweredOn);
  EXPECT_TRUE(wait(scanned));
  EXPECT_EQ(sim->commands(), std::vector<std::string>{"scan " + uuid_text(SERVICE) + " duplicates"});

  // And one that never learns it gives up, at its limit exactly.
  create(cb::ManagerState::Unknown, cb::Authorization::NotDetermined);
  listing = spawn(central->adapters());
  sim->advance(LIMITS.state_settle_timeout);
  adapters = wait(listing);
  ASSERT_TRUE(adapters && adapters->size() == 1);
  adapter = adapters->front();
  auto given_up = spawn(adapter->start_discovery({SERVICE}));
  sim->advance(LIMITS.ready_timeout - 1ns);
  EXPECT_EQ(given_up.wait_for(0s), std::future_status::timeout);
  sim->advance(1ns);
  auto failed = wait(given_up);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (BleFailure{BleFailureKind::TimedOut, {}, LIMITS.ready_timeout}));
  EXPECT_TRUE(sim->commands().empty());
}

TEST_F(CoreBluetoothCentralTest, AnUpdateOfAnotherCharacteristicNeverAnswersARead) {
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(EVENT))));
  sim->notify_during_next_read(phone_id, REPLY, {0x77}, EVENT);
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
  EXPECT_EQ(next(), (Pushed{{EVENT, Bytes{0x77}}}));
}

// CoreBluetooth cannot tell the two apart: the update that comes first answers the read.
TEST_F(CoreBluetoothCentralTest, ANotificationThatOvertakesAReadsAnswerIsTakenForItAndTheAnswerIsPushed) {
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  sim->notify_during_next_read(phone_id, REPLY, {0x77});
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x77});
  EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x01}}}));
}

TEST_F(CoreBluetoothCentralTest, WritesWithoutResponseWaitForTheFlowControlAndAreNeverDropped) {
  start();
  link();
  const CharInfo command = characteristic(COMMAND);
  sim->set_write_without_response_capacity(phone_id, 1);
  sim->hold_writes_without_response(phone_id, true);
  ASSERT_TRUE(run(phone->write(command, {0x01}, WriteMode::WithoutResponse)));
  auto second = spawn(phone->write(command, {0x02}, WriteMode::WithoutResponse));
  EXPECT_EQ(sim->writes(phone_id, COMMAND), std::vector<std::string>{"01"}) << "the second waits";
  sim->hold_writes_without_response(phone_id, false);
  EXPECT_TRUE(wait(second));
  auto third = spawn(phone->write(command, {0x03}, WriteMode::WithoutResponse));
  EXPECT_TRUE(wait(third));
  sim->settle();
  EXPECT_EQ(sim->writes(phone_id, COMMAND), (std::vector<std::string>{"01", "02", "03"}));
  EXPECT_EQ(sim->dropped_writes(phone_id), 0);

  // One still waiting when the link goes is refused, not lost unsaid.
  sim->hold_writes_without_response(phone_id, true);
  ASSERT_TRUE(run(phone->write(command, {0x04}, WriteMode::WithoutResponse)));
  auto stranded = spawn(phone->write(command, {0x05}, WriteMode::WithoutResponse));
  sim->drop_link(phone_id,
                 cb::CbError{cb::CbError::Domain::Core, 7, "The specified device has disconnected from us.", {}});
  auto refused = wait(stranded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NOT_CONNECTED);
  EXPECT_EQ(sim->dropped_writes(phone_id), 0);
}

TEST_F(CoreBluetoothCentralTest, AConnectionAttemptThatNeverCompletesIsGivenUpAtItsLimit) {
  start();
  scan();
  sim->set_in_range(phone_id, false);
  auto connecting = spawn(phone->connect());
  sim->advance(LIMITS.connect_timeout - 1ns);
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
  EXPECT_NE(sim->commands().back(), "cancel " + uuid_text(phone_id));
  sim->advance(1ns);
  auto connected = wait(connecting);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (BleFailure{BleFailureKind::TimedOut, {}, LIMITS.connect_timeout}));
  EXPECT_EQ(sim->commands().back(), "cancel " + uuid_text(phone_id))
      << "CoreBluetooth would go on trying and connect the phone behind the extension's back";
  sim->set_in_range(phone_id, true);
  sim->settle();
  EXPECT_FALSE(sim->connected_here(phone_id)) << "the attempt was cancelled";
}

// Whether or not macOS reports anything for a connection still being made when Bluetooth goes
// away, the connect answers then, not at its limit half a minute later.
TEST_F(CoreBluetoothCentralTest, AConnectionAttemptUnderWayEndsWhenBluetoothGoesAway) {
  struct Case {
    const char* name;
    cb::ManagerState state;
    bool reported;
    BleFailure answer;
  };
  const BleFailure switched_off{BleFailureKind::RuntimeFailure, "Bluetooth is switched off", {}};
  for (const Case& c : {Case{"switched off, reported", cb::ManagerState::PoweredOff, true, switched_off},
                        Case{"switched off, unreported", cb::ManagerState::PoweredOff, false, switched_off},
                        Case{"resetting, unreported", cb::ManagerState::Resetting, false, NOT_CONNECTED}}) {
    SCOPED_TRACE(c.name);
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.power_off_reports_disconnections = c.reported;
    sim->set_quirks(quirks);
    scan();
    sim->set_in_range(phone_id, false);
    auto connecting = spawn(phone->connect());
    sim->settle();
    EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
    sim->set_state(c.state);
    // Time stands still: a connect that waited for its limit would never answer.
    auto connected = wait(connecting);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.answer);
  }
}

TEST_F(CoreBluetoothCentralTest, ThePhonesRefusalsReachTheCallsThatCausedThem) {
  start();
  link();
  sim->refuse(phone_id, REPLY, "read", cb::CbError{cb::CbError::Domain::Att, 2, "Reading is not permitted.", {}});
  sim->refuse(phone_id, EVENT, "notify", cb::CbError{cb::CbError::Domain::Att, 15, "Encryption is insufficient.", {}});
  auto read = run(phone->read(characteristic(REPLY)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (BleFailure{BleFailureKind::Unsupported, "Reading is not permitted.", {}}));
  auto subscribed = run(phone->subscribe(characteristic(EVENT)));
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error(), (BleFailure{BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}}));
  EXPECT_FALSE(sim->notifying(phone_id, EVENT));
  // Nothing to turn on where the characteristic neither notifies nor indicates.
  auto quiet = run(phone->subscribe(characteristic(COMMAND)));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), (BleFailure{BleFailureKind::Unsupported, "The request is not supported.", {}}));
  auto written = run(phone->write(characteristic(REPLY), {0x09}, WriteMode::WithResponse));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (BleFailure{BleFailureKind::Unsupported, "Writing is not permitted.", {}}));
  // Nor is anything read where the characteristic has no read property.
  auto unreadable = run(phone->read(characteristic(COMMAND)));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), (BleFailure{BleFailureKind::Unsupported, "Reading is not permitted.", {}}));
}

// Apple says only that the links are gone below powered on; iOS since 10 reports no
// disconnection for them. Either way the central ends them, with their calls and streams.
TEST_F(CoreBluetoothCentralTest, BluetoothGoingAwayEndsLinksCallsAndStreamsWhetherOrNotEachLinkIsReported) {
  struct Case {
    const char* name;
    cb::ManagerState state;
    bool reported;
  };
  for (const Case& c : {Case{"switched off, reported", cb::ManagerState::PoweredOff, true},
                        Case{"switched off, unreported", cb::ManagerState::PoweredOff, false},
                        Case{"resetting, reported", cb::ManagerState::Resetting, true},
                        Case{"resetting, unreported", cb::ManagerState::Resetting, false}}) {
    SCOPED_TRACE(c.name);
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.power_off_reports_disconnections = c.reported;
    sim->set_quirks(quirks);
    link();
    ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
    sim->hold_answers(phone_id, true);
    auto in_flight = spawn(phone->read(characteristic(REPLY)));
    sim->set_state(c.state);
    auto failed = wait(in_flight);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), NOT_CONNECTED);
    EXPECT_EQ(next(), std::nullopt);
    EXPECT_EQ(run(phone->is_connected()).value(), false);
    auto read = run(phone->read(characteristic(REPLY)));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), NOT_CONNECTED);

    sim->hold_answers(phone_id, false);
    sim->set_state(cb::ManagerState::PoweredOn);
    attach();
    ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
    EXPECT_EQ(sim->notify(phone_id, REPLY, {0x05}), "delivered");
    EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x05}}}));
  }
}

TEST_F(CoreBluetoothCentralTest, SwitchedOffScanningAnswersWhyAndLaterCallsSayTheLinkIsGone) {
  start();
  link();
  sim->set_state(cb::ManagerState::PoweredOff);
  auto scanned = run(adapter->start_discovery({SERVICE}));
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), (BleFailure{BleFailureKind::RuntimeFailure, "Bluetooth is switched off", {}}));
  auto connected = run(phone->connect());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (BleFailure{BleFailureKind::RuntimeFailure, "Bluetooth is switched off", {}}));
}

TEST_F(CoreBluetoothCentralTest, ADisconnectWaitingForItsEventIsDoneWhenBluetoothGoesAway) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "unreported");
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.power_off_reports_disconnections = reported;
    sim->set_quirks(quirks);
    link();
    // The phone has not yet acknowledged the end of the connection.
    sim->hold_answers(phone_id, true);
    auto disconnecting = spawn(phone->disconnect());
    EXPECT_EQ(disconnecting.wait_for(0s), std::future_status::timeout);
    sim->set_state(cb::ManagerState::PoweredOff);
    EXPECT_TRUE(wait(disconnecting));
  }
}

// connect(_:options:) never times out, so a failure is the link's: the attempt fails, and the
// next may work.
TEST_F(CoreBluetoothCentralTest, AConnectionThatFailsWhileBluetoothIsOnFailsItsConnectOnly) {
  struct Case {
    long code;
    const char* text;
    BleFailure answer;
  };
  for (const Case& c :
       {Case{10, "Connection failed.", {BleFailureKind::RuntimeFailure, "Connection failed.", {}}},
        // The pairing did not complete: said plainly, with what to do.
        Case{14,
             "Peer removed pairing information.",
             {BleFailureKind::OtherFailure, std::string(PAIRING_FORGOTTEN_TEXT), {}}},
        Case{15, "Encryption timed out.", {BleFailureKind::OtherFailure, std::string(PAIRING_NOT_IN_TIME_TEXT), {}}}}) {
    SCOPED_TRACE(c.text);
    start();
    scan();
    sim->fail_next_connection(phone_id, cb::CbError{cb::CbError::Domain::Core, c.code, c.text, {}});
    auto failed = run(phone->connect());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.answer);
    EXPECT_EQ(run(phone->is_connected()).value(), false);
    auto read = run(phone->discover_services());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), NOT_CONNECTED);
    attach();
    EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
  }
}

TEST_F(CoreBluetoothCentralTest, AConnectionReportedTwiceIsKept) {
  start();
  SimulatedCoreBluetooth::Quirks quirks;
  quirks.reports_connections_twice = true;
  sim->set_quirks(quirks);
  link();
  sim->settle();
  EXPECT_TRUE(sim->connected_here(phone_id));
  const auto commands = sim->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "cancel " + uuid_text(phone_id)), 0);
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
}

// cancelPeripheralConnection(_:): pending commands "may not complete"; a lost link is no
// kinder. Whether CoreBluetooth answers them with an error first or never, each call fails.
TEST_F(CoreBluetoothCentralTest, CallsInFlightWhenTheConnectionEndsFailWhetherOrNotCoreBluetoothAnswersThem) {
  const cb::CbError disconnected{cb::CbError::Domain::Core, 7, "The specified device has disconnected from us.", {}};
  const cb::CbError cancelled{cb::CbError::Domain::Core, 5, "The operation was cancelled.", {}};
  struct Case {
    const char* name;
    bool cancel;  // disconnect() instead of a lost link
    cb::MaybeError answer;
  };
  for (const Case& c :
       {Case{"lost, unanswered", false, std::nullopt}, Case{"lost, answered", false, disconnected},
        Case{"cancelled, unanswered", true, std::nullopt}, Case{"cancelled, answered", true, cancelled}}) {
    SCOPED_TRACE(c.name);
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    (c.cancel ? quirks.in_flight_on_cancel : quirks.in_flight_on_link_loss) = c.answer;
    sim->set_quirks(quirks);
    link();
    sim->hold_answers(phone_id, true);
    auto read = spawn(phone->read(characteristic(REPLY)));
    auto write = spawn(phone->write(characteristic(COMMAND), {0x01}, WriteMode::WithResponse));
    auto subscribe = spawn(phone->subscribe(characteristic(EVENT)));
    if (c.cancel) {
      auto disconnecting = spawn(phone->disconnect());
      sim->hold_answers(phone_id, false);
      EXPECT_TRUE(wait(disconnecting));
    } else {
      sim->drop_link(phone_id, cb::CbError{cb::CbError::Domain::Core, 6, "The connection has timed out.", {}});
    }
    for (auto* call : {&write, &subscribe}) {
      auto failed = wait(*call);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), NOT_CONNECTED);
    }
    auto read_failed = wait(read);
    ASSERT_FALSE(read_failed);
    EXPECT_EQ(read_failed.error(), NOT_CONNECTED);
  }
}

// A descriptor names a characteristic by its UUIDs and by where this central found it; one that
// names nothing on this phone reaches neither the phone nor CoreBluetooth.
TEST_F(CoreBluetoothCentralTest, ACallOnACharacteristicThePhoneDoesNotHaveFailsAsMissingAndSendsNothing) {
  start();
  link();
  CharInfo unknown_uuid = characteristic(REPLY);
  unknown_uuid.uuid = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c9").value();
  CharInfo of_another_phone = characteristic(REPLY);
  of_another_phone.locator = "corebluetooth:" + uuid_text(SERVICE) + "/1";
  const BleFailure missing{BleFailureKind::CharacteristicMissing, {}, {}};
  for (const CharInfo& info : {unknown_uuid, of_another_phone}) {
    const std::size_t seen = sim->commands().size();
    const auto read = run(phone->read(info));
    const auto written = run(phone->write(info, {0x01}, WriteMode::WithResponse));
    const auto subscribed = run(phone->subscribe(info));
    ASSERT_FALSE(read);
    ASSERT_FALSE(written);
    ASSERT_FALSE(subscribed);
    EXPECT_EQ(read.error(), missing) << info.locator;
    EXPECT_EQ(written.error(), missing) << info.locator;
    EXPECT_EQ(subscribed.error(), missing) << info.locator;
    EXPECT_EQ(commands_after(seen), std::vector<std::string>{}) << info.locator;
  }
}

TEST_F(CoreBluetoothCentralTest, ACallInFlightOnACharacteristicServiceChangedTookFailsAndLaterOnesFindItsSuccessor) {
  start();
  link();
  const CharInfo reply = characteristic(REPLY);
  ASSERT_TRUE(run(phone->subscribe(reply)));
  // The phone's app restarts between the read's request and its answer, which comes after all.
  sim->hold_answers(phone_id, true);
  auto in_flight = spawn(phone->read(reply));
  sim->modify_services(phone_id);
  sim->hold_answers(phone_id, false);
  auto answered = wait(in_flight);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), (BleFailure{BleFailureKind::CharacteristicMissing, {}, {}}));
  EXPECT_EQ(run(phone->read(reply)).value(), Bytes{0x01});
  EXPECT_TRUE(sim->notifying(phone_id, REPLY)) << "the subscription came back on the new object";
}

// peripheral(_:didModifyServices:) lists only the changed services: the others keep their
// objects, their subscriptions and the phone's client configuration.
TEST_F(CoreBluetoothCentralTest, ServiceChangedOfOneServiceLeavesTheOthersObjectsAndSubscriptionsAlone) {
  start();
  link();
  const CharInfo level = characteristic(LEVEL);
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  ASSERT_TRUE(run(phone->subscribe(level)));
  const std::size_t seen = sim->commands().size();
  sim->move_service(phone_id, SERVICE);
  sim->settle();
  const std::string id = uuid_text(phone_id);
  EXPECT_EQ(commands_after(seen), (std::vector<std::string>{"discover_services " + id, "discover_characteristics " + id,
                                                            "set_notify " + uuid_text(REPLY) + " on"}))
      << "only the moved service is discovered and subscribed again";
  EXPECT_EQ(sim->notify(phone_id, LEVEL, {0x63}), "delivered");
  EXPECT_EQ(next(), (Pushed{{LEVEL, Bytes{0x63}}}));
  EXPECT_EQ(sim->notify(phone_id, REPLY, {0x11}), "delivered");
  EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x11}}}));
  ASSERT_TRUE(run(phone->discover_services()));
  EXPECT_EQ(characteristic(LEVEL).locator, level.locator);
  // The phone confirmed the subscription on the new object: nothing to ask again.
  const std::size_t confirmed = sim->commands().size();
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  EXPECT_EQ(commands_after(confirmed), std::vector<std::string>{});
}

// An added service is a change that invalidates nothing this process discovered: the list is
// empty, and the new service is found only by discovering again.
TEST_F(CoreBluetoothCentralTest, AServiceThePhoneAddsIsDiscoveredThoughServiceChangedListsNone) {
  const Uuid128 added = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000002").value();
  const Uuid128 added_char = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000e1").value();
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  const std::size_t seen = sim->commands().size();
  sim->add_service(phone_id, {added, {{added_char, char_property::READ, {0x07}}}});
  sim->settle();
  const std::string id = uuid_text(phone_id);
  EXPECT_EQ(commands_after(seen),
            (std::vector<std::string>{"discover_services " + id, "discover_characteristics " + id}));
  EXPECT_EQ(sim->notify(phone_id, REPLY, {0x12}), "delivered");
  EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x12}}}));
  ASSERT_TRUE(run(phone->discover_services()));
  EXPECT_EQ(run(phone->read(characteristic(added_char))).value(), Bytes{0x07});
}

TEST_F(CoreBluetoothCentralTest, ServiceChangedDuringTheFirstDiscoveryIsDiscoveredAgain) {
  start();
  scan();
  ASSERT_TRUE(run(phone->connect()));
  sim->hold_answers(phone_id, true);
  auto discovered = spawn(phone->discover_services());
  sim->modify_services(phone_id);
  sim->hold_answers(phone_id, false);
  ASSERT_TRUE(wait(discovered));
  EXPECT_EQ(phone->characteristics().size(), 4u);
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
}

// The phone may refuse to turn a notification back on after Service Changed: the subscription
// is not kept as if alive, so a later subscribe asks CoreBluetooth again, and so does the next
// discovery.
TEST_F(CoreBluetoothCentralTest, ASubscriptionThePhoneRefusesToTurnBackOnIsAskedForAgain) {
  const cb::CbError refusal{cb::CbError::Domain::Att, 15, "Encryption is insufficient.", {}};
  const BleFailure refused{BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}};
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  sim->refuse(phone_id, REPLY, "notify", refusal);
  sim->modify_services(phone_id);
  sim->settle();
  EXPECT_FALSE(sim->notifying(phone_id, REPLY));
  auto again = run(phone->subscribe(characteristic(REPLY)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), refused);

  // Asked while the central is still turning it back on, the answer is the phone's.
  sim->refuse(phone_id, REPLY, "notify", std::nullopt);
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  sim->refuse(phone_id, REPLY, "notify", refusal);
  sim->hold_notification_answers(phone_id, true);
  sim->modify_services(phone_id);
  sim->settle();
  auto meanwhile = spawn(phone->subscribe(characteristic(REPLY)));
  sim->hold_notification_answers(phone_id, false);
  auto answered = wait(meanwhile);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), refused);

  sim->refuse(phone_id, REPLY, "notify", std::nullopt);
  ASSERT_TRUE(run(phone->discover_services()));
  EXPECT_TRUE(sim->notifying(phone_id, REPLY)) << "the next discovery turned it back on";
  EXPECT_EQ(sim->notify(phone_id, REPLY, {0x13}), "delivered");
  EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x13}}}));
}

// A write without response longer than maximumWriteValueLength(for:) is dropped by CoreBluetooth
// without a word; with response CoreBluetooth writes long values itself and answers for them.
TEST_F(CoreBluetoothCentralTest, AWriteWithoutResponseLongerThanTheLinkCarriesIsRefusedBeforeItIsLost) {
  start();
  link();
  sim->set_att_mtu(phone_id, 23);
  const CharInfo command = characteristic(COMMAND);
  auto too_long = run(phone->write(command, Bytes(21, 0xaa), WriteMode::WithoutResponse));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(
      too_long.error(),
      (BleFailure{BleFailureKind::Unsupported, "a write without response carries at most 20 bytes on this link", {}}));
  ASSERT_TRUE(run(phone->write(command, Bytes(20, 0xbb), WriteMode::WithoutResponse)));
  ASSERT_TRUE(run(phone->write(command, Bytes(21, 0xcc), WriteMode::WithResponse)));
  auto longest = run(phone->write(command, Bytes(513, 0xdd), WriteMode::WithResponse));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error(), (BleFailure{BleFailureKind::RuntimeFailure, "The value's length is invalid.", {}}));
  sim->settle();
  EXPECT_EQ(sim->writes(phone_id, COMMAND), (std::vector<std::string>{std::string(40, 'b'), std::string(42, 'c')}));
  EXPECT_EQ(sim->dropped_writes(phone_id), 0);
}

// Pairing. CoreBluetooth pairs by itself: the first access to a characteristic the phone keeps
// for trusted devices waits for the system's pairing dialog (see simulated_pairing.cpp).

TEST_F(CoreBluetoothCentralTest, AnEncryptedCharacteristicWaitsForThePairingDialogAndCompletesOnceAccepted) {
  start();
  link();
  sim->require_encryption(phone_id, REPLY);
  sim->require_encryption(phone_id, COMMAND);
  auto read = spawn(phone->read(characteristic(REPLY)));
  EXPECT_TRUE(sim->pairing_dialog_shown(phone_id));
  sim->advance(std::chrono::seconds(20));  // as long as the user takes, within the pairing's limit
  EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  sim->answer_pairing_dialog(phone_id, true);
  EXPECT_EQ(wait(read).value(), Bytes{0x01});
  EXPECT_TRUE(sim->bonded(phone_id));
  // Paired once: the write and the subscription ask nothing.
  EXPECT_TRUE(run(phone->write(characteristic(COMMAND), {0x07}, WriteMode::WithResponse)));
  EXPECT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  EXPECT_FALSE(sim->pairing_dialog_shown(phone_id));
}

TEST_F(CoreBluetoothCentralTest, AWriteAndASubscriptionEachPairInTheirOneCall) {
  for (const bool subscription : {false, true}) {
    SCOPED_TRACE(subscription ? "subscribe" : "write");
    start();
    link();
    sim->require_encryption(phone_id, subscription ? REPLY : COMMAND);
    auto call = subscription ? spawn(phone->subscribe(characteristic(REPLY)))
                             : spawn(phone->write(characteristic(COMMAND), {0x05}, WriteMode::WithResponse));
    ASSERT_TRUE(sim->pairing_dialog_shown(phone_id));
    sim->answer_pairing_dialog(phone_id, true);
    EXPECT_TRUE(wait(call));
    if (subscription) {
      EXPECT_TRUE(sim->notifying(phone_id, REPLY));
    } else {
      EXPECT_EQ(sim->last_write(phone_id, COMMAND).first, "05");
    }
  }
}

// Apple does not say whether the phone keeps the link after the user declined: both ways.
TEST_F(CoreBluetoothCentralTest, ADeclinedPairingIsAnsweredPlainlyWhetherThePhoneKeepsTheLinkOrNot) {
  const BleFailure declined{BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}};
  for (const bool drops : {false, true}) {
    SCOPED_TRACE(drops ? "the phone drops the link" : "the phone keeps the link");
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.declined_pairing_drops_link = drops;
    sim->set_quirks(quirks);
    link();
    sim->require_encryption(phone_id, REPLY);
    auto read = spawn(phone->read(characteristic(REPLY)));
    sim->answer_pairing_dialog(phone_id, false);
    auto answered = wait(read);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), declined);
    EXPECT_FALSE(sim->bonded(phone_id));
    if (drops) {
      sim->settle();
      auto next = run(phone->read(characteristic(REPLY)));
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), NOT_CONNECTED);
    } else {
      // The next access asks again.
      auto again = spawn(phone->read(characteristic(REPLY)));
      EXPECT_TRUE(sim->pairing_dialog_shown(phone_id));
      sim->answer_pairing_dialog(phone_id, true);
      EXPECT_EQ(wait(again).value(), Bytes{0x01});
    }
  }
}

// A dialog nobody answers ends with the pairing's own limit, and the link with it; the calls
// under way end whether the framework answers them or not.
TEST_F(CoreBluetoothCentralTest, AnUnansweredPairingDialogEndsWithThePairingsLimit) {
  for (const bool answered_on_loss : {false, true}) {
    SCOPED_TRACE(answered_on_loss ? "calls answered on link loss" : "calls never answered");
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    if (answered_on_loss) quirks.in_flight_on_link_loss = cb::CbError{cb::CbError::Domain::Core, 7, "gone", {}};
    sim->set_quirks(quirks);
    link();
    sim->require_encryption(phone_id, REPLY);
    auto read = spawn(phone->read(characteristic(REPLY)));
    sim->advance(SimulatedCoreBluetooth::PAIRING_LIMIT);
    auto ended = wait(read);
    ASSERT_FALSE(ended);
    EXPECT_NE(map_ble_failure(ended.error()).text.find("ot complete"), std::string::npos)
        << map_ble_failure(ended.error()).text;
    EXPECT_FALSE(sim->connected_here(phone_id));
  }
}

TEST_F(CoreBluetoothCentralTest, APhoneThatRemovedItsPairingIsAnsweredPlainlyWhileLinkedAndAtConnect) {
  const BleFailure forgotten{BleFailureKind::OtherFailure, std::string(PAIRING_FORGOTTEN_TEXT), {}};
  start();
  link();
  sim->require_encryption(phone_id, REPLY);
  auto read = spawn(phone->read(characteristic(REPLY)));
  sim->answer_pairing_dialog(phone_id, true);
  ASSERT_TRUE(wait(read));

  // While linked: the link drops with peerRemovedPairingInformation.
  sim->phone_removes_pairing(phone_id);
  sim->settle();
  auto gone = run(phone->read(characteristic(REPLY)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), NOT_CONNECTED);
  // At connect, every time, until the bond is removed in System Settings.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connected = run(phone->connect());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), forgotten);
  }
  EXPECT_TRUE(sim->bonded(phone_id)) << "the bridge removes no bond";
  sim->remove_pairing_in_settings(phone_id);
  attach();
  auto paired_again = spawn(phone->read(characteristic(REPLY)));
  EXPECT_TRUE(sim->pairing_dialog_shown(phone_id));
  sim->answer_pairing_dialog(phone_id, true);
  EXPECT_EQ(wait(paired_again).value(), Bytes{0x01});
}

TEST_F(CoreBluetoothCentralTest, ABondedPhoneIsLinkedAgainWithoutASecondDialog) {
  start();
  link();
  sim->require_encryption(phone_id, REPLY);
  auto read = spawn(phone->read(characteristic(REPLY)));
  sim->answer_pairing_dialog(phone_id, true);
  ASSERT_TRUE(wait(read));
  ASSERT_TRUE(run(phone->disconnect()));
  sim->settle();
  attach();
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
  EXPECT_FALSE(sim->pairing_dialog_shown(phone_id));
}

}  // namespace
}  // namespace quorvin
