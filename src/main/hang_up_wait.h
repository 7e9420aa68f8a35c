#pragma once

#include <chrono>

namespace quorvin {

enum class HangUpWait { HungUp, TimedOut };

// Waits until the peer of `fd` hangs up (or `fd` is not open), at most `limit`, without reading
// anything from it: whatever is pending stays unread.
HangUpWait wait_for_hang_up(int fd, std::chrono::milliseconds limit);

}  // namespace quorvin
