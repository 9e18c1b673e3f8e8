// Cache-line prefetches for data another core made: a loop over objects
// that were written on another thread asks for the lines of an object some
// iterations ahead, so that the misses overlap instead of each stalling
// the loop in turn.
//
// A prefetch never faults: the lines may lie outside any object (a block's
// size word in front of it) and the pointer may be stale.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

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

#if defined(__x86_64__)
// Whether the CPU has CLFLUSHOPT (CPUID leaf 7, EBX bit 23); older ones
// fault on it.
inline bool HasClflushopt() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 23)) != 0;
  }();
  return has;
}
#endif

// Writes back and drops the lines of the `size` bytes at `p` from every
// cache, without waiting for them. For memory another core rewrites next:
// its stores then find the lines in memory, where their read-for-ownership
// prefetch works, instead of in this core's cache, which on some core
// pairs costs each of them a whole transfer. Nothing on CPUs without
// CLFLUSHOPT.
inline void EvictLines(const void* p, std::size_t size) {
#if defined(__x86_64__)
  if (!HasClflushopt() || size == 0) return;
  // Every line the bytes touch, also the last one of an unaligned range.
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = first + size;
  for (std::uintptr_t line = first & ~std::uintptr_t{kCacheLine - 1}; line < end;
       line += kCacheLine) {
    asm volatile("clflushopt %0" : "+m"(*reinterpret_cast<char*>(line)));
  }
#else
  (void)p;
  (void)size;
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
