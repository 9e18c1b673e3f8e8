/*
 * Spare blocks sit in no fixed order in the first count_ slots, and bytes_ is the sum of their
 * capacities; both change only under mutex_. Take moves one block out and Give moves one in, while
 * SetLimit and Close set the byte limit and trim down to it. Blocks to be freed go into locals
 * that outlive the lock.
 */
#include "shunt/runtime/received_blocks.h"

#include <utility>

#include "foundations/thread_caching_pool.h"

namespace quendalith::shunt::connection {

void ReceivedBlocks::TrimInto(Buffer (&out)[kMaxBlocks]) {
  std::size_t dropped = 0;
  while (bytes_ > max_bytes_ && count_ != 0) {
    // `out` cannot overflow: it has a slot for each block that can be kept.
    --count_;
    bytes_ -= blocks_[count_].capacity();
    out[dropped++] = std::move(blocks_[count_]);
  }
}

void ReceivedBlocks::SetLimit(std::size_t max_bytes) {
  // Freed after the lock is let go.
  Buffer dropped[kMaxBlocks];
  const std::lock_guard<std::mutex> lock(mutex_);
  max_bytes_ = max_bytes < kMaxBytes ? max_bytes : kMaxBytes;
  TrimInto(dropped);
}

ReceivedBlocks::Buffer ReceivedBlocks::Take(std::size_t size) {
  if (size <= thread_caching_pool::kLargeBlocksAbove) return {};
  const std::lock_guard<std::mutex> lock(mutex_);
  // Set even when nothing fits: this first miss is what lets Give start keeping blocks.
  wanted_ = true;
  std::size_t best = count_;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t capacity = blocks_[i].capacity();
    // Halving rounds down: for size 20000 a capacity of 40001 passes and 40002 does not.
    if (capacity < size || capacity / 2 > size) continue;
    if (best == count_ || capacity < blocks_[best].capacity()) best = i;
  }
  if (best == count_) return {};
  Buffer block = std::move(blocks_[best]);
  --count_;
  // The last block fills the hole, keeping the used slots contiguous.
  if (best != count_) blocks_[best] = std::move(blocks_[count_]);
  bytes_ -= block.capacity();
  block.clear_to_front_room(0);
  return block;
}

void ReceivedBlocks::Give(Buffer block) {
  const std::size_t capacity = block.capacity();
  if (capacity <= thread_caching_pool::kLargeBlocksAbove) return;
  // Declared before the lock: a block that is not kept is freed after it.
  Buffer dropped = std::move(block);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!wanted_ || closed_ || count_ == kMaxBlocks || bytes_ + capacity > max_bytes_) return;
  blocks_[count_++] = std::move(dropped);
  bytes_ += capacity;
}

void ReceivedBlocks::Close() {
  Buffer dropped[kMaxBlocks];
  const std::lock_guard<std::mutex> lock(mutex_);
  // A later SetLimit can raise max_bytes_ again, so Give needs this flag to keep refusing.
  closed_ = true;
  max_bytes_ = 0;
  TrimInto(dropped);
}

std::size_t ReceivedBlocks::kept_blocks() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::size_t ReceivedBlocks::kept_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace quendalith::shunt::connection
