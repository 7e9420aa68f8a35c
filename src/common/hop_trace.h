#pragma once

// Where a notification's time goes between its socket and standard output: each hop of its way
// through the bridge stamped on CLOCK_MONOTONIC, which every process of the machine shares, and
// written as one line once its frame is out (bench/README.md reads them).
//
// Only a build configured with -DQUORVIN_HOP_TRACE=ON takes the stamps. In every other build the
// types here are empty and their members do nothing, so the normal bridge carries neither a byte
// nor an instruction of it.
//
// The stamps travel with the notification: in the value it becomes on each thread's side of a
// hand-over, and on one thread, from a caller to a callee that has no place for them, as the
// thread's current trace (`HopTraceScope`).

#include <cstdint>
#include <type_traits>

#if defined(QUORVIN_HOP_TRACE) && QUORVIN_HOP_TRACE
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#endif

namespace quorvin {

// The hops of one notification, in the order it passes them.
enum class Hop : std::uint8_t {
  Sent,       // bluetoothd wrote it into our socket (the kernel's receive stamp)
  Woken,      // the thread that reads the socket runs because the socket became readable
  Read,       // the value is out of the socket
  Forwarded,  // the notifier starts on it
  Queued,     // its push frame is built and goes onto the output queue
  Taken,      // the output writer has it
  Written,    // its frame is on standard output
};
inline constexpr int HOP_COUNT = 7;

#if defined(QUORVIN_HOP_TRACE) && QUORVIN_HOP_TRACE

inline std::int64_t hop_clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class HopTrace {
 public:
  // Whether this notification is traced: only those of a socket are, from its first stamp on.
  bool active() const { return active_; }
  // The first stamp: the trace is active from here on.
  void start(Hop hop) {
    active_ = true;
    stamp(hop);
  }
  void stamp(Hop hop) {
    if (active_) at_[static_cast<int>(hop)] = hop_clock_ns(CLOCK_MONOTONIC);
  }
  // A stamp the kernel took on CLOCK_REALTIME, moved onto CLOCK_MONOTONIC.
  void stamp_realtime(Hop hop, std::int64_t realtime_ns) {
    if (active_)
      at_[static_cast<int>(hop)] = realtime_ns - (hop_clock_ns(CLOCK_REALTIME) - hop_clock_ns(CLOCK_MONOTONIC));
  }

  // One line of the stamps in hop order (0 for a hop not taken) to the file that
  // QUORVIN_HOP_TRACE_FILE names; nothing without it. Called only by the thread that has the
  // output at the time.
  void emit() const {
    static const int fd = [] {
      const char* path = std::getenv("QUORVIN_HOP_TRACE_FILE");
      return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }();
    if (fd < 0 || !active()) return;
    char line[HOP_COUNT * 21 + 1];
    int length = 0;
    for (int hop = 0; hop < HOP_COUNT; ++hop) {
      length += std::snprintf(line + length, sizeof line - length, "%lld%c", static_cast<long long>(at_[hop]),
                              hop + 1 == HOP_COUNT ? '\n' : ' ');
    }
    (void)!::write(fd, line, length);
  }

  static HopTrace*& current() {
    thread_local HopTrace* trace = nullptr;
    return trace;
  }

 private:
  std::array<std::int64_t, HOP_COUNT> at_{};
  bool active_ = false;
};

// Makes `trace` the thread's current one while it lives.
class HopTraceScope {
 public:
  explicit HopTraceScope(HopTrace& trace) : previous_(HopTrace::current()) { HopTrace::current() = &trace; }
  ~HopTraceScope() { HopTrace::current() = previous_; }
  HopTraceScope(const HopTraceScope&) = delete;
  HopTraceScope& operator=(const HopTraceScope&) = delete;

 private:
  HopTrace* previous_;
};

// The thread's current trace, or an inactive one.
inline HopTrace current_hop_trace() { return HopTrace::current() ? *HopTrace::current() : HopTrace{}; }

#else

class HopTrace {
 public:
  static constexpr bool active() { return false; }
  void start(Hop) {}
  void stamp(Hop) {}
  void stamp_realtime(Hop, std::int64_t) {}
  void emit() const {}
};

class HopTraceScope {
 public:
  explicit HopTraceScope(HopTrace&) {}
};

inline HopTrace current_hop_trace() { return {}; }

// What lets [[no_unique_address]] members of this type take no room.
static_assert(std::is_empty_v<HopTrace>);

#endif

}  // namespace quorvin
