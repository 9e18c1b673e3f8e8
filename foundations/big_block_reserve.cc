/*
 * Holds freed blocks in one fixed array, ordered by age under a single mutex, so that a later
 * request for the same size can reuse them. Keep appends at the end and makes room from the front,
 * while Take searches backwards from the end. Paths that free blocks first move the entries to a
 * local array and call the release functions after unlocking.
 */
#include "foundations/big_block_reserve.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundations/address_sanitizer.h"
#include "foundations/eighth_size_class.h"

namespace quendalith::big_block_reserve {
namespace {

struct Entry {
  void* block;
  std::size_t size;
  ReleaseFn release;
};

std::mutex mutex;
Entry entries[kMaxBlocks];  // oldest first, under `mutex`
int count = 0;
// Both counters change only under `mutex`, but are read without it; relaxed order is enough
// because the list itself is reached only under the lock.
std::atomic<std::size_t> kept_bytes{0};
std::atomic<int> kept_blocks{0};

// Under mutex: takes entry `i` out of the list.
Entry Remove(int i) {
  const Entry taken = entries[i];
  // Closing the gap by shifting keeps the age order, on which Keep relies when it removes entry 0.
  for (int k = i + 1; k < count; ++k) entries[k - 1] = entries[k];
  --count;
  kept_bytes.fetch_sub(taken.size, std::memory_order_relaxed);
  kept_blocks.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

void Release(const Entry& entry) {
  UnpoisonBytes(entry.block, entry.size);
  entry.release(entry.block, entry.size);
}

}  // namespace

std::size_t ClassSize(std::size_t size) { return EighthSizeClass(size); }

void* Take(std::size_t size) {
  if (kept_blocks.load(std::memory_order_relaxed) == 0) return nullptr;
  Entry taken{};
  {
    std::lock_guard lock(mutex);
    // The newest first: its pages are the likeliest still in a cache.
    for (int i = count - 1; i >= 0; --i) {
      // Sizes must match exactly, so callers pass class sizes: 65537 and 70000 both become 73728
      // and can share a block.
      if (entries[i].size != size) continue;
      taken = Remove(i);
      break;
    }
  }
  if (taken.block != nullptr) UnpoisonBytes(taken.block, size);
  return taken.block;
}

bool Keep(void* block, std::size_t size, ReleaseFn release) {
  if (size > kMaxBlockSize) return false;
  // What a block's last user left in it would hide a block the host lost
  // from a leak checker.
  if (LeakCheckerPresent()) std::memset(block, 0, size);
  // Must come after the clearing, which writes to the block, and before the entry is listed: from
  // then on another thread may take and unpoison it.
  PoisonBytes(block, size);
  Entry pushed_out[kMaxBlocks];
  int pushed = 0;
  {
    std::lock_guard lock(mutex);
    // With four 8 MiB blocks kept, a fifth makes 40 MiB, over the 32 MiB limit, so one goes.
    while (count != 0 && (count == kMaxBlocks || kept_bytes.load(std::memory_order_relaxed) + size > kMaxBytes)) {
      pushed_out[pushed++] = Remove(0);
    }
    entries[count++] = Entry{block, size, release};
    kept_bytes.fetch_add(size, std::memory_order_relaxed);
    kept_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  for (int i = 0; i < pushed; ++i) Release(pushed_out[i]);
  return true;
}

// A Keep on another thread may add a block again right after the list is emptied.
void ReleaseAll() {
  if (kept_blocks.load(std::memory_order_relaxed) == 0) return;
  Entry released[kMaxBlocks];
  int n = 0;
  {
    std::lock_guard lock(mutex);
    while (count != 0) released[n++] = Remove(count - 1);
  }
  for (int i = 0; i < n; ++i) Release(released[i]);
}

std::size_t KeptBytes() { return kept_bytes.load(std::memory_order_relaxed); }
int KeptBlocks() { return kept_blocks.load(std::memory_order_relaxed); }

}  // namespace quendalith::big_block_reserve
