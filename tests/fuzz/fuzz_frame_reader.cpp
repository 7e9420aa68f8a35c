// Standard input as the browser might deliver it: any bytes, cut into reads of any size. The
// first byte picks the most a read hands over, the second the reader's buffer size, so that
// frames straddle reads and buffer refills in every way.

#include <algorithm>  // memory_streams.h uses std::min without including it
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "main/framing.h"
#include "support/memory_streams.h"

namespace {

using quorvin::FrameReadResult;
using quorvin::fuzzing::require;

constexpr std::size_t kChunks[] = {1, 2, 3, 4, 5, 7, 8, 64, 4096, 1 << 20};
constexpr std::size_t kBuffers[] = {1, 2, 3, 4, 5, 8, 13, 64, 4096, 64 * 1024};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = kChunks[data[0] % std::size(kChunks)];
  const std::size_t buffer = kBuffers[data[1] % std::size(kBuffers)];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  quorvin::testing_support::MemorySource source{std::string(stream), chunk};
  quorvin::BufferedInput input(source, buffer);
  std::size_t offset = 0;  // where the next frame starts in `stream`
  for (;;) {
    const FrameReadResult result = quorvin::read_frame(input);
    const std::size_t left = stream.size() - offset;
    std::uint32_t length = 0;
    if (left >= 4) std::memcpy(&length, stream.data() + offset, 4);

    if (result.kind == FrameReadResult::Kind::EndOfInput) {
      require(left < 4, "the input ends cleanly only before a whole length", std::to_string(left));
      return 0;
    }
    require(left >= 4, "nothing but the end after a torn length", std::to_string(left));
    if (result.kind == FrameReadResult::Kind::ReadError) {
      if (length > quorvin::MAX_FRAME_LEN) {
        require(result.error == "native-messaging frame too large: " + std::to_string(length) + " bytes",
                "an oversized length is refused by name", result.error);
      } else {
        require(left - 4 < length, "a body is short only when the input ends inside it", result.error);
        require(result.error == "failed to fill whole buffer", "a torn body is named", result.error);
      }
      return 0;
    }
    require(length <= quorvin::MAX_FRAME_LEN, "no frame beyond the limit", std::to_string(length));
    require(result.body.size() == length && left - 4 >= length, "a frame has the length it announced",
            std::to_string(length));
    require(stream.substr(offset + 4, length) == result.body, "a frame holds exactly the bytes it came from",
            result.body);
    offset += 4 + length;
  }
}
