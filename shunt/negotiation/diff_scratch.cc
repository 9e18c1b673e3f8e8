#include "shunt/negotiation/diff_scratch.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundations/allocator.h"

namespace quendalith::diff {
namespace {

// Sizes from 64 KiB up rounded to one of eight classes per doubling, so
// inputs of nearby sizes meet the same blocks (an eighth more at most).
std::size_t ClassSize(std::size_t bytes) {
  constexpr std::size_t kMinClassed = std::size_t{64} << 10;
  if (bytes < kMinClassed) return bytes;
  const std::size_t step = (std::bit_floor(bytes) >> 3) - 1;
  return bytes > SIZE_MAX - step ? bytes : (bytes + step) & ~step;
}

}  // namespace

void* DiffScratch::Reserve(Slot slot, std::size_t bytes, std::size_t keep) {
  Block& b = slots_[slot];
  if (bytes <= b.size && b.block != nullptr) return b.block;
  // Grown by half at least: lists that grow item by item copy each item a
  // bounded number of times.
  const std::size_t size = ClassSize(std::max(bytes, b.size + b.size / 2));
  void* grown = Allocator::AllocateScratch(size);
  if (grown == nullptr) return nullptr;
  if (b.block != nullptr) {
    std::memcpy(grown, b.block, std::min(keep, b.size));
    Free(b);
  }
  b = {grown, size};
  kept_ += size;
  return grown;
}

void* DiffScratch::Take(std::size_t bytes) {
  // More blocks out at once than the list holds (the sort takes three at
  // most) are made afresh, and freed by the size asked.
  if (out_count_ == kLooseCount) return Allocator::AllocateScratch(ClassSize(bytes));
  int best = -1;
  for (int i = 0; i < loose_count_; ++i) {
    if (loose_[i].size >= bytes && (best < 0 || loose_[i].size < loose_[best].size)) best = i;
  }
  Block taken;
  if (best >= 0) {
    taken = loose_[best];
    kept_ -= taken.size;
    std::copy(loose_ + best + 1, loose_ + loose_count_, loose_ + best);
    loose_[--loose_count_] = {};
  } else {
    taken.size = ClassSize(bytes);
    taken.block = Allocator::AllocateScratch(taken.size);
    if (taken.block == nullptr) return nullptr;
  }
  out_[out_count_++] = taken;
  return taken.block;
}

void DiffScratch::Give(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  Block given{block, ClassSize(bytes)};
  for (int i = 0; i < out_count_; ++i) {
    if (out_[i].block != block) continue;
    given = out_[i];
    std::copy(out_ + i + 1, out_ + out_count_, out_ + i);
    out_[--out_count_] = {};
    break;
  }
  if (loose_count_ == kLooseCount) {
    Free(loose_[0]);
    std::copy(loose_ + 1, loose_ + loose_count_, loose_);
    loose_[--loose_count_] = {};
  }
  loose_[loose_count_++] = given;
  kept_ += given.size;
}

void DiffScratch::Free(Block& b) {
  if (b.block == nullptr) return;
  Allocator::DeallocateScratch(b.block, b.size);
  kept_ -= b.size;
  b = {};
}

DiffScratch::Block* DiffScratch::Largest() {
  Block* largest = nullptr;
  for (Block& b : slots_) {
    if (b.block != nullptr && (largest == nullptr || b.size > largest->size)) largest = &b;
  }
  for (int i = 0; i < loose_count_; ++i) {
    if (largest == nullptr || loose_[i].size > largest->size) largest = &loose_[i];
  }
  return largest;
}

void DiffScratch::Trim() {
  while (kept_ > bound_) {
    Block* b = Largest();
    if (b >= loose_ && b < loose_ + loose_count_) {
      Free(*b);
      std::copy(b + 1, loose_ + loose_count_, b);
      loose_[--loose_count_] = {};
    } else {
      Free(*b);
    }
  }
}

void DiffScratch::Release() {
  for (Block& b : slots_) Free(b);
  while (loose_count_ > 0) Free(loose_[--loose_count_]);
}

void* DiffScratch::TakeHook(std::size_t bytes, void* state) {
  return static_cast<DiffScratch*>(state)->Take(bytes);
}

void DiffScratch::GiveHook(void* block, std::size_t bytes, void* state) {
  static_cast<DiffScratch*>(state)->Give(block, bytes);
}

}  // namespace quendalith::diff
