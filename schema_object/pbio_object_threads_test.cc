#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "quendalith/c_schema.h"
#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::ExhaustedRoot;

// Roots on different threads may run out of memory at the same time: each
// hands out the one shared empty object, which every thread then reads and
// tries to write at once (ThreadSanitizer reports any write that lands).
TEST(PbioSharedEmptyThreads, RootsOutOfMemoryOnSeveralThreadsShareItSafely) {
  using namespace worker::c;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  static const std::uint8_t kWire[] = {0x08, 0x01};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      ExhaustedRoot root;
      for (int i = 0; i < kRounds; ++i) {
        Schema_Object* object = (i % 2 == 0) ? Schema_GetObject(root.object(), 3)
                                             : Schema_AddObject(root.object(), 4);
        Schema_AddInt32(object, 1, i);
        Schema_AddObject(object, 2);
        Schema_Clear(object);
        (void)Schema_MergeFromBuffer(object, kWire, sizeof kWire);
        std::uint8_t byte = 0;
        if (Schema_GetWriteBufferLength(object) != 0 ||
            Schema_SerializeToBuffer(object, &byte, 0) != 1 ||
            Schema_GetInt32Count(object, 1) != 0 || Schema_GetObjectCount(object, 2) != 0 ||
            Schema_GetObject(object, 2) != object || Schema_GetError(object) == nullptr) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace pbio
