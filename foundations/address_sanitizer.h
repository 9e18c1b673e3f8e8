#pragma once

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
