#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/byte_stream.h"

namespace quorvin::testing_support {

// Hands out `data` in chunks of at most `chunk` bytes, then the end of input or `final_error`.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = 1 << 20, int final_error = 0)
      : data_(std::move(data)), chunk_(chunk), final_error_(final_error) {}

  ReadOutcome read_some(std::span<std::uint8_t> into) override {
    if (offset_ == data_.size()) return ReadOutcome{0, final_error_};
    const std::size_t n = std::min({into.size(), chunk_, data_.size() - offset_});
    std::memcpy(into.data(), data_.data() + offset_, n);
    offset_ += n;
    return ReadOutcome{n, 0};
  }

  std::size_t consumed() const { return offset_; }

 private:
  std::string data_;
  std::size_t chunk_;
  int final_error_;
  std::size_t offset_ = 0;
};

// Collects everything written; after `fail_after_writes` successful writes every write fails
// with `error` (EPIPE by default), as a pipe does once the reader has gone. With `at_once` every
// write goes out at once, as into a pipe with room, so that producers write answers and pushes
// themselves; without, write_at_once writes nothing. It notes writes that overlap, which the
// single writer of a frame stream never allows, and the thread of each write.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::size_t fail_after_writes = SIZE_MAX, int error = EPIPE, bool at_once = false)
      : fail_after_(fail_after_writes), error_(error), at_once_(at_once) {}

  int write_all(std::string_view first, std::string_view second) override {
    const bool overlapping = writing_.exchange(true);
    std::lock_guard lock(mutex_);
    if (overlapping) overlapped_ = true;
    const int result = writes_ >= fail_after_ ? error_ : 0;
    if (result == 0) {
      ++writes_;
      bytes_.append(first).append(second);
      threads_.push_back(std::this_thread::get_id());
    }
    if (!overlapping) writing_ = false;
    return result;
  }

  int write_at_once(std::string_view first, std::string_view second) override {
    return at_once_ ? write_all(first, second) : EAGAIN;
  }

  std::string bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // The thread of each successful write, in order: one a frame.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  bool writes_overlapped() const {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> writing_{false};
  std::string bytes_;
  std::vector<std::thread::id> threads_;
  std::size_t writes_ = 0;
  bool overlapped_ = false;
  std::size_t fail_after_;
  int error_;
  bool at_once_;
};

inline std::string framed(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &length, 4);
  frame.append(body);
  return frame;
}

// Splits a stream of whole frames; a torn frame at the end shows up as "<torn>".
inline std::vector<std::string> frames_of(std::string_view stream) {
  std::vector<std::string> frames;
  while (!stream.empty()) {
    if (stream.size() < 4) {
      frames.push_back("<torn>");
      break;
    }
    std::uint32_t length;
    std::memcpy(&length, stream.data(), 4);
    if (stream.size() - 4 < length) {
      frames.push_back("<torn>");
      break;
    }
    frames.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  return frames;
}

}  // namespace quorvin::testing_support
