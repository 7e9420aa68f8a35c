// What the CoreBluetooth central remembers of peripherals and how it starts and ends with them:
// scans that list what is there now, readings that are none, a permission that settles late,
// connection attempts whose end comes late or whose connection comes after all, and the order
// in which it lets the framework go.
#include <gtest/gtest.h>

#include "corebluetooth/central_fixture.h"
#include "corebluetooth/outcome.h"

namespace quorvin {
namespace {

using namespace corebluetooth_central_test;
using testing_support::DelegateMethod;

using testing_support::failure;
using testing_support::failure_of;
using testing_support::timed_out;

const cb::Advertisement QUORVIN_AD{"Quorvin", {SERVICE}, {}};

// A phone that is not bonded to the Mac moves to a new private address every few minutes, and
// the Mac names it anew each time: the identifier heard before stands for nothing there now.
TEST_F(CoreBluetoothCentralTest, TwoScansARotationApartListOnePhone) {
  start();
  sim->start_advertising(phone_id, QUORVIN_AD, -50);
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  EXPECT_EQ(listed(), std::vector<std::string>{uuid_text(phone_id)});
  ASSERT_TRUE(run(adapter->stop_discovery()));
  const cb::PeripheralId rotated = sim->rotate_address(phone_id);
  sim->advance(15min);
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  EXPECT_EQ(listed(), std::vector<std::string>{uuid_text(rotated)});
  ASSERT_TRUE(run(adapter->stop_discovery()));
  // Nothing of the old one is kept: the framework may clean its object up.
  const auto commands = sim->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "forget " + uuid_text(phone_id)), 1);
  EXPECT_EQ(sim->held_peripherals(), 1);
}

// As long as bluetoothd keeps a temporary device: 30 s after its last advertisement.
TEST_F(CoreBluetoothCentralTest, APhoneSilentForLongerThanTheLimitIsNotListed) {
  start();
  scan();
  sim->advance(LIMITS.forget_after);
  EXPECT_EQ(listed(), std::vector<std::string>{uuid_text(phone_id)});
  sim->advance(1ns);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(run(phone->properties()).value(), std::nullopt) << "forgotten";
  EXPECT_EQ(sim->held_peripherals(), 0);
  // Heard again, it is listed again, and can be connected through the handle kept from before.
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  ASSERT_EQ(sim->advertise(phone_id, QUORVIN_AD, -52), "heard");
  EXPECT_EQ(listed(), std::vector<std::string>{uuid_text(phone_id)});
  attach();
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
}

// A connected phone need not advertise: it is there all the same, as on BlueZ, until the
// connection ends.
TEST_F(CoreBluetoothCentralTest, APhoneThisProcessIsConnectedOrConnectingToStaysListedThoughSilent) {
  start();
  link();
  sim->advance(LIMITS.forget_after + 1s);
  EXPECT_EQ(listed(), std::vector<std::string>{uuid_text(phone_id)});
  ASSERT_TRUE(run(phone->disconnect()));
  EXPECT_EQ(listed(), std::vector<std::string>{});

  start();
  scan();
  sim->set_in_range(phone_id, false);
  sim->advance(LIMITS.forget_after / 2);
  auto connecting = spawn(phone->connect());
  sim->advance(LIMITS.forget_after / 2 + 1ns);
  EXPECT_EQ(listed(), std::vector<std::string>{uuid_text(phone_id)});
  sim->advance(LIMITS.connect_timeout - LIMITS.forget_after / 2 - 1ns);
  EXPECT_EQ(failure_of(wait(connecting)), timed_out(LIMITS.connect_timeout));
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

// The end of a cancelled attempt may come after the central let go of the peripheral: it is
// looked up, and finds nothing to end or to bring back.
TEST_F(CoreBluetoothCentralTest, ALateEndEventOfAForgottenPeripheralBringsNothingBack) {
  start();
  scan();
  sim->set_in_range(phone_id, false);
  sim->hold(phone_id, DelegateMethod::DidDisconnect, true);
  auto connecting = spawn(phone->connect());
  sim->advance(LIMITS.connect_timeout);
  EXPECT_EQ(failure_of(wait(connecting)), timed_out(LIMITS.connect_timeout));
  sim->advance(LIMITS.forget_after - LIMITS.connect_timeout + 1ns);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  sim->hold(phone_id, DelegateMethod::DidDisconnect, false);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  const auto commands = sim->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "forget " + uuid_text(phone_id)), 1)
      << "the late event made a record that had to be forgotten again";
}

// centralManager(_:didDiscover:advertisementData:rssi:): 127 "is reserved and indicates the RSSI
// was not available".
TEST_F(CoreBluetoothCentralTest, AnRssiOf127IsNoReading) {
  start();
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  struct Step {
    int reported;
    std::optional<std::int16_t> kept;
  };
  for (const Step& step : {Step{127, std::nullopt}, Step{-61, -61}, Step{127, -61}, Step{-127, -127}}) {
    SCOPED_TRACE(step.reported);
    ASSERT_EQ(sim->advertise(phone_id, QUORVIN_AD, step.reported), "heard");
    auto known = run(adapter->known_peripherals());
    ASSERT_TRUE(known && known->size() == 1);
    auto properties = run(known->front()->properties());
    ASSERT_TRUE(properties && properties->has_value());
    EXPECT_EQ((*properties)->rssi, step.kept);
  }
}

// macOS reports unauthorized while its permission prompt is on screen (gnachman/iTerm2#457) and,
// with the grant standing, while a cold start settles (ryanbr/noop#407): calls wait as for an
// unknown state, and one still unauthorized at the ready limit is refused, since the grant may
// need to be given again (ryanbr/noop#440).
TEST_F(CoreBluetoothCentralTest, UnauthorizedWithAGrantThatIsNotRefusedIsWaitedOutAndRefusedAtTheReadyLimit) {
  for (const cb::Authorization grant : {cb::Authorization::NotDetermined, cb::Authorization::AllowedAlways}) {
    SCOPED_TRACE(static_cast<int>(grant));
    for (const bool settles : {true, false}) {
      SCOPED_TRACE(settles ? "settles" : "never settles");
      create(cb::ManagerState::Unauthorized, grant);
      auto listing = spawn(central->adapters());
      sim->advance(LIMITS.state_settle_timeout);
      auto adapters = wait(listing);
      ASSERT_TRUE(adapters && adapters->size() == 1);
      adapter = adapters->front();
      auto scanning = spawn(adapter->start_discovery({SERVICE}));
      EXPECT_TRUE(waiting(scanning));
      if (settles) {
        sim->set_state(cb::ManagerState::PoweredOn);
        EXPECT_EQ(failure_of(wait(scanning)), std::nullopt);
        continue;
      }
      sim->advance(LIMITS.ready_timeout - 1ns);
      EXPECT_TRUE(waiting(scanning));
      sim->advance(1ns);
      EXPECT_EQ(failure_of(wait(scanning)), failure(BleFailureKind::PermissionRefused));
      EXPECT_EQ(sim->commands(), std::vector<std::string>{}) << "nothing asked of a manager that is not allowed";
    }
  }
}

// The cold start of ryanbr/noop#407: unauthorized with the grant standing, then powered off, then
// powered on. The listing, taken once for the whole session, does not take the passing switch-off
// for no Bluetooth.
TEST_F(CoreBluetoothCentralTest, ASwitchOffWhileAColdStartSettlesStillListsTheAdapter) {
  create(cb::ManagerState::Unauthorized, cb::Authorization::AllowedAlways);
  auto listing = spawn(central->adapters());
  EXPECT_TRUE(waiting(listing));
  sim->set_state(cb::ManagerState::PoweredOff);
  auto adapters = wait(listing);
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 1u);
  adapter = adapters->front();
  sim->set_state(cb::ManagerState::PoweredOn);
  scan();
  attach();
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
}

// The end of a cancelled attempt, if macOS reports one at all (steamclock/bluejay#76 saw
// centralManager(_:didDisconnectPeripheral:error:) with no error), may come after the next
// attempt began, or after it connected: it ends neither.
TEST_F(CoreBluetoothCentralTest, ALateEndOfACancelledAttemptEndsNeitherTheNextAttemptNorItsConnection) {
  struct Case {
    const char* name;
    bool reported;
    bool during_next_attempt;
  };
  for (const Case& c :
       {Case{"reported during the next attempt", true, true},
        Case{"reported once the next attempt connected", true, false}, Case{"not reported", false, false}}) {
    SCOPED_TRACE(c.name);
    start();
    SimulatedCoreBluetooth::Quirks quirks;
    quirks.reports_cancelled_attempts = c.reported;
    sim->set_quirks(quirks);
    scan();
    sim->set_in_range(phone_id, false);
    sim->hold(phone_id, DelegateMethod::DidDisconnect, true);
    auto given_up = spawn(phone->connect());
    sim->advance(LIMITS.connect_timeout);
    EXPECT_EQ(failure_of(wait(given_up)), timed_out(LIMITS.connect_timeout));
    if (c.during_next_attempt) {
      auto next_attempt = spawn(phone->connect());
      sim->hold(phone_id, DelegateMethod::DidDisconnect, false);
      EXPECT_TRUE(waiting(next_attempt));
      sim->set_in_range(phone_id, true);
      EXPECT_EQ(failure_of(wait(next_attempt)), std::nullopt);
    } else {
      sim->set_in_range(phone_id, true);
      ASSERT_TRUE(run(phone->connect()));
      sim->hold(phone_id, DelegateMethod::DidDisconnect, false);
    }
    sim->settle();
    EXPECT_TRUE(sim->connected_here(phone_id));
    EXPECT_TRUE(run(phone->is_connected()).value());
    ASSERT_TRUE(run(phone->discover_services()));
    EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
    // The end of the central's own disconnect is that disconnect's, whatever was owed before.
    EXPECT_TRUE(run(phone->disconnect()));
    EXPECT_FALSE(sim->connected_here(phone_id));
  }
}

// A connection the framework reports after the central gave its attempt up (the cancel crossed
// it) is cancelled in turn, or the Mac would keep the phone linked behind the extension's back.
TEST_F(CoreBluetoothCentralTest, AConnectionThatComesAfterItsAttemptWasGivenUpOnIsCancelled) {
  start();
  scan();
  sim->set_in_range(phone_id, false);
  sim->let_connection_outrun_next_cancel(phone_id);
  auto given_up = spawn(phone->connect());
  sim->advance(LIMITS.connect_timeout);
  EXPECT_EQ(failure_of(wait(given_up)), timed_out(LIMITS.connect_timeout));
  sim->set_in_range(phone_id, true);
  sim->settle();
  EXPECT_FALSE(sim->connected_here(phone_id));
  const auto commands = sim->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "cancel " + uuid_text(phone_id)), 2);
  // The end of that connection ends nothing the next attempt brings up.
  attach();
  EXPECT_EQ(run(phone->read(characteristic(REPLY))).value(), Bytes{0x01});
}

// The order Chromium's adapter keeps, and the one the framework expects: the scan stops and this
// process's links are cancelled while the manager is still there, not left to the clean-up of
// the peripherals ("Forcing disconnection of unused peripheral").
TEST_F(CoreBluetoothCentralTest, GoingAwayStopsTheScanAndCancelsTheLinksBeforeTheManagerIsLetGo) {
  start();
  link();
  ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
  const auto log = sim->command_log();
  const std::size_t seen = log->all().size();
  stream.reset();
  phone.reset();
  adapter.reset();
  central.reset();
  sim = nullptr;
  const auto all = log->all();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
            (std::vector<std::string>{"stop_scan", "cancel " + uuid_text(phone_id), "release manager"}));

  // Nothing to stop or cancel: nothing is asked.
  start();
  scan();
  const auto idle = sim->command_log();
  const std::size_t idle_seen = idle->all().size();
  phone.reset();
  adapter.reset();
  central.reset();
  sim = nullptr;
  const auto idle_all = idle->all();
  EXPECT_EQ(std::vector<std::string>(idle_all.begin() + static_cast<std::ptrdiff_t>(idle_seen), idle_all.end()),
            std::vector<std::string>{"release manager"});
}

}  // namespace
}  // namespace quorvin
