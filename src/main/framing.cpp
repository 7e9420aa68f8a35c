#include "main/framing.h"

#include <algorithm>
#include <cstring>

namespace quorvin {

BufferedInput::BufferedInput(ByteSource& source, std::size_t buffer_size) : source_(source), buffer_(buffer_size) {}

BufferedInput::Fill BufferedInput::read_exact(std::uint8_t* into, std::size_t size, std::size_t& filled, int& error) {
  filled = 0;
  while (filled < size) {
    if (begin_ < end_) {
      const std::size_t n = std::min(size - filled, end_ - begin_);
      std::memcpy(into + filled, buffer_.data() + begin_, n);
      begin_ += n;
      filled += n;
      continue;
    }
    // Large remainders go straight into the destination instead of through the buffer.
    const bool direct = size - filled >= buffer_.size();
    const std::span<std::uint8_t> target =
        direct ? std::span<std::uint8_t>(into + filled, size - filled) : std::span<std::uint8_t>(buffer_);
    const ReadOutcome got = source_.read_some(target);
    if (got.error != 0) {
      error = got.error;
      return Fill::Error;
    }
    if (got.count == 0) return Fill::EndOfInput;
    if (direct) {
      filled += got.count;
    } else {
      begin_ = 0;
      end_ = got.count;
    }
  }
  return Fill::Complete;
}

FrameReadResult read_frame(BufferedInput& input) {
  std::uint8_t prefix[FRAME_PREFIX_LEN];
  std::size_t filled = 0;
  int error = 0;
  switch (input.read_exact(prefix, sizeof prefix, filled, error)) {
    case BufferedInput::Fill::Complete: break;
    case BufferedInput::Fill::EndOfInput: return {FrameReadResult::Kind::EndOfInput, {}, {}};
    case BufferedInput::Fill::Error: return {FrameReadResult::Kind::ReadError, {}, os_error_text(error)};
  }
  std::uint32_t length;
  std::memcpy(&length, prefix, sizeof length);  // the browser writes its own native order
  if (length > MAX_FRAME_LEN) {
    return {
        FrameReadResult::Kind::ReadError, {}, "native-messaging frame too large: " + std::to_string(length) + " bytes"};
  }
  FrameReadResult frame{FrameReadResult::Kind::Frame, std::string(length, '\0'), {}};
  if (length == 0) return frame;
  switch (input.read_exact(reinterpret_cast<std::uint8_t*>(frame.body.data()), length, filled, error)) {
    case BufferedInput::Fill::Complete: return frame;
    case BufferedInput::Fill::EndOfInput: return {FrameReadResult::Kind::ReadError, {}, "failed to fill whole buffer"};
    case BufferedInput::Fill::Error: return {FrameReadResult::Kind::ReadError, {}, os_error_text(error)};
  }
  return frame;
}

namespace {

struct FramePrefix {
  explicit FramePrefix(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(bytes, &length, sizeof bytes);
  }
  std::string_view view() const { return {bytes, sizeof bytes}; }
  char bytes[FRAME_PREFIX_LEN];
};

}  // namespace

Expected<void, std::string> write_frame(ByteSink& output, std::string_view body) {
  if (body.size() > MAX_FRAME_LEN) {
    return unexpected("native-messaging response too large: " + std::to_string(body.size()) + " bytes");
  }
  // Length and body leave in one write, so the frame is out (flushed) when this returns.
  if (const int error = output.write_all(FramePrefix(body).view(), body); error != 0) {
    return unexpected(os_error_text(error));
  }
  return {};
}

int write_frame_at_once(ByteSink& output, std::string_view body) {
  return output.write_at_once(FramePrefix(body).view(), body);
}

}  // namespace quorvin
