// Working memory of the diffs one owner makes one after another (a send
// cache, a benchmark loop): heuristic_v1's suffix sort and block search take
// some 20 bytes or more per byte of old + new, in arrays of a few MiB each.
// Taken afresh for every diff, each of their pages is a page fault on first
// write; kept here, a diff of a value of like size (or smaller) writes over
// what the previous one left and pages nothing in.
//
// Each array has a slot that keeps its block from one diff to the next and
// grows (contents kept up to what the caller says) only when an input needs
// more; the suffix sort's own blocks are kept apart, by size. Nothing is
// cleared: every user writes what it reads. Once a diff is done (Trim), the
// largest blocks go back until what is kept fits the bound; everything goes
// back when the holder is destroyed (or by Release).
//
// Memory comes from Allocator::AllocateScratch. One thread at a time; a
// holder may move between threads between diffs.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_SCRATCH_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_SCRATCH_H_

#include <cstddef>

namespace quendalith::diff {

class DiffScratch {
 public:
  // The arrays take about 19 bytes per byte of old + new (in size classes):
  // those of two values of up to about 1.7 MB each are kept, as much as a
  // thread keeps of large blocks.
  static constexpr std::size_t kDefaultBound = std::size_t{64} << 20;

  enum Slot {
    kSuffixArray,
    kLcp,
    kPairWords,
    kInside,
    kRecords,
    kSuffixRecords,
    kPairRecords,
    kSlotCount,
  };

  explicit DiffScratch(std::size_t bound = kDefaultBound) : bound_(bound) {}
  ~DiffScratch() { Release(); }
  DiffScratch(const DiffScratch&) = delete;
  DiffScratch& operator=(const DiffScratch&) = delete;

  // The slot's block, at least `bytes` long, its first `keep` bytes (at most
  // what it held) as they were and the rest as left; null without memory
  // (the slot then keeps what it had).
  void* Reserve(Slot slot, std::size_t bytes, std::size_t keep);
  void* data(Slot slot) const { return slots_[slot].block; }
  std::size_t capacity(Slot slot) const { return slots_[slot].size; }

  // A block of at least `bytes` for a caller that gives it back (Give)
  // with the same size before the diff ends: the smallest kept one that
  // holds them, or a fresh one; null without memory.
  void* Take(std::size_t bytes);
  void Give(void* block, std::size_t bytes);

  // After a diff: the largest blocks go back until the rest fits the bound.
  void Trim();
  // Gives every block back.
  void Release();

  // Bytes of the blocks kept now.
  std::size_t kept_bytes() const { return kept_; }
  std::size_t bound() const { return bound_; }

  // Adapters for the suffix sort's allocation hooks; `state` is the holder.
  static void* TakeHook(std::size_t bytes, void* state);
  static void GiveHook(void* block, std::size_t bytes, void* state);

 private:
  struct Block {
    void* block = nullptr;
    std::size_t size = 0;
  };
  static constexpr int kLooseCount = 8;

  void Free(Block& b);
  // The largest block kept, slots and loose ones alike; null when none.
  Block* Largest();

  const std::size_t bound_;
  std::size_t kept_ = 0;
  Block slots_[kSlotCount];
  // Given back by Take's callers, oldest first, for the next Takes; and
  // those out now, with the size they were made with.
  Block loose_[kLooseCount];
  int loose_count_ = 0;
  Block out_[kLooseCount];
  int out_count_ = 0;
};

}  // namespace quendalith::diff

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_SCRATCH_H_
