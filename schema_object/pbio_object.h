// Roots, objects, ordered insertion and the lookup cursor.
//
// Ownership: Pbio_Create/Pbio_Create2 return a root that the caller destroys
// with Pbio_Destroy; every object of that root dies with it. Failures are
// reported by a 0 result and the root's error text (a constant string that no
// later success clears); reading an absent field never fails.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_OBJECT_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_OBJECT_H_

#include <cstdint>

#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_types.h"

// A root whose arena takes slabs from the library allocator. Null when the
// first slab cannot be allocated.
[[nodiscard]] Pbio_Root* Pbio_Create();
// A root whose arena takes slabs from `allocate` and returns them to `free`
// (blocks must be 8-byte aligned). Null when the first slab cannot be had.
[[nodiscard]] Pbio_Root* Pbio_Create2(pbio::AllocateFunction allocate, pbio::FreeFunction free,
                                      void* user);
// As Pbio_Create2, with a first slab of `first_slab_bytes` (see
// Pbio_FirstSlabBytes) instead of the default 1 KiB: a root filled once to a
// known size (a decoded payload) then holds no more than it needs. A first
// slab of kPbioLineAlignedFirstSlab bytes or more starts on a cache line
// (it asks `allocate` for SlabAllocator::kLineAlignSlack bytes more): such
// roots carry received data from one thread to another, and a line shared
// with a neighbouring block is one another thread writes. Later slabs
// double from it. Null when the first slab cannot be had.
inline constexpr std::uint64_t kPbioLineAlignedFirstSlab = 512;
[[nodiscard]] Pbio_Root* Pbio_CreateSized(std::uint64_t first_slab_bytes,
                                          pbio::AllocateFunction allocate, pbio::FreeFunction free,
                                          void* user);
// The first slab that holds the root record and `data_bytes` more bytes of
// arena data (each allocation of it rounded up to 8 bytes by the caller).
// Pbio_CreateSized adds the room for a copy of the allocate and free
// functions to it when they are not the library allocator's.
std::uint64_t Pbio_FirstSlabBytes(std::uint64_t data_bytes);
// Frees every slab; the root and all its objects are gone afterwards.
void Pbio_Destroy(Pbio_Root* root);
Pbio_Object* Pbio_GetRootObject(Pbio_Root* root);
// The root's error text, or null when nothing has failed yet.
const char* Pbio_GetError(const Pbio_Object* object);
// Drops every record (the record array stays for reuse) and the cursor.
void Pbio_Clear(Pbio_Object* object);
// Removes every record of the id; later records keep their order.
void Pbio_ClearField(Pbio_Object* object, std::uint32_t field_id);
std::uint32_t Pbio_GetUniqueFieldIdCount(const Pbio_Object* object);
// Writes the distinct ids ascending; `ids` must hold
// Pbio_GetUniqueFieldIdCount entries (not checked).
void Pbio_GetUniqueFieldIds(const Pbio_Object* object, std::uint32_t* ids);

namespace pbio {

namespace detail {
// The root of the shared empty object (below); defined in pbio_object.cc.
extern Pbio_Root shared_empty_root;

// The last object measured on this thread and its length, so that a write
// right after can skip measuring again. A write follows its measure on the
// same thread; a note in every root cost each received component 16 bytes.
// A change to records drops it (ForgetCount) when the changed object may
// belong to the measured tree (Pbio_Object::in_note), so a note still there
// describes objects as they are (unless a root changed on another thread in
// between, or a caller's referenced array changed); changes elsewhere, such
// as a parse or a run of adds into objects no measure walked, never touch
// the thread-local data.
// The default TLS model on purpose: an initial-exec variable marks the whole
// shared library STATIC_TLS, and glibc must then fit all of the library's
// thread-local data (kilobytes, not these 16 bytes) into the small reserve
// it keeps for libraries loaded late, so dlopen (plugin hosts, ctypes)
// fails with "cannot allocate memory in static TLS block". The object's
// address is kept inverted (0 for none): the note outlives the object's
// root, and a leak check would take the address for a reference to
// whatever block is later made there.
struct MeasuredNote {
  std::uintptr_t object_inverted = 0;
  std::uint64_t length = 0;
};
extern constinit thread_local MeasuredNote measured_note;
}  // namespace detail

// The shared empty object: what a call that must return an object hands
// out when none can be allocated, for every root and every thread. It
// belongs to a root of its own whose arena never has memory and whose error
// text is the out-of-memory text, and nothing ever writes to it or to that
// root: it reads as empty from any thread at once, and every write into it
// fails (returns its failure value, adds nothing). Objects had a spare of
// their own in each root before, 64 bytes in every received component.
inline Pbio_Object* SharedEmptyObject() { return &detail::shared_empty_root.root_object; }
inline bool IsSharedEmptyRoot(const Pbio_Root* root) { return root == &detail::shared_empty_root; }
inline bool IsSharedEmpty(const Pbio_Object* object) { return IsSharedEmptyRoot(object->root); }

// Keeps the first failure's successors: the newest failure wins. The
// shared empty root keeps its out-of-memory text.
inline void SetError(Pbio_Root* root, const char* text) {
  if (!IsSharedEmptyRoot(root)) root->error = text;
}

// Inserts a record after every record of ids up to `field_id` and returns it
// with its value and length cleared; the caller sets the value. Null (with the
// root's error text set) when the id cannot be encoded or memory runs out.
[[nodiscard]] Field* Append(Pbio_Object* object, std::uint32_t field_id, std::uint32_t count,
                            WireType wire_type, DataType data_type);

// The record holding element `index` of the field under `interpretation`, or
// object->records + object->count when there is none. The element's offset in
// the record (and, for a varint in bytes, its byte offset) is left in the
// object's cursor. `report` as for ElementCount.
[[nodiscard]] Field* FindField(Pbio_Object* object, std::uint32_t field_id, std::uint32_t index,
                               InterpretationType interpretation, bool report = true);

// The varints of a bytes record, counted once and cached in its count (0
// when the bytes are not a whole run of varints).
std::uint32_t CountVarintsInBytes(Field& record);

// Number of elements of one record under an interpretation; counting the
// varints of a bytes record caches the count in the record. Bytes that are
// no whole packed run of the interpretation (a length not a multiple of the
// width, a varint cut short or longer than 10 bytes) count as no elements.
// A list read (counts, indexes, whole lists) passes the root: such bytes
// are malformed input to it, as a parse fault is, and set the root's error
// text. A read of a singular value passes null: there, as for protocol
// buffers, a length-delimited record of a scalar field is no value at all.
inline std::uint32_t ElementCount(Pbio_Root* root, Field& record,
                                  InterpretationType interpretation) {
  switch (interpretation) {
    case kInterpretFixed32:
      if (record.wire_type == kWireFixed32) return record.count;
      if (record.data_type != kBytes) return 0;
      if (record.length % 4 == 0) return record.length / 4;
      if (root != nullptr) SetError(root, kErrorMalformedPackedRun);
      return 0;
    case kInterpretFixed64:
      if (record.wire_type == kWireFixed64) return record.count;
      if (record.data_type != kBytes) return 0;
      if (record.length % 8 == 0) return record.length / 8;
      if (root != nullptr) SetError(root, kErrorMalformedPackedRun);
      return 0;
    case kInterpretVarint: {
      if (record.wire_type == kWireVarint) return record.count;
      if (record.data_type != kBytes) return 0;
      const std::uint32_t n = CountVarintsInBytes(record);
      if (n == 0 && record.length != 0 && root != nullptr) {
        SetError(root, kErrorMalformedPackedRun);
      }
      return n;
    }
    case kInterpretBytes:
      return record.data_type == kBytes ? 1 : 0;
    case kInterpretObject:
      return record.data_type == kBytes || record.data_type == kObject ? 1 : 0;
    case kInterpretNone:
      break;
  }
  return 0;
}

// Bytes taken by `n` varints starting at `offset` of data[0, length); stops at
// the end of the data.
std::uint32_t SkipVarints(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset,
                          std::uint32_t n);

// Index of the first record whose id is not below / above `field_id`.
std::uint64_t LowerBound(const Pbio_Object* object, std::uint32_t field_id);
std::uint64_t UpperBound(const Pbio_Object* object, std::uint32_t field_id);

// Notes the length ObjectLength gave for `object`, so that a write of the
// same object right after can skip measuring it again. One note per thread:
// measuring another object, or changing an object the measure walked (or a
// new one), drops it.
void NoteMeasuredLength(const Pbio_Object* object, std::uint64_t length);
// True, with the noted length, when `object` was the last object measured on
// this thread and nothing it holds changed on this thread since.
bool LastMeasuredLength(const Pbio_Object* object, std::uint64_t* length);

// A new empty object in the root's arena at the given depth, or null (error
// text set).
[[nodiscard]] Pbio_Object* NewObject(Pbio_Root* root, std::uint32_t depth = 0);
// What is handed out where an object must be returned but none could be
// allocated: the shared empty object.
inline Pbio_Object* FallbackObject() { return SharedEmptyObject(); }

// A new object counts as in the note: it may sit where a measured object
// of a freed root was.
inline void InitObject(Pbio_Object* object, Pbio_Root* root, std::uint32_t depth = 0) {
  *object = Pbio_Object{};
  object->root = root;
  object->depth = depth & 0x7fffffffu;
  object->in_note = 1;
}

// Drops the thread's note of a measured length when it may describe a tree
// holding `object` (a change to a nested object changes the length of
// every object that holds it, and a measure marks every object it walks).
inline void DropNote(Pbio_Object* object) {
  if (object->in_note == 0) return;
  object->in_note = 0;
  // Read before it is written: a thread that measured nothing stores
  // nothing there.
  if (detail::measured_note.object_inverted != 0) detail::measured_note.object_inverted = 0;
}

// Drops the kept field count and, through DropNote, the thread's note of a
// measured length; called by everything that changes records.
inline void ForgetCount(Pbio_Object* object) {
  object->counted = CountCache{};
  DropNote(object);
}

// A measure walks `object`: from now on its next change drops the note.
// The shared empty object is never written (and never changes).
inline void MarkMeasured(const Pbio_Object* object) {
  if (object->in_note == 0 && !IsSharedEmpty(object)) {
    const_cast<Pbio_Object*>(object)->in_note = 1;
  }
}

// The kept count of the field under the interpretation, when it is the one
// kept. Looking it up leaves the cursor where an indexed loop put it.
inline bool KeptCount(const Pbio_Object* object, std::uint32_t field_id,
                      InterpretationType interpretation, std::uint32_t* count) {
  const CountCache& kept = object->counted;
  if (kept.interpretation != interpretation || kept.field_id != field_id) return false;
  *count = kept.count;
  return true;
}
// An empty object keeps nothing (its count costs no search, and the shared
// empty object must stay unwritten).
inline void KeepCount(Pbio_Object* object, std::uint32_t field_id,
                      InterpretationType interpretation, std::uint32_t count) {
  if (object->count == 0) return;
  object->counted = CountCache{field_id, count, interpretation};
}

// Makes room for `records` records in all, growing the array once to
// exactly that size. False (error text set) when memory runs out.
[[nodiscard]] bool ReserveRecords(Pbio_Object* object, std::uint64_t records);

// Restores id order after records [first, count) were appended out of order:
// each run keeps its input order for equal ids, and records before `first`
// stay ahead of new records of the same id. Clears the cursor. False (error
// text set, records out of order) when the scratch room for a merge cannot
// be had.
[[nodiscard]] bool SortAppended(Pbio_Object* object, std::uint64_t first);

}  // namespace pbio

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_OBJECT_H_
