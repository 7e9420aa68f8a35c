#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "main/byte_stream.h"

namespace quorvin {

// The largest frame body in either direction, in bytes.
inline constexpr std::uint32_t MAX_FRAME_LEN = 1024 * 1024;
// The length before each body: a native-order 32-bit count.
inline constexpr std::size_t FRAME_PREFIX_LEN = sizeof(std::uint32_t);

// Standard input, read through a buffer that lives as long as the serve loop.
class BufferedInput {
 public:
  explicit BufferedInput(ByteSource& source, std::size_t buffer_size = 64 * 1024);

  enum class Fill { Complete, EndOfInput, Error };
  // Fills `into` completely unless the input ends or fails first; `filled` says how far it got.
  Fill read_exact(std::uint8_t* into, std::size_t size, std::size_t& filled, int& error);
  // Whether bytes read from the source wait here: more has come in than has been taken.
  bool has_buffered() const { return begin_ < end_; }

 private:
  ByteSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct FrameReadResult {
  enum class Kind { Frame, EndOfInput, ReadError };
  Kind kind;
  std::string body;   // Frame
  std::string error;  // ReadError: the text the serve loop prints
};

// One frame: a native-order 32-bit length and that many body bytes. Input that ends inside
// the length is a clean end; inside a body it is an error. An oversized length is refused
// before anything after it is read.
FrameReadResult read_frame(BufferedInput& input);

// Writes the length and the body completely; nothing is written for an oversized body.
Expected<void, std::string> write_frame(ByteSink& output, std::string_view body);

// Writes the frame of a body of at most MAX_FRAME_LEN bytes if `output` takes all of it at once
// (ByteSink::write_at_once): 0, or EAGAIN with nothing written, or the errno of a failed write.
int write_frame_at_once(ByteSink& output, std::string_view body);

}  // namespace quorvin
