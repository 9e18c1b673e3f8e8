#pragma once

#include <cstddef>

// QW_ADDRESS_SANITIZER is defined when AddressSanitizer instruments this
// build (GCC or Clang), with its interface for poisoning kept blocks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QW_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QW_ADDRESS_SANITIZER)
#define QW_ADDRESS_SANITIZER 1
#endif
#ifdef QW_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

// Whether LeakSanitizer is in the process (the host's build or this one):
// its interface is then defined, and blocks a cache keeps for reuse must
// hold no stale address of a block the host may lose, since the check
// takes every word of a live block for a reference.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
namespace quendalith {

// Marks `size` bytes at `block` unusable (a block a cache keeps) or usable
// again under AddressSanitizer; nothing in other builds.
inline void PoisonBytes(void* block, std::size_t size) {
#ifdef QW_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

inline void UnpoisonBytes(void* block, std::size_t size) {
#ifdef QW_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

inline bool LeakCheckerPresent() {
  static const bool present = &__lsan_do_recoverable_leak_check != nullptr;
  return present;
}
}  // namespace quendalith
