// This central's connection attempts: one per peripheral, their limit and their cancel.
#include "central/corebluetooth/connection_attempts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corebluetooth/manual_timer.h"
#include "corebluetooth/outcome.h"
#include "support/ble_failure_print.h"

namespace quorvin::corebluetooth {
namespace {

using namespace std::chrono_literals;
using testing_support::Answers;
using testing_support::failure;
using testing_support::ManualTimer;
using testing_support::NO_ANSWER;
using testing_support::ONE_SUCCESS;
using testing_support::Taken;
using testing_support::timed_out;

constexpr auto LIMIT = 30s;
const PeripheralId PHONE = parse_uuid("514d0000-0000-4000-8000-000000000001").value();
const PeripheralId STRANGER = parse_uuid("514d0000-0000-4000-8000-000000000002").value();

// Time moves only through clock.advance() and the two commands are merely written down, so a test
// plays CoreBluetooth's part itself by calling accept(), finish() or finish_all().
class ConnectionAttemptsTest : public ::testing::Test {
 protected:
  // The commands given to CoreBluetooth, as "connect" or "cancel" and the peripheral's number.
  std::vector<std::string> commands;
  // For a peripheral outside this set the connect command returns false, which start() answers
  // with DeviceUnknown.
  std::set<PeripheralId> known{PHONE};
  // Declared before attempts, as are commands and known: members are built in this order, and the
  // initialiser of attempts calls clock.timer() and captures this for lambdas that use the other
  // two.
  ManualTimer clock;
  ConnectionAttempts attempts{
      {[this](const PeripheralId& peripheral) {
         // Written down before the answer, so a refused connect leaves an entry too.
         commands.push_back("connect " + name(peripheral));
         return known.contains(peripheral);
       },
       [this](const PeripheralId& peripheral) { commands.push_back("cancel " + name(peripheral)); }, clock.timer()},
      LIMIT};

  static std::string name(const PeripheralId& peripheral) { return peripheral == PHONE ? "phone" : "stranger"; }
  // Empties the record, so each check sees the commands since the last call; a bare given() drops
  // those a test does not care about.
  std::vector<std::string> given() { return std::exchange(commands, {}); }
};

TEST_F(ConnectionAttemptsTest, CallersWhileAnAttemptIsUnderWayJoinIt) {
  Answers<void> first, second;
  attempts.start(PHONE, first.reply());
  attempts.start(PHONE, second.reply());
  EXPECT_EQ(given(), std::vector<std::string>{"connect phone"});
  EXPECT_TRUE(attempts.pending(PHONE));
  // While an attempt is pending, accept() returns true and gives no cancel; the one result handed
  // to finish() then reaches both callers.
  EXPECT_TRUE(attempts.accept(PHONE));
  attempts.finish(PHONE, BleResult<void>{});
  EXPECT_EQ(first.taken(), ONE_SUCCESS);
  EXPECT_EQ(second.taken(), ONE_SUCCESS);
  EXPECT_FALSE(attempts.pending(PHONE));
  EXPECT_EQ(given(), std::vector<std::string>{}) << "a wanted connection is kept";
  clock.advance(LIMIT);
  EXPECT_EQ(given(), std::vector<std::string>{}) << "the limit of a finished attempt cancels nothing";
}

TEST_F(ConnectionAttemptsTest, APeripheralThePortDoesNotKnowIsRefusedAtOnce) {
  Answers<void> answers;
  attempts.start(STRANGER, answers.reply());
  EXPECT_EQ(answers.taken(), Taken{failure(BleFailureKind::DeviceUnknown)});
  EXPECT_FALSE(attempts.pending(STRANGER));
  // A refused attempt leaves no timer behind to fire at the limit for an attempt that does not
  // exist.
  EXPECT_EQ(clock.waiting(), 0u);
}

// CoreBluetooth never gives up an attempt: at the limit, this central does, and tells it to stop
// trying, or the phone would be connected later behind the caller's back.
TEST_F(ConnectionAttemptsTest, AnAttemptIsCancelledAtItsLimitExactly) {
  Answers<void> answers;
  attempts.start(PHONE, answers.reply());
  given();
  // One nanosecond short of 30 s nothing is answered; the last one brings both the cancel and the
  // timeout.
  clock.advance(LIMIT - 1ns);
  EXPECT_EQ(answers.taken(), NO_ANSWER);
  clock.advance(1ns);
  EXPECT_EQ(given(), std::vector<std::string>{"cancel phone"});
  EXPECT_EQ(answers.taken(), Taken{timed_out(LIMIT)});
  EXPECT_FALSE(attempts.pending(PHONE));
}

// With a limit of 30 s, the earlier attempt starts at 0 s and is cancelled at 15 s, when the later
// one starts. At 30 s the earlier limit would fall due and must not touch the later attempt, whose
// own limit comes at 45 s.
TEST_F(ConnectionAttemptsTest, TheLimitOfAnEarlierAttemptLeavesALaterOneAlone) {
  Answers<void> earlier, later;
  attempts.start(PHONE, earlier.reply());
  clock.advance(LIMIT / 2);
  attempts.cancel(PHONE, ble_failure(BleFailureKind::PeripheralNotConnected));
  attempts.start(PHONE, later.reply());
  given();
  clock.advance(LIMIT / 2);
  EXPECT_EQ(later.taken(), NO_ANSWER);
  EXPECT_EQ(given(), std::vector<std::string>{});
  clock.advance(LIMIT / 2);
  EXPECT_EQ(later.taken(), Taken{timed_out(LIMIT)});
  // The single answer is the failure given to cancel(): the earlier limit did not add a timeout to
  // it.
  EXPECT_EQ(earlier.taken(), Taken{failure(BleFailureKind::PeripheralNotConnected)});
}

// A connection reported when nobody waits for it (the limit passed, or disconnect() came
// first) is not wanted: it is cancelled.
TEST_F(ConnectionAttemptsTest, AConnectionNobodyWaitsForIsCancelled) {
  // With no attempt pending, accept() gives the cancel command itself and returns false.
  EXPECT_FALSE(attempts.accept(PHONE));
  EXPECT_EQ(given(), std::vector<std::string>{"cancel phone"});
}

TEST_F(ConnectionAttemptsTest, GivingUpCancelsOnlyAnAttemptUnderWay) {
  attempts.cancel(PHONE, ble_failure(BleFailureKind::PeripheralNotConnected));
  EXPECT_EQ(given(), std::vector<std::string>{}) << "nothing to cancel";
  Answers<void> answers;
  attempts.start(PHONE, answers.reply());
  given();
  attempts.cancel(PHONE, ble_failure(BleFailureKind::PeripheralNotConnected));
  EXPECT_EQ(given(), std::vector<std::string>{"cancel phone"});
  EXPECT_EQ(answers.taken(), Taken{failure(BleFailureKind::PeripheralNotConnected)});
}

// CoreBluetooth ended the attempt itself (it failed, or Bluetooth went away): nothing to cancel.
TEST_F(ConnectionAttemptsTest, AnAttemptCoreBluetoothEndedIsAnsweredWithoutACommand) {
  // Without this the second start() would be refused at once, and finish_all() would have no
  // attempt left to end.
  known.insert(STRANGER);
  Answers<void> phone, stranger;
  attempts.start(PHONE, phone.reply());
  attempts.start(STRANGER, stranger.reply());
  given();
  attempts.finish(PHONE, ble_failure(BleFailureKind::RuntimeFailure, "Connection failed."));
  EXPECT_EQ(phone.taken(), Taken{failure(BleFailureKind::RuntimeFailure, "Connection failed.")});
  attempts.finish_all(ble_failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off"));
  EXPECT_EQ(stranger.taken(), Taken{failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off")});
  // The check above already emptied this record, so an answer here would mean that finish_all()
  // answered a finished attempt a second time.
  EXPECT_EQ(phone.taken(), NO_ANSWER);
  EXPECT_EQ(given(), std::vector<std::string>{});
  EXPECT_FALSE(attempts.pending(STRANGER));
}

// CoreBluetooth may tell of the end of what this central cancelled only later, and with no
// error, which nothing else ends with: each cancel lets one such event pass, and no more.
TEST_F(ConnectionAttemptsTest, EachCancelLetsOneLateEndEventPass) {
  EXPECT_FALSE(attempts.absorb_cancelled_end(PHONE)) << "nothing was cancelled";
  Answers<void> given_up, next;
  attempts.start(PHONE, given_up.reply());
  clock.advance(LIMIT);
  EXPECT_FALSE(attempts.accept(PHONE));  // a connection after the limit: cancelled too
  attempts.start(PHONE, next.reply());
  EXPECT_TRUE(attempts.absorb_cancelled_end(PHONE));
  EXPECT_TRUE(attempts.absorb_cancelled_end(PHONE));
  EXPECT_FALSE(attempts.absorb_cancelled_end(PHONE)) << "a third end is the next attempt's";
  EXPECT_EQ(next.taken(), NO_ANSWER);
  EXPECT_FALSE(attempts.absorb_cancelled_end(STRANGER));

  // Ends owed no longer matter once the central waits for an end of its own, or Bluetooth went.
  attempts.cancel(PHONE, ble_failure(BleFailureKind::PeripheralNotConnected));
  attempts.forget_cancelled(PHONE);
  EXPECT_FALSE(attempts.absorb_cancelled_end(PHONE));
  attempts.start(PHONE, next.reply());
  attempts.cancel(PHONE, ble_failure(BleFailureKind::PeripheralNotConnected));
  attempts.finish_all(ble_failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off"));
  EXPECT_FALSE(attempts.absorb_cancelled_end(PHONE));
}

}  // namespace
}  // namespace quorvin::corebluetooth
