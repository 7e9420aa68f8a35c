#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quorvin {

// Storage the serve loop encodes answers into in place. A burst of pipelined requests leaves
// tens of thousands of answers queued at once, and bringing in fresh memory is what such a
// burst spends most of its time on: back to back in a few blocks the answers take half the
// memory of one allocation each, and a block's pages are brought in by one call when it is
// made instead of one fault at a time. Each body is stored after its length (4 bytes, native
// order).
class BodyBlock {
 public:
  // Over three thousand status answers (78 bytes with their length) share one block, so its
  // single mapping call and its pages brought in at once are spread over a whole burst; yet a
  // bridge answering one request at a time keeps only this much resident, well inside the
  // few MiB the host is held to. Answers larger than a block (up to 1 MiB) go alone.
  static constexpr std::size_t kSize = 256 * 1024;

  // Empty when the system has no memory to give.
  static std::shared_ptr<BodyBlock> create();
  ~BodyBlock();
  BodyBlock(const BodyBlock&) = delete;
  BodyBlock& operator=(const BodyBlock&) = delete;

  char* data() { return bytes_; }
  const char* data() const { return bytes_; }

 private:
  explicit BodyBlock(char* bytes) : bytes_(bytes) {}
  char* bytes_;
};

// Consecutive bodies of one block, each as its length and bytes, in [begin, end).
struct BlockRun {
  std::shared_ptr<const BodyBlock> block;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Calls `use(body)` for each body of `run` in order, while it returns true; false when it
// stopped early.
template <class Use>
bool for_each_body(const BlockRun& run, Use&& use) {
  const char* bytes = run.block->data();
  for (std::uint32_t at = run.begin; at < run.end;) {
    std::uint32_t size;
    std::memcpy(&size, bytes + at, sizeof size);
    at += sizeof size;
    if (!use(std::string_view(bytes + at, size))) return false;
    at += size;
  }
  return true;
}

// The body of a run that holds exactly one, as an answer is put; empty for a run of several.
inline std::optional<std::string_view> sole_body(const BlockRun& run) {
  std::uint32_t size;
  std::memcpy(&size, run.block->data() + run.begin, sizeof size);
  if (run.end - run.begin != sizeof size + size) return std::nullopt;
  return std::string_view(run.block->data() + run.begin + sizeof size, size);
}

// The filling end of the blocks, for a single producer. It writes only past what it has
// already handed out as runs, so the writer can read those while it goes on.
class BlockFiller {
 public:
  // Room for the next body, at least `wanted` bytes, in the current block or a fresh one;
  // empty when `wanted` would not fit even a fresh block.
  std::span<char> space(std::size_t wanted);
  // The first `size` bytes of the last space, now holding one body, as a run to queue.
  BlockRun commit(std::size_t size);

 private:
  std::shared_ptr<BodyBlock> block_;
  std::size_t used_ = 0;
};

}  // namespace quorvin
