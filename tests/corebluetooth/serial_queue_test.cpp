// The simulation's queue on time the test moves.
#include "corebluetooth/serial_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvin::testing_support {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, TimedTasksOnAVirtualClockRunOnceTheTestMovesTimePastThemAndInTheirOrder) {
  VirtualClock clock;
  std::vector<int> ran;  // queue only
  SerialQueue queue(&clock);
  const auto seen = [&] {
    std::vector<int> copy;
    queue.sync([&] { copy = ran; });
    return copy;
  };
  queue.post_after(2s, [&] { ran.push_back(2); });
  queue.post_after(1s, [&] { ran.push_back(1); });
  queue.drain();
  EXPECT_EQ(seen(), std::vector<int>{}) << "real time does not move it";
  clock.advance(1s - 1ns);
  queue.drain();
  EXPECT_EQ(seen(), std::vector<int>{});
  clock.advance(1ns);
  queue.drain();
  EXPECT_EQ(seen(), std::vector<int>{1});
  clock.advance(5s);
  queue.drain();
  EXPECT_EQ(seen(), (std::vector<int>{1, 2}));
  // A task posted later is due from the time it was posted.
  queue.post_after(1s, [&] { ran.push_back(3); });
  clock.advance(999ms);
  queue.drain();
  EXPECT_EQ(seen().size(), 2u);
  clock.advance(1ms);
  queue.drain();
  EXPECT_EQ(seen(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quorvin::testing_support
