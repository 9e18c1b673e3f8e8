// Parses arbitrary bytes as an object, reads every field through every typed
// read (nested objects included, which parses them), then measures and
// writes the object again and parses what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "schema_object/pbio.h"

namespace {

template <typename V, typename Count, typename Get, typename Index, typename List>
void ReadType(Pbio_Object* object, std::uint32_t id, Count count, Get get, Index index, List list) {
  const std::uint32_t n = count(object, id);
  std::vector<V> all(n);
  list(object, id, all.data());
  const V last = get(object, id);
  if (n > 0 && std::memcmp(&last, &all[n - 1], sizeof(V)) != 0) std::abort();
  for (std::uint32_t i = 0; i < n && i < 64; ++i) {
    const V one = index(object, id, i);
    if (std::memcmp(&one, &all[i], sizeof(V)) != 0) std::abort();
  }
  (void)index(object, id, n);
}

#define READ(T, V) \
  ReadType<V>(object, id, Pbio_Get##T##Count, Pbio_Get##T, Pbio_Index##T, Pbio_Get##T##List)

constexpr int kShallow = 1000;  // a depth that stops the descent at once

void ReadAll(Pbio_Object* object, int depth) {
  // No input, however malformed, leaves a record of field number 0, and
  // records stay sorted by id whatever order the input had.
  for (std::uint64_t r = 0; r < object->count; ++r) {
    if (object->records[r].field_id == 0) std::abort();
    if (r > 0 && object->records[r].field_id < object->records[r - 1].field_id) std::abort();
  }
  std::vector<std::uint32_t> ids(Pbio_GetUniqueFieldIdCount(object));
  Pbio_GetUniqueFieldIds(object, ids.data());
  // Single values read in ascending id order (with absent ids between)
  // take the getters' shortcut; each must be the field's last element.
  for (std::uint32_t id : ids) {
    const std::int32_t value = Pbio_GetInt32(object, id);
    const std::uint64_t fixed = Pbio_GetFixed64(object, id + 1);
    const std::uint32_t n = Pbio_GetInt32Count(object, id);
    if (value != (n == 0 ? 0 : Pbio_IndexInt32(object, id, n - 1))) std::abort();
    const std::uint32_t m = Pbio_GetFixed64Count(object, id + 1);
    if (fixed != (m == 0 ? 0 : Pbio_IndexFixed64(object, id + 1, m - 1))) std::abort();
  }
  for (std::uint32_t id : ids) {
    READ(Float, float);
    READ(Double, double);
    READ(Bool, std::uint8_t);
    READ(Int32, std::int32_t);
    READ(Int64, std::int64_t);
    READ(Uint32, std::uint32_t);
    READ(Uint64, std::uint64_t);
    READ(Sint32, std::int32_t);
    READ(Sint64, std::int64_t);
    READ(Fixed32, std::uint32_t);
    READ(Fixed64, std::uint64_t);
    READ(Sfixed32, std::int32_t);
    READ(Sfixed64, std::int64_t);
    const std::uint32_t bytes = Pbio_GetBytesCount(object, id);
    for (std::uint32_t i = 0; i < bytes; ++i) {
      const std::uint8_t* data = Pbio_IndexBytes(object, id, i);
      const std::uint32_t length = Pbio_IndexBytesLength(object, id, i);
      volatile std::uint8_t sink = 0;
      for (std::uint32_t b = 0; b < length; ++b) sink = sink ^ data[b];
    }
    if (depth >= pbio::kMaxDepth + 20) continue;  // past the writer's limit on purpose
    // Occurrences are read on their own one level deep only: the merged
    // object shares their nested objects, and reading both all the way down
    // would double the work at every level.
    const std::uint32_t objects = Pbio_GetObjectCount(object, id);
    for (std::uint32_t i = 0; objects > 1 && i < objects; ++i) {
      ReadAll(Pbio_IndexObject(object, id, i), kShallow);
    }
    if (objects > 0) ReadAll(Pbio_GetObject(object, id), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 20) return 0;
  Pbio_Root* root = Pbio_Create();
  Pbio_Object* object = Pbio_GetRootObject(root);
  (void)Pbio_MergeFromBuffer(object, data, static_cast<std::uint32_t>(size));
  ReadAll(object, 0);
  // Reading opens nothing deeper than can be written: whatever was parsed
  // and read can be measured and written again.
  const std::uint32_t length = Pbio_GetWriteBufferLength(object);
  if (length >= pbio::kMaxObjectLength) std::abort();
  {
    std::vector<std::uint8_t> out(length);
    if (Pbio_WriteToBuffer(object, out.data(), length) != 1) std::abort();
    Pbio_Root* again = Pbio_Create();
    // What the library writes, it parses.
    if (Pbio_MergeFromBuffer(Pbio_GetRootObject(again), out.data(), length) != 1) std::abort();
    ReadAll(Pbio_GetRootObject(again), 0);
    Pbio_Destroy(again);
  }
  Pbio_Destroy(root);
  return 0;
}
