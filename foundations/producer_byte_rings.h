// concurrency::producer_byte_rings: one ring of bytes per producing thread,
// for items a producer writes in place (an outgoing message's serialised
// bytes) and one consumer reads later, in the order they were written.
//
// A producer reserves contiguous room in its own ring, writes it, and
// commits; the commit gives the end position that the consumer hands back
// to release (the room up to it becomes free again). The bytes themselves
// travel through another queue's item ({ring, end, size}), whose publish
// orders the writes before the consumer's reads. Reusing room the consumer
// only read keeps the producer's stores on lines no other core holds
// dirty: a recycled heap block comes back owned by the consumer's core.
//
// - reserve gives null (nothing reserved) when the thread's ring has no
//   room for `size` now, when `size` exceeds kMaxItem, or without memory
//   for the ring: the caller then takes another way (never waits here).
// - release is for the consumer, with ends of one ring in commit order.
//
// Memory: a ring of kRingBytes per producing thread, from Allocator::Malloc
// on its first reserve, kept until this object is destroyed (a thread id
// reused later adopts it). Nothing may run concurrently with the
// destructor.
#ifndef QUENDALITH_FOUNDATIONS_PRODUCER_BYTE_RINGS_H_
#define QUENDALITH_FOUNDATIONS_PRODUCER_BYTE_RINGS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "foundations/allocator.h"
#include "foundations/prefetch.h"
#include "foundations/thread_lookup_cache.h"

namespace quendalith::concurrency {

class producer_byte_rings {
 public:
  static constexpr std::uint64_t kRingBytes = 512 * 1024;
  static constexpr std::uint64_t kMaxItem = 4 * 1024;

  class Ring {
   public:
    // Consumer: the room up to `end` (a commit's result) is free again.
    void release(std::uint64_t end) { released_.store(end, std::memory_order_release); }
    const std::uint8_t* at(std::uint64_t end, std::uint64_t size) const {
      return bytes_ + ((end - size) & (kRingBytes - 1));
    }

   private:
    friend class producer_byte_rings;
    [[maybe_unused]] char pad0_[64];
    // Producer's: the next free position and its last look at released_.
    std::uint64_t tail_ = 0;
    std::uint64_t cached_released_ = 0;
    [[maybe_unused]] char pad1_[64];
    std::atomic<std::uint64_t> released_{0};  // written by the consumer
    [[maybe_unused]] char pad2_[64];
    std::uint8_t* bytes_ = nullptr;
    void* storage_ = nullptr;
    std::thread::id owner_;
    Ring* next_ = nullptr;
  };

  struct Reservation {
    Ring* ring = nullptr;
    std::uint8_t* bytes = nullptr;
    std::uint64_t end = 0;  // what commit records and release takes
  };

  producer_byte_rings() : id_(NewLookupId()) {}
  producer_byte_rings(const producer_byte_rings&) = delete;
  producer_byte_rings& operator=(const producer_byte_rings&) = delete;
  ~producer_byte_rings() {
    Ring* ring = rings_;
    while (ring != nullptr) {
      Ring* next = ring->next_;
      Allocator::Free(ring->storage_);
      ring->~Ring();
      Allocator::Free(ring);
      ring = next;
    }
  }

  // Producer: room for `size` bytes (1..kMaxItem) in this thread's ring;
  // the room is taken only by commit.
  Reservation reserve(std::uint64_t size) {
    if (size == 0 || size > kMaxItem) return {};
    Ring* ring = ProducerRing();
    if (ring == nullptr) return {};
    // Items start on a line of their own: the consumer reading the end of
    // one item does not take the line the producer is writing the next in.
    std::uint64_t start = (ring->tail_ + kLine - 1) & ~(kLine - 1);
    // An item never wraps: the rest of the ring is skipped instead.
    const std::uint64_t offset = start & (kRingBytes - 1);
    if (offset + size > kRingBytes) start += kRingBytes - offset;
    if (start + size - ring->cached_released_ > kRingBytes) {
      ring->cached_released_ = ring->released_.load(std::memory_order_acquire);
      if (start + size - ring->cached_released_ > kRingBytes) return {};
    }
    std::uint8_t* bytes = ring->bytes_ + (start & (kRingBytes - 1));
    // The lines the next items will take are asked for now, so that their
    // ownership (the consumer's core read them last) is on its way.
    for (std::uint64_t at = start + kPrefetchAhead; at < start + size + kPrefetchAhead;
         at += kLine) {
      PrefetchForWrite(ring->bytes_ + (at & (kRingBytes - 1)));
    }
    return {ring, bytes, start + size};
  }
  // Producer: takes the reserved room.
  static void commit(const Reservation& reservation) { reservation.ring->tail_ = reservation.end; }

 private:
  static constexpr std::uint64_t kPrefetchAhead = 1024;
  static constexpr std::uint64_t kLine = 64;

  Ring* ProducerRing() {
    return ThreadLookupCache<Ring>::Get(id_, [this] { return FindOrAddRing(); });
  }

  Ring* FindOrAddRing() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (Ring* ring = rings_; ring != nullptr; ring = ring->next_) {
      // A thread id reused: this thread continues the ended thread's ring.
      if (ring->owner_ == self) return ring;
    }
    void* storage = Allocator::Malloc(sizeof(Ring));
    if (storage == nullptr) return nullptr;
    void* bytes = Allocator::Malloc(kRingBytes + kLine);
    if (bytes == nullptr) {
      Allocator::Free(storage);
      return nullptr;
    }
    Ring* ring = new (storage) Ring();
    ring->storage_ = bytes;
    // Aligned to a line, so that item starts are too.
    ring->bytes_ = static_cast<std::uint8_t*>(bytes) +
                   ((kLine - reinterpret_cast<std::uintptr_t>(bytes) % kLine) % kLine);
    ring->owner_ = self;
    ring->next_ = rings_;
    rings_ = ring;
    return ring;
  }

  const std::uint64_t id_;
  std::mutex mutex_;
  Ring* rings_ = nullptr;  // under mutex_; read unlocked only by the destructor
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_PRODUCER_BYTE_RINGS_H_
