// concurrency::producer_ring_queue: a bounded multi-producer, single-consumer
// queue for the upstream hand-off, where one thread usually sends many
// small items in a row to one consumer thread.
//
// Each producing thread gets its own single-producer ring (found through a
// small thread-local cache), so a push writes only lines its own thread
// wrote last: the slot, the ring's tail, and one shared counter of queued
// items. That counter is the push's only locked operation; it bounds the
// queue as a whole, orders the wake-up checks below, and lets the consumer
// sleep only when nothing at all is queued. Order is first in, first out
// per producing thread; items of different producers may interleave.
//
// - push waits while `capacity` items are queued (or while the thread's
//   own ring is full: a ring holds at most kMaxRingSlots); it fails at once
//   (item untouched) for capacity 0, once shut down, or without memory for
//   the thread's ring. try_push never waits: it fails where push would
//   wait as well. push_past_bound never waits either: where push would
//   wait it queues the item all the same, past `capacity` (the thread's
//   ring then links further segments past kMaxRingSlots), for a producer
//   whose consumer may be waiting on that very producer. Later pushes
//   wait until the queue is back under its bounds.
// - pop_bulk is for the one consumer thread: waits for an item, then takes
//   what is published up to `max`. After shutdown it still returns the
//   items already queued and 0 once none is left.
// - clear_after_shutdown (consumer's role, the consumer thread having
//   ended): waits for pushes already past their shut-down check, then
//   destroys every queued item.
// - The destructor destroys what is still queued; nothing may run
//   concurrently with it.
//
// Wake-ups. The consumer sleeps with `consumer_sleeping_` set and checks
// `queued_` after setting it; a producer adds to `queued_` (a locked
// read-modify-write, a full barrier) before it reads the flag, so one of
// them always sees the other. Only the producer that clears the flag
// wakes the consumer: one wake per sleep, not per item. Producers waiting
// for room use the mirror image (`space_waiters_`, checked by the consumer
// after it subtracts what it took).
//
// Memory: one ring per producing thread, from Allocator::Malloc, kept
// until the queue is destroyed (a thread id reused later adopts it). A ring
// starts with kFirstRingSlots slots and grows only when it is full, so a
// thread that sends little holds little: the producer then links a segment
// kRingGrowth times the size, where its items continue, and the consumer
// frees the old one once it has read it to the end. Few and large steps:
// a burst that needs the whole ring pays two growths, not six.
#ifndef QUENDALITH_FOUNDATIONS_PRODUCER_RING_QUEUE_H_
#define QUENDALITH_FOUNDATIONS_PRODUCER_RING_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "foundations/allocator.h"
#include "foundations/prefetch.h"
#include "foundations/thread_lookup_cache.h"
#include "foundations/spin_wait.h"

namespace quendalith::concurrency {

template <typename T>
class producer_ring_queue {
  struct Ring;

 public:
  using value_type = T;
  static constexpr std::uint64_t kMaxRingSlots = 1u << 16;
  static constexpr std::uint64_t kFirstRingSlots = 64;
  static constexpr std::uint64_t kRingGrowth = 8;

  explicit producer_ring_queue(std::uint64_t capacity)
      : capacity_(capacity),
        ring_slots_(std::bit_ceil(std::clamp<std::uint64_t>(capacity, 1, kMaxRingSlots))),
        id_(NewLookupId()) {}
  producer_ring_queue(const producer_ring_queue&) = delete;
  producer_ring_queue& operator=(const producer_ring_queue&) = delete;
  ~producer_ring_queue() {
    Ring* ring = rings_.load(std::memory_order_acquire);
    while (ring != nullptr) {
      Segment* segment = ring->consumer_segment;
      for (std::uint64_t h = ring->head.load(); h != ring->tail.load(); ++h) {
        while (h == segment->limit.load()) segment = segment->next.load();
        segment->slot(h)->~T();
      }
      for (segment = ring->consumer_segment; segment != nullptr;) {
        Segment* after = segment->next.load();
        Allocator::Free(segment);
        segment = after;
      }
      Ring* next = ring->next;
      ring->~Ring();
      Allocator::Free(ring);
      ring = next;
    }
  }

  [[nodiscard]] bool push(T&& item) {
    const place taken = reserve();
    if (!taken) return false;
    publish(taken, std::move(item));
    return true;
  }

  // push without waiting: also false (item untouched) while the queue or
  // this thread's ring is full.
  [[nodiscard]] bool try_push(T&& item) {
    if (capacity_ == 0 || shut_down_.load(std::memory_order_relaxed)) return false;
    Ring* ring = ProducerRing();
    if (ring == nullptr) return false;
    const std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    if (!HasRoom(ring, tail)) return false;
    const std::uint64_t before = queued_.fetch_add(1);
    // As in reserve: a later shutdown sees this add and waits for it.
    if (shut_down_.load() || before >= capacity_) {
      place refused;
      cancel(refused);  // a producer waiting for room may have seen the add
      return false;
    }
    place taken;
    taken.ring_ = ring;
    publish(taken, std::move(item));
    return true;
  }

  // push that never waits: past the bounds when full. Fails (item
  // untouched) as push does: capacity 0, shut down, or no memory.
  [[nodiscard]] bool push_past_bound(T&& item) {
    if (capacity_ == 0 || shut_down_.load(std::memory_order_relaxed)) return false;
    Ring* ring = ProducerRing();
    if (ring == nullptr) return false;
    const std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    if (!HasRoom(ring, tail) && !RoomPastBound(ring, tail)) return false;
    queued_.fetch_add(1);
    // As in reserve: a later shutdown sees this add and waits for it.
    if (shut_down_.load()) {
      place refused;
      cancel(refused);
      return false;
    }
    place taken;
    taken.ring_ = ring;
    publish(taken, std::move(item));
    return true;
  }

  // push in two steps, for a producer that fills what the item refers to
  // after it has its place: reserve takes the place (waiting for room as
  // push does; false, with nothing taken, where push fails), and publish
  // (or cancel) must follow on the same thread, without waiting for
  // anything in between. So the producer's locked operation comes before
  // its writes, which then drain in the background instead of stalling it.
  class place {
   public:
    explicit operator bool() const { return ring_ != nullptr; }

   private:
    friend class producer_ring_queue;
    Ring* ring_ = nullptr;
  };
  [[nodiscard]] place reserve() {
    if (capacity_ == 0 || shut_down_.load(std::memory_order_relaxed)) return {};
    Ring* ring = ProducerRing();
    if (ring == nullptr) return {};
    const std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    while (!HasRoom(ring, tail)) {
      WaitForSpace([&] { return ring->head.load() != ring->cached_head; });
      if (shut_down_.load()) return {};
    }
    for (;;) {
      const std::uint64_t before = queued_.fetch_add(1);
      // After the barrier of the add: a shutdown that comes later sees this
      // reservation in `queued_` and waits for it (clear_after_shutdown).
      if (shut_down_.load()) {
        queued_.fetch_sub(1);
        return {};
      }
      if (before < capacity_) {
        place taken;
        taken.ring_ = ring;
        return taken;
      }
      queued_.fetch_sub(1);
      WaitForSpace([&] { return queued_.load() < capacity_; });
      if (shut_down_.load()) return {};
    }
  }

  // `taken` from reserve on this thread: its ring has a free slot.
  void publish(place taken, T&& item) {
    Ring* ring = taken.ring_;
    const std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    Segment* segment = ring->producer_segment;
    new (segment->slot(tail)) T(std::move(item));
    ring->tail.store(tail + 1, std::memory_order_release);
    // The consumer read the slots a few pushes ahead last: their line is
    // asked for now, so the store into it does not hold up the stores
    // behind it (and the next locked operation) when its turn comes.
    PrefetchForWrite(segment->slot(tail + kSlotPrefetchAhead));
    // Ordered after the add of reserve (a locked instruction), so this read
    // cannot miss a consumer that went to sleep before seeing the item.
    if (consumer_sleeping_.load() && consumer_sleeping_.exchange(false)) {
      { std::lock_guard lock(mutex_); }
      consumer_wake_.notify_one();
    }
  }

  // Gives a reserved place back unused.
  void cancel(place) {
    queued_.fetch_sub(1);
    if (space_waiters_.load() != 0) {
      { std::lock_guard lock(mutex_); }
      space_.notify_all();
    }
  }

  std::size_t pop_bulk(T* items, std::size_t max) {
    if (max == 0) return 0;
    unsigned unpublished_rounds = 0;
    for (;;) {
      if (const std::size_t taken = TakePublished(items, max); taken != 0) return taken;
      if (shut_down_.load()) return 0;
      // Queued but not yet published: a producer is between its add and its
      // tail store; it will be there in a moment.
      if (queued_.load() != 0) {
        // A reserving producer fills its item first (a few hundred
        // nanoseconds at most): pause a little before giving the core away.
        for (int pause = 0; pause < 64; ++pause) {
          CpuPause();
        }
        if (++unpublished_rounds % 16 == 0) std::this_thread::yield();
        continue;
      }
      if (SpinForItems()) continue;
      std::unique_lock lock(mutex_);
      for (;;) {
        // Every check is preceded by setting the flag (see the top).
        consumer_sleeping_.store(true);
        if (queued_.load() != 0 || shut_down_.load()) break;
        consumer_wake_.wait(lock);
      }
      consumer_sleeping_.store(false, std::memory_order_relaxed);
    }
  }

  void clear_after_shutdown() {
    T items[16];
    for (;;) {
      while (const std::size_t taken = TakePublished(items, 16)) {
        for (std::size_t i = 0; i < taken; ++i) items[i] = T();
      }
      if (queued_.load() == 0) return;
      std::this_thread::yield();
    }
  }

  // Ends every wait for good; later pushes fail.
  void shutdown() {
    shut_down_.store(true);
    { std::lock_guard lock(mutex_); }
    consumer_wake_.notify_all();
    space_.notify_all();
  }
  bool is_shut_down() const { return shut_down_.load(); }

  // Items queued and not yet taken (a push in progress may count already).
  std::uint64_t size() const { return queued_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  // Fields on separate lines by padding (the allocator promises only the
  // default alignment): the producer's, the consumer's, and the constant
  // ones read by both.
  //
  // A ring's items live in a chain of segments. The producer fills the
  // last one; when it is full it sets the segment's `limit` (the index of
  // its first item elsewhere) and `next`, and goes on in the new segment.
  // Both are stored before the tail that passes `limit`, so a consumer
  // that read such a tail (acquire) sees them too.
  struct Segment {
    std::atomic<std::uint64_t> limit{UINT64_MAX};
    std::atomic<Segment*> next{nullptr};
    std::uint64_t mask = 0;
    char pad[8];
    std::uint64_t size() const { return mask + 1; }
    T* slots() { return reinterpret_cast<T*>(this + 1); }
    T* slot(std::uint64_t index) { return slots() + (index & mask); }
  };
  static_assert(sizeof(Segment) % alignof(T) == 0 && alignof(T) <= 16);

  struct Ring {
    char pad0[64];
    std::atomic<std::uint64_t> tail{0};  // written by the producer
    std::uint64_t cached_head = 0;       // producer only
    Segment* producer_segment = nullptr;
    std::uint64_t segment_first = 0;     // index of the producer segment's first item
    char pad1[64];
    std::atomic<std::uint64_t> head{0};  // written by the consumer
    Segment* consumer_segment = nullptr;
    char pad2[64];
    std::thread::id owner;
    Ring* next = nullptr;
  };

  static Segment* NewSegment(std::uint64_t slots) {
    void* storage = Allocator::Malloc(sizeof(Segment) + slots * sizeof(T));
    if (storage == nullptr) return nullptr;
    Segment* segment = new (storage) Segment();
    segment->mask = slots - 1;
    return segment;
  }

  // Producer: items in its own segment.
  static std::uint64_t Used(const Ring* ring, std::uint64_t tail) {
    return tail - std::max(ring->cached_head, ring->segment_first);
  }

  // Producer: true when its segment has a free slot at `tail`, after
  // growing it if full. False while the ring as a whole (older segments
  // included) holds ring_slots_ items, and without memory to grow.
  bool HasRoom(Ring* ring, std::uint64_t tail) {
    const std::uint64_t size = ring->producer_segment->size();
    if (Used(ring, tail) != size && tail - ring->cached_head < ring_slots_) return true;
    ring->cached_head = ring->head.load(std::memory_order_acquire);
    if (tail - ring->cached_head >= ring_slots_) return false;
    if (Used(ring, tail) != size) return true;
    return LinkSegment(ring, tail, std::min(size * kRingGrowth, ring_slots_));
  }

  // Producer, where HasRoom found no room: a free slot at `tail` past the
  // ring's bound, in a further segment of the same size when its segment
  // is full. False without memory for it.
  static bool RoomPastBound(Ring* ring, std::uint64_t tail) {
    const std::uint64_t size = ring->producer_segment->size();
    if (Used(ring, tail) != size) return true;
    return LinkSegment(ring, tail, size);
  }

  // Producer: goes on at `tail` in a new segment of `slots` slots.
  static bool LinkSegment(Ring* ring, std::uint64_t tail, std::uint64_t slots) {
    Segment* grown = NewSegment(slots);
    if (grown == nullptr) return false;
    Segment* full = ring->producer_segment;
    full->limit.store(tail, std::memory_order_relaxed);
    full->next.store(grown, std::memory_order_relaxed);
    ring->producer_segment = grown;
    ring->segment_first = tail;
    return true;
  }

  Ring* ProducerRing() {
    return ThreadLookupCache<Ring>::Get(id_, [this] { return FindOrAddRing(); });
  }

  Ring* FindOrAddRing() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(registry_mutex_);
    for (Ring* ring = rings_.load(std::memory_order_relaxed); ring != nullptr; ring = ring->next) {
      if (ring->owner == self) {
        // A thread id reused: this thread continues the ended thread's ring.
        ring->cached_head = ring->head.load(std::memory_order_acquire);
        return ring;
      }
    }
    void* storage = Allocator::Malloc(sizeof(Ring));
    if (storage == nullptr) return nullptr;
    Segment* segment = NewSegment(std::min(kFirstRingSlots, ring_slots_));
    if (segment == nullptr) {
      Allocator::Free(storage);
      return nullptr;
    }
    Ring* ring = new (storage) Ring();
    ring->producer_segment = segment;
    ring->consumer_segment = segment;
    ring->owner = self;
    ring->next = rings_.load(std::memory_order_relaxed);
    rings_.store(ring, std::memory_order_release);
    return ring;
  }

  // Consumer: moves published items out, ring by ring, up to `max`.
  std::size_t TakePublished(T* items, std::size_t max) {
    std::size_t taken = 0;
    for (Ring* ring = rings_.load(std::memory_order_acquire); ring != nullptr && taken < max;
         ring = ring->next) {
      std::uint64_t head = ring->head.load(std::memory_order_relaxed);
      const std::uint64_t tail = ring->tail.load(std::memory_order_acquire);
      if (head == tail) continue;
      Segment* segment = ring->consumer_segment;
      std::uint64_t limit = segment->limit.load(std::memory_order_relaxed);
      for (; head != tail && taken < max; ++head) {
        if (head == limit) {
          // Read to its end: the producer went on in the next one for good.
          Segment* next = segment->next.load(std::memory_order_relaxed);
          Allocator::Free(segment);
          segment = next;
          ring->consumer_segment = segment;
          limit = segment->limit.load(std::memory_order_relaxed);
        }
        T* slot = segment->slot(head);
        items[taken++] = std::move(*slot);
        slot->~T();
      }
      ring->head.store(head, std::memory_order_release);
    }
    if (taken == 0) return 0;
    // The subtraction is a barrier between the head stores above and the
    // read of the waiting producers (their mirror of the consumer's sleep).
    queued_.fetch_sub(taken);
    if (space_waiters_.load() != 0) {
      { std::lock_guard lock(mutex_); }
      space_.notify_all();
    }
    return taken;
  }

  // A few microseconds of pauses before the consumer sleeps; true when an
  // item (or the shutdown) came meanwhile. The count is read only every
  // kPausesPerCheck pauses: each read takes its line from the producer's
  // core, whose next push then waits to get it back, so a tight spin
  // would slow down the very pushes it waits for.
  bool SpinForItems() const {
    for (int check = 0; check < kSpinChecks; ++check) {
      for (int pause = 0; pause < kPausesPerCheck; ++pause) {
        CpuPause();
      }
      if (queued_.load(std::memory_order_relaxed) != 0 ||
          shut_down_.load(std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  static constexpr std::uint64_t kSlotPrefetchAhead = (4 * 64 + sizeof(T) - 1) / sizeof(T);
  static constexpr int kSpinChecks = 6;
  static constexpr int kPausesPerCheck = 8;

  template <typename Ready>
  void WaitForSpace(Ready ready) {
    // The consumer usually takes a whole run within a microsecond: a short
    // spin spares both sides the sleep and the wake-up.
    for (int round = 0; round < 32; ++round) {
      if (ready() || shut_down_.load(std::memory_order_relaxed)) return;
      CpuPause();
    }
    std::unique_lock lock(mutex_);
    space_waiters_.fetch_add(1);
    while (!ready() && !shut_down_.load()) space_.wait(lock);
    space_waiters_.fetch_sub(1);
  }

  const std::uint64_t capacity_;
  const std::uint64_t ring_slots_;
  const std::uint64_t id_;
  std::atomic<Ring*> rings_{nullptr};
  std::mutex registry_mutex_;
  // Written by every push and pop: a line of its own.
  char pad0_[64];
  std::atomic<std::uint64_t> queued_{0};
  char pad1_[64];
  // Read by every push, written only around sleeps and at shutdown.
  std::atomic<bool> consumer_sleeping_{false};
  std::atomic<bool> shut_down_{false};
  std::atomic<std::uint32_t> space_waiters_{0};
  char pad2_[64];
  std::mutex mutex_;
  std::condition_variable consumer_wake_;
  std::condition_variable space_;
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_PRODUCER_RING_QUEUE_H_
