// The work of the large-root suites: roots whose slabs are some MiB, of
// lengths that differ from root to root, made, copied and destroyed.
#ifndef QUENDALITH_SCHEMA_OBJECT_TESTING_LARGE_ROOTS_H_
#define QUENDALITH_SCHEMA_OBJECT_TESTING_LARGE_ROOTS_H_

#include <cstdint>

#include "quendalith/c_schema.h"

namespace quendalith::testing_support {

// A root of `bytes` in one buffer (a byte written in each 4 KiB page) and
// `records` small objects (slabs doubling from 512 bytes), and its copy;
// the root itself is destroyed.
inline worker::c::Schema_GenericData* MakeAndCopyLargeRoot(std::uint32_t bytes, int records) {
  using namespace worker::c;  // NOLINT: the exported API, as a host calls it
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  for (int i = 0; i < records; ++i) {
    Schema_Object* record = Schema_AddObject(object, 1);
    Schema_AddInt64(record, 1, i);
    Schema_AddInt64(record, 2, -i);
  }
  std::uint8_t* buffer = Schema_AllocateBuffer(object, bytes);
  for (std::uint32_t at = 0; at < bytes; at += 4096) buffer[at] = static_cast<std::uint8_t>(at >> 12);
  Schema_AddBytes(object, 9, buffer, bytes);
  Schema_GenericData* copy = Schema_CopyGenericData(data);
  Schema_DestroyGenericData(data);
  return copy;
}

// The payload length of root `i` of thread `t`: 1 to `largest_mib` MiB less
// a varying tail of up to 512 KiB, so slabs of many sizes come and go on
// every thread.
inline std::uint32_t LargeRootBytes(int i, int t, std::uint32_t largest_mib) {
  const std::uint32_t mib = 1 + static_cast<std::uint32_t>(i * 13 + t) % largest_mib;
  return (mib << 20) - static_cast<std::uint32_t>((i * 40503) % (512 * 1024));
}

// Its record count: up to 20,000.
inline int LargeRootRecords(int i) { return (i * 2731) % 20000; }

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_SCHEMA_OBJECT_TESTING_LARGE_ROOTS_H_
