#pragma once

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
  // Whether a write of `bytes` would go out at once, without waiting for the reader to make
  // room. False when that cannot be known.
  virtual bool takes_at_once(std::size_t /*bytes*/) const { return false; }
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
  // On Linux, for a pipe the reader has emptied and a write it takes whole (PIPE_BUF bytes at
  // most). Only the pipe's one writer may rely on the answer: the reader can only make room.
  bool takes_at_once(std::size_t bytes) const override;

 private:
  int fd_;
  bool emptiable_pipe_ = false;  // a pipe whose unread bytes can be asked for
};

// Writes all of `bytes` to `fd`, continuing partial writes and retrying interrupted ones;
// returns 0 or the errno of the failed write.
int write_fully(int fd, std::string_view bytes);

// "Broken pipe (os error 32)"
std::string os_error_text(int error);

}  // namespace quorvin
