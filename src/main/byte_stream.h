#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvin {

// Where frames come from and go to: standard input and output in the process, memory in tests.

struct ReadOutcome {
  std::size_t count = 0;  // 0 with error 0: end of input
  int error = 0;          // errno of a failed read
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Blocks until at least one byte, the end of input or an error. Interrupted reads are retried.
  virtual ReadOutcome read_some(std::span<std::uint8_t> into) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes both parts completely, in order, as one unit where the platform allows; returns
  // 0 or the errno of the failed write.
  virtual int write_all(std::string_view first, std::string_view second) = 0;
  // As write_all, if the output takes both parts at once, without waiting for its reader to
  // make room; otherwise it writes nothing and returns EAGAIN, as it always does where that
  // cannot be known.
  virtual int write_at_once(std::string_view /*first*/, std::string_view /*second*/) { return EAGAIN; }
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ReadOutcome read_some(std::span<std::uint8_t> into) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd);
  int write_all(std::string_view first, std::string_view second) override;
  // On Linux, for a pipe and at most PIPE_BUF bytes, which a pipe takes whole or not at all:
  // while the pipe has room where the system writes without waiting on request (pipes since
  // Linux 6.4), elsewhere while the reader has emptied it. Only the pipe's one writer may rely
  // on it: other writers could take the room it found.
  int write_at_once(std::string_view first, std::string_view second) override;

 private:
  int fd_;
  bool pipe_ = false;   // a pipe whose room can be asked for
  bool nowait_ = true;  // as far as known, the system takes a write that must not wait on it
};

// Writes all of `bytes` to `fd`, continuing partial writes and retrying interrupted ones;
// returns 0 or the errno of the failed write.
int write_fully(int fd, std::string_view bytes);

// "Broken pipe (os error 32)"
std::string os_error_text(int error);

}  // namespace quorvin
