#include "main/hang_up_wait.h"

#include <poll.h>

#include <cerrno>

namespace quorvin {

HangUpWait wait_for_hang_up(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HangUpWait::TimedOut;
    // No requested events: poll still reports POLLHUP, POLLERR and POLLNVAL, but never that data
    // is waiting, so a pending request neither wakes nor consumes anything.
    pollfd watched{fd, 0, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready > 0) return HangUpWait::HungUp;
    if (ready == 0) return HangUpWait::TimedOut;
    if (errno != EINTR) return HangUpWait::HungUp;
  }
}

}  // namespace quorvin
