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
      {"unauthorized", ManagerState::Unauthorized, Authorization::Denied, failure(BleFailureKind::PermissionRefused)},
      // The state alone says so where the authorization could not be read.
      {"unauthorized, authorization unknown", ManagerState::Unauthorized, Authorization::NotDetermined,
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

}  // namespace
}  // namespace quorvin::corebluetooth
