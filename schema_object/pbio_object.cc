#include "schema_object/pbio_object.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundations/allocator.h"
#include "foundations/hot_path.h"
#include "foundations/thread_caching_pool.h"

namespace pbio {
namespace {

bool IsPositioned(const LookupCursor& cursor) {
  return cursor.interpretation != kInterpretNone || cursor.element_index != 0;
}

// Lower bound of `field_id` starting from `from`: the next two records are
// looked at before a binary search, so ascending reads stay constant time.
std::uint64_t LowerBoundFrom(const Pbio_Object* object, std::uint32_t field_id,
                             std::uint64_t from) {
  const Field* records = object->records;
  const std::uint64_t count = object->count;
  for (int step = 0; step < 2 && from < count; ++step, ++from) {
    if (records[from].field_id >= field_id) return from;
  }
  const Field* found = std::lower_bound(
      records + from, records + count, field_id,
      [](const Field& record, std::uint32_t id) { return record.field_id < id; });
  return static_cast<std::uint64_t>(found - records);
}

}  // namespace

std::uint32_t SkipVarints(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset,
                          std::uint32_t n) {
  while (n > 0 && offset < length) {
    if ((data[offset++] & 0x80) == 0) --n;
  }
  return offset;
}

std::uint32_t CountVarintsInBytes(Field& record) {
  if (record.count != 0) return record.count;
  const auto* data = static_cast<const std::uint8_t*>(record.value.pointer);
  const std::uint32_t length = record.length;
  if (length == 0 || data[length - 1] >= 0x80) return 0;  // ends inside a varint
  // A varint ends at each byte below 0x80. Both loops below run without
  // branches on the data, so the compiler can vectorise them.
  std::uint32_t varints = 0;
  for (std::uint32_t i = 0; i < length; ++i) varints += data[i] < 0x80 ? 1 : 0;
  // Ten continuation bytes in a row are no varint; they need at least ten
  // continuation bytes in all.
  if (length - varints >= 10) {
    std::uint8_t ten_in_a_row = 0;
    for (std::uint32_t i = 9; i < length; ++i) {
      ten_in_a_row |= data[i] & data[i - 1] & data[i - 2] & data[i - 3] & data[i - 4] &
                      data[i - 5] & data[i - 6] & data[i - 7] & data[i - 8] & data[i - 9];
    }
    if ((ten_in_a_row & 0x80) != 0) return 0;
  }
  record.count = varints;
  return varints;
}

std::uint64_t LowerBound(const Pbio_Object* object, std::uint32_t field_id) {
  return LowerBoundFrom(object, field_id, 0);
}

std::uint64_t UpperBound(const Pbio_Object* object, std::uint32_t field_id) {
  const Field* records = object->records;
  const Field* found = std::upper_bound(
      records, records + object->count, field_id,
      [](std::uint32_t id, const Field& record) { return id < record.field_id; });
  return static_cast<std::uint64_t>(found - records);
}

QW_HOT_PATH Field* Append(Pbio_Object* object, std::uint32_t field_id, std::uint32_t count,
                          WireType wire_type, DataType data_type) {
  if (field_id > kMaxFieldId || field_id == 0) {
    SetError(object->root, field_id == 0 ? kErrorFieldIdZero : kErrorFieldIdTooLarge);
    return nullptr;
  }
  const std::uint64_t used = object->count;
  std::uint64_t position = used;
  if (used != 0 && field_id < object->records[used - 1].field_id) {
    position = UpperBound(object, field_id);
  }
  if (used == object->capacity) {
    if (used == kMaxRecords) {
      SetError(object->root, kErrorOutOfMemory);
      return nullptr;
    }
    const std::uint64_t capacity = std::min(2 * used < 6 ? 4 : 2 * used, kMaxRecords);
    auto* grown = static_cast<Field*>(
        object->root->arena.AllocateBytes(capacity * sizeof(Field), alignof(Field)));
    if (grown == nullptr) {
      SetError(object->root, kErrorOutOfMemory);
      return nullptr;
    }
    // Slots are written whole before they are read (the new record below,
    // the others by later additions), so nothing is cleared here.
    if (used != 0) {
      std::memcpy(static_cast<void*>(grown), object->records, position * sizeof(Field));
      std::memcpy(static_cast<void*>(grown + position + 1), object->records + position,
                  (used - position) * sizeof(Field));
    }
    object->records = grown;
    object->capacity = static_cast<std::uint32_t>(capacity);
  } else if (position != used) {
    std::memmove(static_cast<void*>(object->records + position + 1), object->records + position,
                 (used - position) * sizeof(Field));
  }
  // Forgotten only once the record goes in: a failed addition (into the
  // shared empty object too) writes nothing.
  ForgetCount(object);
  Field& record = object->records[position];
  record.field_id = field_id;
  record.wire_type = wire_type;
  record.data_type = data_type;
  record.reserved = 0;
  record.value.scalar = 0;
  record.count = count;
  record.length = 0;
  object->count = static_cast<std::uint32_t>(used + 1);
  // A record inserted in front of the cursor's id shifts the cursor's record.
  if (field_id < object->cursor.field_id) ++object->cursor.record_index;
  return &record;
}

QW_HOT_PATH Field* FindField(Pbio_Object* object, std::uint32_t field_id, std::uint32_t index,
                             InterpretationType interpretation, bool report) {
  LookupCursor& cursor = object->cursor;
  Field* const records = object->records;
  const std::uint64_t used = object->count;
  Field* const end = records + used;
  if (used == 0) {
    // Written only when set: the shared empty object is read from any thread.
    if (IsPositioned(cursor) || cursor.field_id != 0 || cursor.record_index != 0) {
      cursor = LookupCursor{};
    }
    return end;
  }
  bool usable = field_id >= cursor.field_id && cursor.record_index <= used;
  if (usable && field_id == cursor.field_id && IsPositioned(cursor) &&
      (index < cursor.element_index || interpretation != cursor.interpretation)) {
    usable = false;
  }
  if (!usable) cursor = LookupCursor{};
  if (cursor.field_id < field_id) {
    const std::uint64_t found = LowerBoundFrom(object, field_id, cursor.record_index);
    // Even when the id is absent the cursor stays a valid lower bound.
    cursor = LookupCursor{field_id, 0, kInterpretNone, static_cast<std::uint32_t>(found), 0, 0};
  }
  const std::uint64_t start_record = cursor.record_index;
  const std::uint32_t start_offset = cursor.element_offset;
  const std::uint32_t start_byte = cursor.byte_offset;
  std::uint64_t first = cursor.element_index - cursor.element_offset;
  for (std::uint64_t r = start_record; r < used && records[r].field_id == field_id; ++r) {
    Field& record = records[r];
    const std::uint32_t n = ElementCount(report ? object->root : nullptr, record, interpretation);
    if (index - first < n) {
      const auto offset = static_cast<std::uint32_t>(index - first);
      std::uint32_t byte = 0;
      if (interpretation == kInterpretVarint && record.data_type == kBytes) {
        std::uint32_t from_element = 0;
        if (r == start_record && offset >= start_offset) {
          from_element = start_offset;
          byte = start_byte;
        }
        byte = SkipVarints(static_cast<const std::uint8_t*>(record.value.pointer), record.length,
                           byte, offset - from_element);
      }
      cursor = LookupCursor{field_id, index, interpretation, static_cast<std::uint32_t>(r), offset,
                            byte};
      return &record;
    }
    first += n;
  }
  cursor = LookupCursor{};
  return end;
}

QW_HOT_PATH Pbio_Object* NewObject(Pbio_Root* root, std::uint32_t depth) {
  auto* object =
      static_cast<Pbio_Object*>(root->arena.AllocateBytes(sizeof(Pbio_Object), 8));
  if (object == nullptr) {
    SetError(root, kErrorOutOfMemory);
    return nullptr;
  }
  InitObject(object, root, depth);
  return object;
}

bool ReserveRecords(Pbio_Object* object, std::uint64_t records) {
  if (records <= object->capacity) return true;
  if (records > kMaxRecords) {
    SetError(object->root, kErrorOutOfMemory);
    return false;
  }
  auto* grown = static_cast<Field*>(
      object->root->arena.AllocateBytes(records * sizeof(Field), alignof(Field)));
  if (grown == nullptr) {
    SetError(object->root, kErrorOutOfMemory);
    return false;
  }
  if (object->count != 0) {
    std::memcpy(static_cast<void*>(grown), object->records, object->count * sizeof(Field));
  }
  object->records = grown;
  object->capacity = static_cast<std::uint32_t>(records);
  return true;
}

bool SortAppended(Pbio_Object* object, std::uint64_t first) {
  Field* const records = object->records;
  const std::uint64_t count = object->count;
  Field* fresh = records + first;
  const std::uint64_t n = count - first;
  object->cursor = LookupCursor{};
  ForgetCount(object);
  // Natural merge sort of the new records. A strictly descending run is
  // first reversed in place (it holds no equal ids, so no order of equal
  // ids changes): input sent in descending order is then one run.
  for (std::uint64_t i = 0; i + 1 < n;) {
    std::uint64_t j = i + 1;
    while (j < n && fresh[j].field_id < fresh[j - 1].field_id) ++j;
    if (j > i + 1) std::reverse(fresh + i, fresh + j);
    i = j;
  }
  // One ascending run that sorts behind the older records: nothing to merge.
  if (n == 0 || ((first == 0 || records[first - 1].field_id <= fresh[0].field_id) &&
                 std::is_sorted(fresh, fresh + n, FieldCompare))) {
    return true;
  }
  auto* scratch =
      static_cast<Field*>(object->root->arena.AllocateBytes(n * sizeof(Field), alignof(Field)));
  if (scratch == nullptr) {
    SetError(object->root, kErrorOutOfMemory);
    return false;
  }
  auto run_end = [n](const Field* data, std::uint64_t from) {
    std::uint64_t end = from + 1;
    while (end < n && data[end].field_id >= data[end - 1].field_id) ++end;
    return end;
  };
  // Merges neighbouring runs pass by pass, between the array and the
  // scratch, until one run is left; on equal ids the earlier run goes first.
  Field* from = fresh;
  Field* to = scratch;
  while (n > 0 && run_end(from, 0) < n) {
    for (std::uint64_t start = 0; start < n;) {
      const std::uint64_t middle = run_end(from, start);
      const std::uint64_t end = middle < n ? run_end(from, middle) : n;
      std::merge(from + start, from + middle, from + middle, from + end, to + start, FieldCompare);
      start = end;
    }
    std::swap(from, to);
  }
  if (from != scratch) std::copy(from, from + n, scratch);
  // Merge with the older records from the back, into the array itself; on
  // equal ids the new record goes behind.
  std::uint64_t left = first;
  std::uint64_t right = n;
  std::uint64_t out = count;
  while (right > 0) {
    if (left > 0 && records[left - 1].field_id > scratch[right - 1].field_id) {
      records[--out] = records[--left];
    } else {
      records[--out] = scratch[--right];
    }
  }
  return true;
}

constinit thread_local detail::MeasuredNote detail::measured_note;

void NoteMeasuredLength(const Pbio_Object* object, std::uint64_t length) {
  detail::measured_note = detail::MeasuredNote{~reinterpret_cast<std::uintptr_t>(object), length};
}

bool LastMeasuredLength(const Pbio_Object* object, std::uint64_t* length) {
  const detail::MeasuredNote& note = detail::measured_note;
  if (note.object_inverted != ~reinterpret_cast<std::uintptr_t>(object)) return false;
  *length = note.length;
  return true;
}

namespace {

void* NoMemory(std::uint64_t /*size*/, void* /*user*/) { return nullptr; }
void NothingToFree(void* /*block*/, std::uint64_t /*size*/, void* /*user*/) {}
constexpr SlabSource kNoMemorySource{&NoMemory, &NothingToFree, nullptr};

}  // namespace

// Constant-initialised, so it is whole before any code runs. Its arena has
// no slab and a source that never gives memory: carving and new slabs fail
// without writing to it.
constinit Pbio_Root detail::shared_empty_root{
    kErrorOutOfMemory, SlabAllocator{&kNoMemorySource, 0, nullptr, nullptr},
    Pbio_Object{&detail::shared_empty_root, nullptr, 0, 0, LookupCursor{}, 0, 0, CountCache{}}};

}  // namespace pbio


Pbio_Root* Pbio_Create() {
  return Pbio_Create2(&quendalith::Allocator::AllocateStateful,
                      &quendalith::Allocator::DeallocateStateful, nullptr);
}

namespace {

// The library allocator's functions, shared by every root that uses them.
constexpr pbio::SlabSource kLibrarySource{&quendalith::Allocator::AllocateStateful,
                                          &quendalith::Allocator::DeallocateStateful, nullptr};
// The same functions, held instead by a root the pool counted on its
// thread (made while a connection lived), so its end is counted alike.
constexpr pbio::SlabSource kLibrarySourceCountedPerThread = kLibrarySource;

// The arena's source for the lifetime of the root: the shared record, or
// null when it is another; a root on another source keeps a copy of it in
// its first slab.
const pbio::SlabSource* SharedSource(const pbio::SlabSource& source) {
  return source.allocate == kLibrarySource.allocate && source.free == kLibrarySource.free &&
                 source.user == nullptr
             ? &kLibrarySource
             : nullptr;
}

// Places the root record at the start of the arena's first slab. `arena`
// takes its slabs from `source`, which may be a temporary.
Pbio_Root* InitRoot(pbio::SlabAllocator& arena, const pbio::SlabSource& source) {
  void* block = arena.AllocateBytes(sizeof(Pbio_Root), 8);
  if (block == nullptr) return nullptr;
  const pbio::SlabSource* kept = SharedSource(source);
  if (kept == nullptr) {
    // Behind the root record; the first slab has room for it (Pbio_CreateSized
    // asks for it).
    void* copy = arena.AllocateBytes(sizeof(pbio::SlabSource), 8);
    if (copy == nullptr) {
      arena.FreeAll();
      return nullptr;
    }
    kept = new (copy) pbio::SlabSource(source);
  }
  arena.source = kept;
  // The pool gives its stock back when the last root and connection are
  // gone, not while a schema-only program still uses it.
  if (kept == &kLibrarySource && quendalith::thread_caching_pool::AddRoot()) {
    arena.source = &kLibrarySourceCountedPerThread;
  }
  auto* root = new (block) Pbio_Root;
  root->error = nullptr;
  root->arena = arena;
  pbio::InitObject(&root->root_object, root);
  return root;
}

}  // namespace

QW_HOT_PATH Pbio_Root* Pbio_Create2(pbio::AllocateFunction allocate, pbio::FreeFunction free,
                                    void* user) {
  const pbio::SlabSource source{allocate, free, user};
  pbio::SlabAllocator arena{&source, 0, nullptr, nullptr};
  return InitRoot(arena, source);
}

std::uint64_t Pbio_FirstSlabBytes(std::uint64_t data_bytes) {
  constexpr std::uint64_t kRootBytes = (sizeof(Pbio_Root) + 7) & ~std::uint64_t{7};
  return pbio::SlabAllocator::kSlabHeaderSize + kRootBytes + data_bytes;
}

Pbio_Root* Pbio_CreateSized(std::uint64_t first_slab_bytes, pbio::AllocateFunction allocate,
                            pbio::FreeFunction free, void* user) {
  const pbio::SlabSource source{allocate, free, user};
  pbio::SlabAllocator arena{&source, 0, nullptr, nullptr};
  if (first_slab_bytes > UINT64_MAX / 2) return nullptr;
  if (first_slab_bytes < Pbio_FirstSlabBytes(0)) first_slab_bytes = Pbio_FirstSlabBytes(0);
  // Another source's copy rides behind the root record.
  if (SharedSource(source) == nullptr) first_slab_bytes += sizeof(pbio::SlabSource);
  // Sized roots hold received data, made on one thread and freed on
  // another: a slab of some lines owns them (a small one stays packed, as
  // the line would cost it more than it saves).
  const bool line_aligned = first_slab_bytes >= kPbioLineAlignedFirstSlab;
  if (!arena.TakeFirstSlab(first_slab_bytes, line_aligned)) return nullptr;
  return InitRoot(arena, source);
}

QW_HOT_PATH void Pbio_Destroy(Pbio_Root* root) {
  const pbio::SlabSource* source = root->arena.source;
  root->arena.FreeAll();
  // After the slabs went back, so the last root's are released with the rest.
  if (source == &kLibrarySource || source == &kLibrarySourceCountedPerThread) {
    quendalith::thread_caching_pool::RemoveRoot(source == &kLibrarySourceCountedPerThread);
  }
}

QW_HOT_PATH Pbio_Object* Pbio_GetRootObject(Pbio_Root* root) { return &root->root_object; }

const char* Pbio_GetError(const Pbio_Object* object) { return object->root->error; }

void Pbio_Clear(Pbio_Object* object) {
  if (pbio::IsSharedEmpty(object)) return;  // empty already, and never written
  object->count = 0;
  object->cursor = pbio::LookupCursor{};
  pbio::ForgetCount(object);
}

void Pbio_ClearField(Pbio_Object* object, std::uint32_t field_id) {
  const std::uint64_t first = pbio::LowerBound(object, field_id);
  const std::uint64_t last = pbio::UpperBound(object, field_id);
  if (first == last) return;
  pbio::Field* records = object->records;
  std::rotate(records + first, records + last, records + object->count);
  object->count -= last - first;
  object->cursor = pbio::LookupCursor{};
  pbio::ForgetCount(object);
}

std::uint32_t Pbio_GetUniqueFieldIdCount(const Pbio_Object* object) {
  std::uint32_t unique = 0;
  for (std::uint64_t i = 0; i < object->count; ++i) {
    if (i == 0 || object->records[i].field_id != object->records[i - 1].field_id) ++unique;
  }
  return unique;
}

void Pbio_GetUniqueFieldIds(const Pbio_Object* object, std::uint32_t* ids) {
  for (std::uint64_t i = 0; i < object->count; ++i) {
    if (i == 0 || object->records[i].field_id != object->records[i - 1].field_id) {
      *ids++ = object->records[i].field_id;
    }
  }
}
