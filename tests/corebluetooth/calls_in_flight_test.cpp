// The calls on one peripheral that wait for CoreBluetooth, and how they fail.
#include "central/corebluetooth/calls_in_flight.h"

#include <gtest/gtest.h>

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
  calls.add_read(1, first.reply());
  calls.add_read(1, second.reply());
  calls.add_read(2, other.reply());
  calls.add_write(1, written.reply());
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
  calls.add_read(1, read_gone.reply());
  calls.add_read(2, read_kept.reply());
  calls.add_write(1, write_gone.reply());
  calls.add_notification_change(1, change_gone.reply());
  calls.add_notification_change(1, Reply<void>{});  // the central's own
  calls.add_command({1, {0x01}, command_gone.reply()});
  calls.add_command({2, {0x02}, command_kept.reply()});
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
  calls.add_read(1, read.reply());
  calls.add_write(2, write.reply());
  calls.add_notification_change(3, change.reply());
  calls.add_command({4, {0x01}, command.reply()});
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
    calls.add_command({9, {value}, [&done](BleResult<void> result) {
                         EXPECT_TRUE(result);
                         ++done;
                       }});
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

}  // namespace
}  // namespace quorvin::corebluetooth
