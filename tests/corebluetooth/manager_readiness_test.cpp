// Whether the manager takes commands, and how long calls wait until it does.
#include "central/corebluetooth/manager_readiness.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "corebluetooth/manual_timer.h"
#include "corebluetooth/outcome.h"
#include "support/ble_failure_print.h"

namespace quorvin::corebluetooth {
namespace {

using namespace std::chrono_literals;
using testing_support::Answers;
using testing_support::failure;
using testing_support::failure_of;
using testing_support::ManualTimer;
using testing_support::NO_ANSWER;
using testing_support::ONE_SUCCESS;
using testing_support::Taken;
using testing_support::timed_out;

constexpr auto SETTLE = 5s;
constexpr auto READY = 60s;

class ManagerReadinessTest : public ::testing::Test {
 protected:
  ManualTimer clock;
  ManagerReadiness readiness{clock.timer(), SETTLE, READY};
};

TEST_F(ManagerReadinessTest, ASettledStateAnswersAtOnceWithWhatItMeans) {
  struct Case {
    const char* name;
    ManagerState state;
    Authorization authorization;
    std::optional<BleFailure> answer;
  };
  const std::vector<Case> cases{
      {"powered on", ManagerState::PoweredOn, Authorization::AllowedAlways, std::nullopt},
      {"switched off", ManagerState::PoweredOff, Authorization::AllowedAlways,
       failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off")},
      {"unsupported", ManagerState::Unsupported, Authorization::AllowedAlways,
       failure(BleFailureKind::Unsupported, "this Mac has no Bluetooth LE")},
      {"unauthorized, denied", ManagerState::Unauthorized, Authorization::Denied,
       failure(BleFailureKind::PermissionRefused)},
      {"unauthorized, restricted", ManagerState::Unauthorized, Authorization::Restricted,
       failure(BleFailureKind::PermissionRefused)},
      // A refused authorization is final, whatever the state still says.
      {"unknown but denied", ManagerState::Unknown, Authorization::Denied, failure(BleFailureKind::PermissionRefused)},
      {"resetting but restricted", ManagerState::Resetting, Authorization::Restricted,
       failure(BleFailureKind::PermissionRefused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readiness.update(c.state, c.authorization);
    Answers<void> answers;
    readiness.when_ready(answers.reply());
    EXPECT_EQ(answers.taken(), Taken{c.answer});
    EXPECT_EQ(failure_of(readiness.interruption()), c.answer);
  }
  EXPECT_EQ(clock.waiting(), 0u) << "nothing waited";
}

TEST_F(ManagerReadinessTest, CallsWaitForAStateThatIsNotKnownOrResettingUntilTheChangeIsSeen) {
  for (const ManagerState waiting : {ManagerState::Unknown, ManagerState::Resetting}) {
    SCOPED_TRACE(static_cast<int>(waiting));
    readiness.update(waiting, Authorization::NotDetermined);
    Answers<void> answers;
    EXPECT_EQ(failure_of(readiness.interruption()), failure(BleFailureKind::PeripheralNotConnected));
    readiness.when_ready(answers.reply());
    std::vector<ManagerState> settled;
    readiness.when_settled([&](ManagerState state) { settled.push_back(state); });
    readiness.update(ManagerState::PoweredOn, Authorization::AllowedAlways);
    EXPECT_EQ(answers.taken(), NO_ANSWER) << "answered only once the rest of the central saw the change";
    readiness.answer_waiters();
    EXPECT_EQ(answers.taken(), ONE_SUCCESS);
    EXPECT_EQ(settled, std::vector{ManagerState::PoweredOn});
    // Their limits, still running, answer nobody twice.
    clock.advance(READY);
    EXPECT_EQ(answers.taken(), NO_ANSWER);
    EXPECT_EQ(settled.size(), 1u);
  }
}

TEST_F(ManagerReadinessTest, AStateThatNeverComesEndsTheWaitsAtTheirLimitsExactly) {
  Answers<void> answers;
  readiness.when_ready(answers.reply());
  std::vector<ManagerState> settled;
  readiness.when_settled([&](ManagerState state) { settled.push_back(state); });
  clock.advance(SETTLE - 1ns);
  EXPECT_TRUE(settled.empty());
  clock.advance(1ns);
  EXPECT_EQ(settled, std::vector{ManagerState::Unknown}) << "the adapter is listed after the settle limit";
  clock.advance(READY - SETTLE - 1ns);
  EXPECT_EQ(answers.taken(), NO_ANSWER);
  clock.advance(1ns);
  EXPECT_EQ(answers.taken(), Taken{timed_out(READY)});
}

// Unauthorized is final only when the grant is refused: macOS reports it while its prompt is on
// screen, and while a cold start settles with the grant standing. Calls wait as for an unknown
// state; one still unauthorized at the limit is refused, the grant perhaps wedged.
TEST_F(ManagerReadinessTest, UnauthorizedWithAGrantNotRefusedIsWaitedOutAndRefusedOnlyAtTheLimit) {
  for (const Authorization grant : {Authorization::NotDetermined, Authorization::AllowedAlways}) {
    SCOPED_TRACE(static_cast<int>(grant));
    ManagerReadiness settling{clock.timer(), SETTLE, READY};
    settling.update(ManagerState::Unauthorized, grant);
    Answers<void> answered, refused;
    settling.when_ready(answered.reply());
    EXPECT_EQ(failure_of(settling.interruption()), failure(BleFailureKind::PeripheralNotConnected));
    settling.update(ManagerState::PoweredOn, Authorization::AllowedAlways);
    settling.answer_waiters();
    EXPECT_EQ(answered.taken(), ONE_SUCCESS);

    settling.update(ManagerState::Unauthorized, grant);
    settling.when_ready(refused.reply());
    clock.advance(READY - 1ns);
    EXPECT_EQ(refused.taken(), NO_ANSWER);
    clock.advance(1ns);
    EXPECT_EQ(refused.taken(), Taken{failure(BleFailureKind::PermissionRefused)});
    clock.advance(READY);
  }
}

// A listing decides for the whole session: a switch-off that is part of a cold start's settling
// (unauthorized with the grant standing, then powered off, then powered on) lists the adapter.
TEST_F(ManagerReadinessTest, OnlyASwitchOffThatIsNotPartOfTheSettlingMeansNoAdapter) {
  struct Case {
    const char* name;
    std::vector<std::pair<ManagerState, Authorization>> states;
    bool listed;
  };
  const auto allowed = Authorization::AllowedAlways;
  const std::vector<Case> cases{
      {"powered on", {{ManagerState::PoweredOn, allowed}}, true},
      {"switched off", {{ManagerState::Unknown, allowed}, {ManagerState::PoweredOff, allowed}}, false},
      {"unsupported", {{ManagerState::Unsupported, allowed}}, false},
      {"unauthorized, denied", {{ManagerState::Unauthorized, Authorization::Denied}}, true},
      {"cold start", {{ManagerState::Unauthorized, allowed}, {ManagerState::PoweredOff, allowed}}, true},
      {"prompt answered, switched off",
       {{ManagerState::Unauthorized, Authorization::NotDetermined}, {ManagerState::PoweredOff, allowed}},
       true},
      {"denied, then switched off",
       {{ManagerState::Unauthorized, Authorization::Denied}, {ManagerState::PoweredOff, Authorization::Denied}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerReadiness listing{clock.timer(), SETTLE, READY};
    for (const auto& [state, authorization] : c.states) listing.update(state, authorization);
    EXPECT_EQ(listing.lists_adapter(), c.listed);
  }
}

}  // namespace
}  // namespace quorvin::corebluetooth
