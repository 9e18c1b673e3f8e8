// Cache-line prefetches for data another core made: a loop over objects
// that were written on another thread asks for the lines of an object some
// iterations ahead, so that the misses overlap instead of each stalling
// the loop in turn.
//
// A prefetch never faults: the lines may lie outside any object (a block's
// size word in front of it) and the pointer may be stale.
#pragma once

#include <cstddef>

namespace quendalith {

inline constexpr std::ptrdiff_t kCacheLine = 64;

// A read-for-ownership prefetch, for lines that will be written (a freed
// block's link word). The compiler's write hint becomes a plain read
// prefetch without -mprfchw; CPUs without PREFETCHW treat it as a no-op.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// A read prefetch into every cache level. Written as an instruction, not
// as the compiler's builtin: GCC 12 at -O2 drops the builtin from some
// loops (a prefetch of a message ahead of the one being decoded vanished).
inline void PrefetchForRead(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0);
#endif
}

// The lines from `before` bytes in front of `p` up to `after` bytes past
// it, for writing when `write`.
inline void PrefetchLines(const void* p, std::ptrdiff_t before, std::ptrdiff_t after,
                          bool write) {
  const char* bytes = static_cast<const char*>(p);
  for (std::ptrdiff_t at = -before; at < after; at += kCacheLine) {
    if (write) {
      PrefetchForWrite(bytes + at);
    } else {
      PrefetchForRead(bytes + at);
    }
  }
}

}  // namespace quendalith
