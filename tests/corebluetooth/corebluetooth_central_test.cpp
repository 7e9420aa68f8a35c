// What only the CoreBluetooth central shows, against the simulated CoreBluetooth: the manager's
// state and permission, the read and notification sharing one delegate method, the flow control
// of writes without response, and CoreBluetooth's connection attempts that never give up. The
// contract suite holds what it shares with the other centrals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "central/corebluetooth/corebluetooth_central.h"
#include "corebluetooth/simulated_corebluetooth.h"
#include "realble/ble_runtime.h"
#include "support/abandoned_result.h"
#include "support/ble_failure_print.h"

namespace quorvin {
namespace {

using testing_support::abandoned;
using testing_support::SimulatedCoreBluetooth;
namespace cb = corebluetooth;
using Bytes = std::vector<std::uint8_t>;

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const Uuid128 COMMAND = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c1").value();
const Uuid128 REPLY = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value();
const Uuid128 EVENT = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c3").value();
const BleFailure NOT_CONNECTED{BleFailureKind::PeripheralNotConnected, {}, {}};

class CoreBluetoothCentralTest : public ::testing::Test {
 protected:
  // A central over a manager in `state`, with one phone: the Quorvin service with COMMAND (write,
  // write without response), REPLY (read, notify, value 01) and EVENT (read, indicate, value 02).
  void start(cb::ManagerState state = cb::ManagerState::PoweredOn,
             cb::Authorization authorization = cb::Authorization::AllowedAlways,
             CoreBluetoothCentralOptions options = {}) {
    auto owned = std::make_unique<SimulatedCoreBluetooth>(state, authorization);
    sim = owned.get();
    phone_id = sim->add_phone({"Pixel",
                               {{SERVICE,
                                 {{COMMAND, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE, {}},
                                  {REPLY, char_property::READ | char_property::NOTIFY, {0x01}},
                                  {EVENT, char_property::READ | char_property::INDICATE, {0x02}}}}}});
    central = make_corebluetooth_central(std::move(owned), options);
    auto adapters = run(central->adapters());
    ASSERT_TRUE(adapters);
    if (!adapters->empty()) adapter = adapters->front();
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return runtime.run_to_completion(std::move(operation), abandoned<T>());
  }

  // Starts `operation` on the runtime and returns once the central has handed it to the queue
  // and the queue has dealt with it, leaving the test free to move the world meanwhile.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> operation) {
    const std::uint64_t posted = sim->posts();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        runtime.executor(),
        [operation = std::move(operation), promise]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await std::move(operation));
        },
        asio::detached);
    EXPECT_TRUE(sim->wait_for_posts(posted + 1)) << "the call never reached the queue";
    sim->settle();
    return future;
  }

  template <class T>
  T wait(std::future<T>& pending) {
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call never completed";
      return abandoned<T>();
    }
    return pending.get();
  }

  // Scanned, connected, discovered, stream open.
  void link() {
    ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
    ASSERT_EQ(sim->advertise(phone_id, {"Quorvin", {SERVICE}, {}}, -50), "heard");
    auto known = run(adapter->known_peripherals());
    ASSERT_TRUE(known);
    ASSERT_EQ(known->size(), 1u);
    ASSERT_TRUE(run(adapter->stop_discovery()));
    phone = known->front();
    ASSERT_TRUE(run(phone->connect()));
    ASSERT_TRUE(run(phone->discover_services()));
    auto opened = run(phone->notification_stream());
    ASSERT_TRUE(opened);
    stream.emplace(std::move(opened).value());
  }

  CharInfo characteristic(const Uuid128& uuid) {
    for (const CharInfo& info : phone->characteristics()) {
      if (info.uuid == uuid) return info;
    }
    ADD_FAILURE() << "no characteristic " << uuid_text(uuid);
    return {};
  }

  std::optional<std::pair<Uuid128, Bytes>> next() {
    auto item = run(stream->next());
    if (!item) return std::nullopt;
    return std::pair{item->uuid, item->value};
  }

  // Destroyed in reverse: the central stops its queue before the runtime it posts to goes.
  BleRuntime runtime;
  std::unique_ptr<Central> central;
  SimulatedCoreBluetooth* sim = nullptr;
  cb::PeripheralId phone_id;
  AdapterHandle adapter;
  PeripheralHandle phone;
  std::optional<NotificationStream> stream;
};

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
    adapter.reset();
    central.reset();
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
  CoreBluetoothCentralOptions options;
  options.state_settle_timeout = std::chrono::milliseconds(1);
  start(cb::ManagerState::Unknown, cb::Authorization::NotDetermined, options);
  ASSERT_NE(adapter, nullptr) << "the user may be answering the permission prompt";
  auto scanned = spawn(adapter->start_discovery({SERVICE}));
  EXPECT_TRUE(sim->commands().empty()) << "a command now would be ignored";
  sim->set_state(cb::ManagerState::PoweredOn);
  EXPECT_TRUE(wait(scanned));
  EXPECT_EQ(sim->commands(), std::vector<std::string>{"scan " + uuid_text(SERVICE) + " duplicates"});

  // And one that never learns it gives up.
  adapter.reset();
  central.reset();
  options.ready_timeout = std::chrono::milliseconds(1);
  start(cb::ManagerState::Unknown, cb::Authorization::NotDetermined, options);
  auto timed_out = run(adapter->start_discovery({SERVICE}));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), (BleFailure{BleFailureKind::TimedOut, {}, std::chrono::milliseconds(1)}));
}

TEST_F(CoreBluetoothCentralTest, AnUpdateOfAnotherCharacteristicNeverAnswersARead) {
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(EVENT))));
  sim->notify_during_next_read(phone_id, REPLY, {0x77}, EVENT);
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
  EXPECT_EQ(next(), (std::optional<std::pair<Uuid128, Bytes>>{{EVENT, Bytes{0x77}}}));
}

// CoreBluetooth cannot tell the two apart: the update that comes first answers the read.
TEST_F(CoreBluetoothCentralTest, ANotificationThatOvertakesAReadsAnswerIsTakenForItAndTheAnswerIsPushed) {
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  sim->notify_during_next_read(phone_id, REPLY, {0x77});
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x77});
  EXPECT_EQ(next(), (std::optional<std::pair<Uuid128, Bytes>>{{REPLY, Bytes{0x01}}}));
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

TEST_F(CoreBluetoothCentralTest, AConnectionAttemptThatNeverCompletesIsGivenUp) {
  CoreBluetoothCentralOptions options;
  options.connect_timeout = std::chrono::milliseconds(1);
  start(cb::ManagerState::PoweredOn, cb::Authorization::AllowedAlways, options);
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  sim->advertise(phone_id, {"Quorvin", {SERVICE}, {}}, -50);
  auto known = run(adapter->known_peripherals());
  ASSERT_TRUE(known && known->size() == 1);
  sim->set_in_range(phone_id, false);
  auto connected = run(known->front()->connect());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (BleFailure{BleFailureKind::TimedOut, {}, std::chrono::milliseconds(1)}));
  sim->set_in_range(phone_id, true);
  sim->settle();
  EXPECT_FALSE(sim->connected_here(phone_id)) << "the attempt was cancelled";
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
  EXPECT_EQ(subscribed.error(), (BleFailure{BleFailureKind::RuntimeFailure, "Encryption is insufficient.", {}}));
  EXPECT_FALSE(sim->notifying(phone_id, EVENT));
  // Nothing to turn on where the characteristic neither notifies nor indicates.
  auto quiet = run(phone->subscribe(characteristic(COMMAND)));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), (BleFailure{BleFailureKind::Unsupported, "The request is not supported.", {}}));
  auto written = run(phone->write(characteristic(REPLY), {0x09}, WriteMode::WithResponse));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (BleFailure{BleFailureKind::Unsupported, "Writing is not permitted.", {}}));
}

TEST_F(CoreBluetoothCentralTest, SwitchingBluetoothOffEndsTheLinkAndLaterCallsSaySo) {
  start();
  link();
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  sim->set_state(cb::ManagerState::PoweredOff);
  EXPECT_EQ(next(), std::nullopt);
  auto read = run(phone->read(characteristic(REPLY)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), NOT_CONNECTED);
  auto scanned = run(adapter->start_discovery({SERVICE}));
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), (BleFailure{BleFailureKind::RuntimeFailure, "Bluetooth is switched off", {}}));

  sim->set_state(cb::ManagerState::PoweredOn);
  ASSERT_TRUE(run(phone->connect()));
  ASSERT_TRUE(run(phone->discover_services()));
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
}

TEST_F(CoreBluetoothCentralTest, ACallInFlightOnACharacteristicServiceChangedTookFailsAndLaterOnesFindItsSuccessor) {
  start();
  link();
  const CharInfo reply = characteristic(REPLY);
  ASSERT_TRUE(run(phone->subscribe(reply)));
  // The phone's app restarts between the read's request and its answer, which comes after all.
  sim->hold_read_answers(phone_id, true);
  auto in_flight = spawn(phone->read(reply));
  sim->modify_services(phone_id);
  sim->hold_read_answers(phone_id, false);
  auto answered = wait(in_flight);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), (BleFailure{BleFailureKind::CharacteristicMissing, {}, {}}));
  EXPECT_EQ(run(phone->read(reply)).value(), Bytes{0x01});
  EXPECT_TRUE(sim->notifying(phone_id, REPLY)) << "the subscription came back on the new object";
}

}  // namespace
}  // namespace quorvin
