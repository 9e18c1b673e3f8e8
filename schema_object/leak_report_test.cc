// A host that loses a schema object must get LeakSanitizer's report, even
// when it loses one alone: the pool remembers the block each thread handed
// out last, which must not count as a reference to it. A program of its
// own, as a leak check looks at the whole process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundations/address_sanitizer.h"
#include "quendalith/c_schema.h"

#ifdef QW_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace worker::c;  // NOLINT: the exported API, as a host calls it

// The objects, inverted: a word the leak check does not take for a
// reference to them.
std::uintptr_t hidden[3];

__attribute__((noinline)) void MakeAndHide(int count) {
  for (int i = 0; i < count; ++i) {
    hidden[i] = ~reinterpret_cast<std::uintptr_t>(Schema_CreateComponentData());
  }
}

// Overwrites the stack the objects were made on, so no copy of their
// address is left where the check looks.
__attribute__((noinline)) void ScrubStack() {
  volatile unsigned char bytes[64 * 1024];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 0;
}

bool LeakCheckOn() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return options == nullptr || std::strstr(options, "detect_leaks=0") == nullptr;
}

TEST(LeakReport, EveryLostComponentDataIsReported) {
#ifndef QW_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  if (!LeakCheckOn()) GTEST_SKIP() << "leak detection is off";
  for (int lost = 1; lost <= 3; ++lost) {
    MakeAndHide(lost);
    ScrubStack();
    EXPECT_NE(__lsan_do_recoverable_leak_check(), 0) << lost << " lost";
    for (int i = 0; i < lost; ++i) {
      Schema_DestroyComponentData(reinterpret_cast<Schema_ComponentData*>(~hidden[i]));
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << lost << " destroyed";
  }
#endif
}

}  // namespace
