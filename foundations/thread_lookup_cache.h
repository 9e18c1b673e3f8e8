// concurrency::ThreadLookupCache: a thread's recent finds of per-object
// state (its producer ring in a queue), so that the hot path skips the
// object's locked registry. Objects are told apart by an id from
// NewLookupId, which, unlike an address, is never reused: a stale entry of
// a destroyed object can never match a new one.
#ifndef QUENDALITH_FOUNDATIONS_THREAD_LOOKUP_CACHE_H_
#define QUENDALITH_FOUNDATIONS_THREAD_LOOKUP_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quendalith::concurrency {

inline std::uint64_t NewLookupId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One direct-mapped cache per thread and per Value type.
template <typename Value>
class ThreadLookupCache {
 public:
  // The cached value for `id`, or find()'s (cached unless null).
  template <typename Find>
  static Value* Get(std::uint64_t id, Find&& find) {
    Entry& entry = entries_[id % kEntries];
    if (entry.id == id) return reinterpret_cast<Value*>(~entry.value_inverted);
    Value* value = find();
    if (value != nullptr) entry = {id, ~reinterpret_cast<std::uintptr_t>(value)};
    return value;
  }

 private:
  // The value's address inverted: an entry outlives its object, and a leak
  // check would take the address for a reference to whatever block is
  // later made there.
  struct Entry {
    std::uint64_t id = 0;
    std::uintptr_t value_inverted = 0;
  };
  static constexpr std::size_t kEntries = 16;
  static inline thread_local Entry entries_[kEntries];
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_THREAD_LOOKUP_CACHE_H_
