#include "main/body_block.h"

#include <sys/mman.h>

#include <cstring>

namespace quorvin {

namespace {
constexpr std::size_t kLengthSize = sizeof(std::uint32_t);
}

std::shared_ptr<BodyBlock> BodyBlock::create() {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
  flags |= MAP_POPULATE;
#endif
  void* bytes = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (bytes == MAP_FAILED) return nullptr;
  return std::shared_ptr<BodyBlock>(new BodyBlock(static_cast<char*>(bytes)));
}

BodyBlock::~BodyBlock() { ::munmap(bytes_, kSize); }

std::span<char> BlockFiller::space(std::size_t wanted) {
  if (wanted > BodyBlock::kSize - kLengthSize) return {};
  if (!block_ || BodyBlock::kSize - used_ < kLengthSize + wanted) {
    // The runs already queued keep the old block alive until they are written.
    std::shared_ptr<BodyBlock> fresh = BodyBlock::create();
    if (!fresh) return {};
    block_ = std::move(fresh);
    used_ = 0;
  }
  return {block_->data() + used_ + kLengthSize, BodyBlock::kSize - used_ - kLengthSize};
}

BlockRun BlockFiller::commit(std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  std::memcpy(block_->data() + used_, &length, kLengthSize);
  BlockRun run{block_, static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(used_ + kLengthSize + size)};
  used_ = run.end;
  return run;
}

}  // namespace quorvin
