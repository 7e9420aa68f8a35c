// The calls on one peripheral that wait for CoreBluetooth, and how they fail.
#include "central/corebluetooth/calls_in_flight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "corebluetooth/outcome.h"
#include "support/ble_failure_print.h"

namespace quorvin::corebluetooth {
namespace {

using testing_support::Answers;
using testing_support::NO_ANSWER;
using testing_support::ONE_SUCCESS;
using testing_support::Taken;

const BleFailure GONE{BleFailureKind::CharacteristicMissing, {}, {}};
const BleFailure LOST{BleFailureKind::PeripheralNotConnected, {}, {}};

// Answers the reply it is given, if any: what the central does with a call it took.
template <class T>
void answer(std::optional<Reply<T>> reply, BleResult<T> result) {
  ASSERT_TRUE(reply.has_value()) << "no call was waiting";
  if (*reply) (*reply)(std::move(result));
}

TEST(CallsInFlight, AnswersTakeTheOldestCallOfTheirKindOnTheirCharacteristic) {
  CallsInFlight calls;
  Answers<Bytes> first, second, other;
  Answers<void> written;
  calls.add_read(1, 10, first.reply());
  calls.add_read(1, 11, second.reply());
  calls.add_read(2, 12, other.reply());
  calls.add_write(1, 13, written.reply());
  answer(calls.take_read(2), BleResult<Bytes>{Bytes{}});
  answer(calls.take_read(1), BleResult<Bytes>{Bytes{}});
  EXPECT_EQ(first.taken(), ONE_SUCCESS);
  EXPECT_EQ(second.taken(), NO_ANSWER);
  EXPECT_EQ(other.taken(), ONE_SUCCESS);
  answer(calls.take_read(1), BleResult<Bytes>{Bytes{}});
  EXPECT_EQ(second.taken(), ONE_SUCCESS);
  EXPECT_EQ(calls.take_read(1), std::nullopt) << "an update nobody asked for is a notification";
  EXPECT_EQ(calls.take_notification_change(1), std::nullopt);
  answer(calls.take_write(1), BleResult<void>{});
  EXPECT_EQ(written.taken(), ONE_SUCCESS);
}

TEST(CallsInFlight, ACharacteristicThatGoesFailsItsCallsOnly) {
  CallsInFlight calls;
  Answers<Bytes> read_gone, read_kept;
  Answers<void> write_gone, change_gone, command_gone, command_kept;
  calls.add_read(1, 10, read_gone.reply());
  calls.add_read(2, 11, read_kept.reply());
  calls.add_write(1, 12, write_gone.reply());
  EXPECT_TRUE(calls.join_notification_change(1, 13, Reply<void>{}));  // the central's own
  EXPECT_FALSE(calls.join_notification_change(1, 14, change_gone.reply()));
  calls.add_command({1, {0x01}, command_gone.reply(), 15});
  calls.add_command({2, {0x02}, command_kept.reply(), 16});
  calls.fail_on({1, 7}, GONE);
  for (auto* answers : {&write_gone, &change_gone, &command_gone}) EXPECT_EQ(answers->taken(), Taken{GONE});
  EXPECT_EQ(read_gone.taken(), Taken{GONE});
  EXPECT_EQ(read_kept.taken(), NO_ANSWER);
  EXPECT_EQ(command_kept.taken(), NO_ANSWER);
  EXPECT_EQ(calls.take_notification_change(1), std::nullopt);
  answer(calls.take_read(2), BleResult<Bytes>{Bytes{}});
  EXPECT_EQ(read_kept.taken(), ONE_SUCCESS);
}

TEST(CallsInFlight, AConnectionThatGoesFailsEveryCallWritesWaitingForTheFlowControlIncluded) {
  CallsInFlight calls;
  Answers<Bytes> read;
  Answers<void> write, change, command;
  calls.add_read(1, 10, read.reply());
  calls.add_write(2, 11, write.reply());
  EXPECT_TRUE(calls.join_notification_change(3, 12, change.reply()));
  calls.add_command({4, {0x01}, command.reply(), 13});
  calls.fail_all(LOST);
  EXPECT_EQ(read.taken(), Taken{LOST});
  for (auto* answers : {&write, &change, &command}) EXPECT_EQ(answers->taken(), Taken{LOST});
  EXPECT_EQ(calls.take_read(1), std::nullopt);
  calls.send_commands([] { return true; }, [](const CallsInFlight::Command&) { ADD_FAILURE() << "sent"; });
}

// A write without response given while CoreBluetooth cannot take one is lost without a word:
// each waits, in order, and is done once handed over.
TEST(CallsInFlight, WritesWithoutResponseGoOutInOrderOnlyWhileTheFlowControlAllows) {
  CallsInFlight calls;
  int done = 0;
  for (std::uint8_t value = 1; value <= 3; ++value) {
    calls.add_command({9,
                       {value},
                       [&done](BleResult<void> result) {
                         EXPECT_TRUE(result);
                         ++done;
                       },
                       value});
  }
  int room = 2;
  std::vector<std::uint8_t> sent;
  const auto send = [&](const CallsInFlight::Command& command) {
    EXPECT_EQ(done, static_cast<int>(sent.size())) << "each is done once handed over, not before";
    --room;
    sent.push_back(command.value.at(0));
  };
  calls.send_commands([&] { return room > 0; }, send);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(done, 2);
  room = 5;
  calls.send_commands([&] { return room > 0; }, send);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(done, 3);
}

// A call whose limit passed has been answered already: taken out, it leaves the answer that may
// still come to the next call of its kind, and nothing else of it stays behind.
TEST(CallsInFlight, ACallTakenOutLeavesItsAnswerToTheNextAndTheOthersWhereTheyWere) {
  CallsInFlight calls;
  Answers<Bytes> late, next;
  Answers<void> write, command, joined;
  calls.add_read(1, 10, late.reply());
  calls.add_write(1, 11, write.reply());
  calls.add_command({1, {0x01}, command.reply(), 12});
  EXPECT_TRUE(calls.join_notification_change(1, 13, Reply<void>{}));
  EXPECT_FALSE(calls.join_notification_change(1, 14, joined.reply()));
  for (const CallId id : {CallId{10}, CallId{11}, CallId{12}, CallId{14}}) calls.withdraw(id);
  EXPECT_FALSE(calls.commands_waiting());
  calls.add_read(1, 15, next.reply());
  answer(calls.take_read(1), BleResult<Bytes>{Bytes{0x07}});
  EXPECT_EQ(late.taken(), NO_ANSWER);
  EXPECT_EQ(next.taken(), ONE_SUCCESS);
  EXPECT_EQ(calls.take_write(1), std::nullopt);
  // The change itself is still under way: its answer is the central's to take.
  const auto change = calls.take_notification_change(1);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->size(), 1u);
  for (auto* answers : {&write, &command, &joined}) EXPECT_EQ(answers->taken(), NO_ANSWER);
}

// One change of notification state per characteristic: CoreBluetooth's answer names no request,
// and a second request while one is under way may get no answer of its own.
TEST(CallsInFlight, ACallThatFindsANotificationChangeUnderWayWaitsForItsAnswer) {
  CallsInFlight calls;
  Answers<void> first, second, elsewhere;
  EXPECT_TRUE(calls.join_notification_change(1, 10, first.reply()));
  EXPECT_FALSE(calls.join_notification_change(1, 11, second.reply()));
  EXPECT_TRUE(calls.join_notification_change(2, 12, elsewhere.reply()));
  auto waiters = calls.take_notification_change(1);
  ASSERT_TRUE(waiters.has_value());
  for (auto& reply : *waiters) reply(BleResult<void>{});
  EXPECT_EQ(first.taken(), ONE_SUCCESS);
  EXPECT_EQ(second.taken(), ONE_SUCCESS);
  EXPECT_EQ(elsewhere.taken(), NO_ANSWER);
  EXPECT_TRUE(calls.join_notification_change(1, 13, first.reply())) << "the next one is asked for again";
}

TEST(CallsInFlight, ANotificationChangeWithoutAnAnswerInTimeFailsItsCallersAndFreesTheCharacteristic) {
  CallsInFlight calls;
  Answers<void> first, second;
  const BleFailure late{BleFailureKind::TimedOut, {}, std::chrono::seconds(25)};
  EXPECT_TRUE(calls.join_notification_change(1, 10, Reply<void>{}));
  EXPECT_FALSE(calls.join_notification_change(1, 11, first.reply()));
  calls.expire_notification_change(1, 9, late);
  EXPECT_EQ(first.taken(), NO_ANSWER) << "the limit of another change";
  calls.expire_notification_change(1, 10, late);
  EXPECT_EQ(first.taken(), Taken{late});
  EXPECT_EQ(calls.take_notification_change(1), std::nullopt);
  EXPECT_TRUE(calls.join_notification_change(1, 12, second.reply()));
}

TEST(CallsInFlight, AWriteWithoutResponseThatWaitedTooLongFailsUnsentAndTheOthersStayInOrder) {
  CallsInFlight calls;
  Answers<void> first, second;
  const BleFailure late{BleFailureKind::TimedOut, {}, std::chrono::seconds(5)};
  calls.add_command({1, {0x01}, first.reply(), 10});
  calls.add_command({1, {0x02}, second.reply(), 11});
  calls.fail_command(10, late);
  calls.fail_command(10, late);
  EXPECT_EQ(first.taken(), Taken{late});
  std::vector<std::uint8_t> sent;
  calls.send_commands([] { return true; },
                      [&](const CallsInFlight::Command& command) { sent.push_back(command.value.at(0)); });
  EXPECT_EQ(sent, std::vector<std::uint8_t>{0x02});
  EXPECT_EQ(second.taken(), ONE_SUCCESS);
}

}  // namespace
}  // namespace quorvin::corebluetooth
