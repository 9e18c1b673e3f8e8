// An atomic alone on its cache line, whatever the alignment of the storage:
// a word one thread reads or bumps per message must not share its line with
// words other threads write (each of their writes would make the next read
// a cache miss). Padding, not alignas: the library's allocator promises only
// the default alignment, and the linker packs other variables behind an
// aligned one.
#ifndef QUENDALITH_FOUNDATIONS_LONE_ATOMIC_H_
#define QUENDALITH_FOUNDATIONS_LONE_ATOMIC_H_

#include <atomic>
#include <cstddef>

namespace quendalith {

template <typename T>
struct LoneAtomic {
  static constexpr std::size_t kPad = 64 - sizeof(std::atomic<T>);
  char before[kPad];
  std::atomic<T> value{0};
  char after[kPad];
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_LONE_ATOMIC_H_
