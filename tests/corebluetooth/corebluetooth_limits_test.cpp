// The CoreBluetooth central when the framework is less kind than its documentation: a delegate
// method that never comes, a flow-control flag that stays NO, Service Changed in the middle of a
// discovery and two changes of notification state for one characteristic. Every call ends within
// its limit, on the simulation's time, and the next call works.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corebluetooth/central_fixture.h"
#include "corebluetooth/outcome.h"

namespace quorvin {
namespace {

using namespace corebluetooth_central_test;
using testing_support::DelegateMethod;
using testing_support::failure_of;
using testing_support::timed_out;

// A call's answer without its value.
template <class T>
asio::awaitable<BleResult<void>> outcome_of(asio::awaitable<BleResult<T>> call) {
  const auto result = co_await std::move(call);
  if (!result) co_return Unexpected<BleFailure>{result.error()};
  co_return BleResult<void>{};
}

class CoreBluetoothLimitsTest : public CoreBluetoothCentralTest {
 protected:
  // How far a case gets before its call: the phone heard, connected, or connected with its
  // table discovered and its stream open.
  enum class Stage { Scanned, Connected, Linked };
  void reach(Stage stage) {
    start();
    scan();
    if (stage == Stage::Scanned) return;
    ASSERT_TRUE(run(phone->connect()));
    if (stage == Stage::Connected) return;
    ASSERT_TRUE(run(phone->discover_services()));
    auto opened = run(phone->notification_stream());
    ASSERT_TRUE(opened);
    stream.emplace(std::move(opened).value());
  }
};

// openradar 22436839: didDiscoverServices never called. Any delegate method may stay away; the
// call that waits for it fails at its limit exactly, and once the framework answers again, so
// does the same call.
TEST_F(CoreBluetoothLimitsTest, ACallWhoseDelegateMethodNeverComesEndsAtItsLimitAndTheSameCallThenWorks) {
  using Call = std::function<asio::awaitable<BleResult<void>>()>;
  struct Case {
    const char* name;
    Stage stage;
    DelegateMethod withheld;
    std::chrono::nanoseconds limit;
    Call call;
  };
  const auto connect = [this] { return outcome_of(phone->connect()); };
  const auto discover = [this] { return outcome_of(phone->discover_services()); };
  const std::vector<Case> cases{
      {"connect", Stage::Scanned, DelegateMethod::DidConnect, LIMITS.connect_timeout, connect},
      {"discover services", Stage::Connected, DelegateMethod::DidDiscoverServices, LIMITS.call_timeout, discover},
      {"discover characteristics", Stage::Connected, DelegateMethod::DidDiscoverCharacteristics, LIMITS.call_timeout,
       discover},
      {"read", Stage::Linked, DelegateMethod::DidUpdateValue, LIMITS.gatt_call_timeout,
       [this] { return outcome_of(phone->read(characteristic(REPLY))); }},
      {"write", Stage::Linked, DelegateMethod::DidWriteValue, LIMITS.gatt_call_timeout,
       [this] { return outcome_of(phone->write(characteristic(COMMAND), {0x01}, WriteMode::WithResponse)); }},
      {"subscribe", Stage::Linked, DelegateMethod::DidUpdateNotificationState, LIMITS.gatt_call_timeout,
       [this] { return outcome_of(phone->subscribe(characteristic(REPLY))); }},
      {"disconnect", Stage::Linked, DelegateMethod::DidDisconnect, LIMITS.call_timeout,
       [this] { return outcome_of(phone->disconnect()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reach(c.stage);
    sim->withhold(phone_id, c.withheld, true);
    auto call = spawn(c.call());
    sim->advance(c.limit - 1ns);
    EXPECT_TRUE(waiting(call));
    sim->advance(1ns);
    EXPECT_EQ(failure_of(wait(call)), timed_out(c.limit));

    sim->withhold(phone_id, c.withheld, false);
    if (c.withheld == DelegateMethod::DidDisconnect) {
      // The connection counts as gone here: connecting again brings the phone back.
      EXPECT_FALSE(run(phone->is_connected()).value());
      ASSERT_TRUE(run(phone->connect()));
    }
    EXPECT_EQ(failure_of(run(c.call())), std::nullopt);
  }
}

// canSendWriteWithoutResponse's documentation promises the readiness event once the writes are
// flushed; the event's own says it follows a failed write, which the central never makes; and
// the flag has been seen to stay NO for good (tinygo-org/bluetooth#435, JuulLabs/kable#1185,
// chipweinberger/flutter_blue_plus#1331). A waiting write goes out on the event, or on the next
// look at the flag, or fails at its limit unsent; and later writes work.
TEST_F(CoreBluetoothLimitsTest, AWriteWithoutResponseGoesOutWhenTheFlagAllowsEventOrNotAndFailsUnsentIfItNeverDoes) {
  struct Case {
    const char* name;
    bool event;
    bool flushed;
  };
  for (const Case& c :
       {Case{"flushed, event", true, true}, Case{"flushed, no event", false, true}, Case{"stuck", true, false}}) {
    SCOPED_TRACE(c.name);
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.reports_readiness_after_flush = c.event;
    sim->set_quirks(quirks);
    link();
    const CharInfo command = characteristic(COMMAND);
    sim->set_write_without_response_capacity(phone_id, 1);
    sim->hold_writes_without_response(phone_id, true);
    ASSERT_TRUE(run(phone->write(command, {0x01}, WriteMode::WithoutResponse)));
    auto second = spawn(phone->write(command, {0x02}, WriteMode::WithoutResponse));
    if (c.flushed) {
      sim->hold_writes_without_response(phone_id, false);
      if (!c.event) {
        EXPECT_TRUE(waiting(second)) << "nothing tells the central before it looks again";
        sim->advance(LIMITS.flow_control_poll);
      }
      EXPECT_EQ(failure_of(wait(second)), std::nullopt);
      EXPECT_EQ(sim->writes(phone_id, COMMAND), (std::vector<std::string>{"01", "02"}));
      continue;
    }
    sim->advance(LIMITS.flow_control_timeout - 1ns);
    EXPECT_TRUE(waiting(second));
    sim->advance(1ns);
    EXPECT_EQ(failure_of(wait(second)), timed_out(LIMITS.flow_control_timeout));
    EXPECT_EQ(sim->writes(phone_id, COMMAND), std::vector<std::string>{"01"}) << "refused, not sent to be lost";
    EXPECT_EQ(sim->dropped_writes(phone_id), 0);
    sim->hold_writes_without_response(phone_id, false);
    ASSERT_TRUE(run(phone->write(command, {0x03}, WriteMode::WithoutResponse)));
    ASSERT_TRUE(run(phone->write(command, {0x04}, WriteMode::WithResponse)));
    EXPECT_EQ(sim->writes(phone_id, COMMAND), (std::vector<std::string>{"01", "03", "04"}));
  }
}

// Service Changed takes a service whose characteristics are still being discovered. Whether the
// framework still answers that discovery is not said: either way the discovery goes on with the
// service's successor and ends.
TEST_F(CoreBluetoothLimitsTest, ServiceChangedOfAServiceWhoseCharacteristicsAreBeingDiscoveredLetsTheDiscoveryEnd) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the old discovery answered" : "never answered");
    reach(Stage::Connected);
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.answers_discovery_of_invalidated_services = answered;
    sim->set_quirks(quirks);
    sim->hold(phone_id, DelegateMethod::DidDiscoverCharacteristics, true);
    auto discovered = spawn(phone->discover_services());
    ASSERT_TRUE(sim->command_log()->wait_for("discover_characteristics", 2));
    sim->move_service(phone_id, SERVICE);
    sim->hold(phone_id, DelegateMethod::DidDiscoverCharacteristics, false);
    EXPECT_TRUE(wait(discovered));
    EXPECT_EQ(phone->characteristics().size(), 4u);
    EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
  }
}

// Two setNotifyValue(true) for one characteristic may get one answer, which does not say which
// request it answers: a subscribe that comes while the central turns the subscription back on
// after Service Changed waits for that change instead of asking again, whether the framework
// answers each request or both at once.
TEST_F(CoreBluetoothLimitsTest, ASubscribeBehindTheCentralsOwnTurningBackOnIsAnsweredWithItAndAsksNothingMore) {
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "answered once" : "answered each");
    reach(Stage::Linked);
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.answers_notification_changes_once = once;
    sim->set_quirks(quirks);
    ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
    sim->hold_notification_answers(phone_id, true);
    const std::size_t seen = sim->commands().size();
    sim->modify_services(phone_id);
    ASSERT_TRUE(sim->command_log()->wait_for("set_notify " + uuid_text(REPLY), 2));
    auto subscribed = spawn(phone->subscribe(characteristic(REPLY)));
    sim->hold_notification_answers(phone_id, false);
    EXPECT_TRUE(wait(subscribed));
    const auto after = commands_after(seen);
    EXPECT_EQ(std::count(after.begin(), after.end(), "set_notify " + uuid_text(REPLY) + " on"), 1);
    EXPECT_EQ(sim->notify(phone_id, REPLY, {0x21}), "delivered");
    EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x21}}}));
  }
}

// The central's own turning back on may get no answer either: the next subscribe asks again.
TEST_F(CoreBluetoothLimitsTest, TheCentralsOwnTurningBackOnWithoutAnAnswerHoldsUpNoLaterSubscribe) {
  reach(Stage::Linked);
  ASSERT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  sim->withhold(phone_id, DelegateMethod::DidUpdateNotificationState, true);
  sim->modify_services(phone_id);
  sim->settle();
  sim->advance(LIMITS.gatt_call_timeout);
  sim->withhold(phone_id, DelegateMethod::DidUpdateNotificationState, false);
  EXPECT_TRUE(run(phone->subscribe(characteristic(REPLY))));
  EXPECT_EQ(sim->notify(phone_id, REPLY, {0x22}), "delivered");
  EXPECT_EQ(next(), (Pushed{{REPLY, Bytes{0x22}}}));
}

}  // namespace
}  // namespace quorvin
