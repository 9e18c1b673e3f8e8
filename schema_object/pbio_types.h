// The data of the schema object model: roots, their slab arena, objects and
// field records.
//
// A root owns an arena; every object, record array, nested object and buffer
// of that root is carved from it and lives until Pbio_Destroy frees the arena
// as a whole. An object is an array of field records sorted by field id
// (records of one id in the order they were added). A record holds one
// scalar in wire form, or points to a caller's array, to bytes or to a nested
// object; caller memory is referenced, never copied.
//
// Threading: no locks. Reads move the lookup cursor and cache counts, so a
// root and all its objects (and every root sharing records with it) are used
// by one thread at a time, readers included.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_TYPES_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_TYPES_H_

#include <cstdint>

struct Pbio_Root;
struct Pbio_Object;

namespace pbio {

using AllocateFunction = void* (*)(std::uint64_t size, void* user);
using FreeFunction = void (*)(void* block, std::uint64_t size, void* user);

enum WireType : std::uint8_t {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireLengthDelimited = 2,
  kWireFixed32 = 5,
};

// How a record stores its value.
enum DataType : std::uint8_t {
  kScalar = 0,        // one value in the record, in its wire form
  kFloatArray = 1,    // caller arrays (referenced)
  kDoubleArray = 2,
  kBoolArray = 3,
  kInt32Array = 4,
  kInt64Array = 5,
  kUint32Array = 6,
  kUint64Array = 7,
  kSint32Array = 8,   // plain values; zigzag is applied when written
  kSint64Array = 9,
  kBytes = 10,        // pointer + length member
  kObject = 11,       // nested Pbio_Object
};

// How a lookup counts the elements of a record.
enum InterpretationType : std::uint32_t {
  kInterpretNone = 0,
  kInterpretFixed32 = 1,
  kInterpretFixed64 = 2,
  kInterpretVarint = 3,
  kInterpretBytes = 4,
  kInterpretObject = 5,
};

// 24 bytes: a received component holds one per field, so the record's
// size is most of what its parse costs.
struct Field {
  std::uint32_t field_id;
  WireType wire_type;
  DataType data_type;
  // Zero in every record made (reads compare it with the id and types).
  std::uint16_t reserved;
  union {
    std::uint64_t scalar;
    const void* pointer;
    Pbio_Object* object;
  } value;
  // Elements (data types 0-9); for bytes the varints counted when the bytes
  // were read as a packed varint run (0 = not counted yet); 0 for objects.
  std::uint32_t count;
  // Bytes: their length. Varint arrays: cached encoded length (0 = not
  // computed yet). Otherwise unused.
  std::uint32_t length;
};
static_assert(sizeof(Field) == 24);

// True when the left record's id sorts before the right one's.
inline bool FieldCompare(const Field& left, const Field& right) {
  return left.field_id < right.field_id;
}

// A bump allocator over slabs obtained from `allocate`. Slabs start at 1024
// bytes and double up to 16 MiB; a request larger than that gets a slab of
// its own size (plus alignment and header slack) and doubling continues
// from there. A request of kLargeRequest bytes or more that the doubled
// slab would not hold gets a slab of its own that leaves the current slab
// and the doubling as they were. Nothing is freed before the whole arena
// is.
//
// The allocate and free functions and their user pointer sit in a record the
// arena points to (a shared constant for the library allocator, else a copy
// in the first slab), and the last slab's size is read from its header: a
// root of a received component carries 32 bytes of arena, not 56.
struct SlabSource {
  AllocateFunction allocate;
  FreeFunction free;
  void* user;
};

struct SlabAllocator {
  const SlabSource* source;
  std::uint64_t bytes_left;
  std::uint8_t* cursor;
  void* newest_slab;

  static constexpr std::uint64_t kInitialLastSlabSize = 512;

  // The size doubling starts from: the newest slab's while it is carved
  // from, kInitialLastSlabSize before the first.
  [[nodiscard]] std::uint64_t LastSlabSize() const;
  static constexpr std::uint64_t kSlabHeaderSize = 16;
  static constexpr std::uint64_t kLargeRequest = 64 * 1024;
  // Room to place a slab on a line, in front of it the word that keeps
  // where its 8-byte aligned block starts.
  static constexpr std::uint64_t kLineAlignSlack = 64;

  // `alignment` is a power of two. Returns null (and leaves the arena as it
  // was) when the allocate function returns null or the size cannot be met.
  // Carving from the newest slab is inline: a received update makes several
  // small blocks.
  [[nodiscard]] void* AllocateBytes(std::uint64_t size, std::uint64_t alignment) {
    if (void* block = Carve(size, alignment)) return block;
    return AllocateFromNewSlab(size, alignment);
  }
  // Carves from the newest slab when it has room; null otherwise.
  [[nodiscard]] void* Carve(std::uint64_t size, std::uint64_t alignment) {
    if (cursor == nullptr) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(cursor);
    const std::uint64_t padding = (alignment - (address & (alignment - 1))) & (alignment - 1);
    if (bytes_left < padding || bytes_left - padding < size) return nullptr;
    bytes_left -= padding + size;
    std::uint8_t* block = cursor + padding;
    cursor = block + size;
    return block;
  }
  // AllocateBytes when the newest slab has no room.
  [[nodiscard]] void* AllocateFromNewSlab(std::uint64_t size, std::uint64_t alignment);
  // Takes a first slab of exactly `size` bytes (its header included, at
  // least kSlabHeaderSize) for an arena that has none; later slabs double
  // from it. False when the allocate function returns null. `line_aligned`:
  // the slab starts on a cache line, in a block of kLineAlignSlack bytes
  // more (so the lines it spans are its own, never shared with a
  // neighbouring block that another thread writes).
  [[nodiscard]] bool TakeFirstSlab(std::uint64_t size, bool line_aligned = false);
  // Returns every slab to `free`, the current one first.
  void FreeAll();
  // Gives the end of `block` (of `size` bytes, `kept` of them kept) back to
  // the arena when nothing was carved after it; otherwise does nothing.
  void GiveBack(void* block, std::uint64_t size, std::uint64_t kept);
  // Whether `pointer` lies in one of the slabs (a walk over the slab list).
  bool Owns(const void* pointer) const;
  // Moves the slab of `other` that holds `pointer` into this arena (which
  // must free with the same function and user), to be freed with it; the
  // other slabs stay with `other`, which is only to be freed afterwards.
  // False (nothing moved) when no slab of `other` holds it.
  bool AdoptSlabHolding(SlabAllocator& other, const void* pointer);
};

// Records one object can hold: a count that would pass it fails as memory
// running out does (it would take 96 GiB of records).
inline constexpr std::uint64_t kMaxRecords = UINT32_MAX;

// The cached position of the last lookup. It never changes an answer: every
// lookup returns what a search from the first record would.
struct LookupCursor {
  std::uint32_t field_id;
  std::uint32_t element_index;
  InterpretationType interpretation;
  std::uint32_t record_index;
  std::uint32_t element_offset;  // element index within the record
  std::uint32_t byte_offset;     // varint position within a bytes record
};

// The element count of one field under one interpretation, kept from the
// last count so that a loop that counts before every indexed read stays
// linear. Forgotten (interpretation none) whenever records are added,
// removed, reordered or converted.
struct CountCache {
  std::uint32_t field_id;
  std::uint32_t count;
  InterpretationType interpretation;
};

}  // namespace pbio

// 64 bytes: every root holds one, and so does a received component's
// block, so record counts are 32-bit (pbio::kMaxRecords).
struct Pbio_Object {
  Pbio_Root* root;
  pbio::Field* records;  // not read while capacity is 0
  std::uint32_t count;
  std::uint32_t capacity;
  pbio::LookupCursor cursor;
  // Levels below the object where reading began: 0 for a root object or
  // one allocated on its own, parent + 1 for an object parsed, merged or
  // added new under a parent. Reading never opens bytes below the deepest
  // level that can still be written.
  std::uint32_t depth : 31;
  // Set while the thread's note of a measured length may describe a tree
  // holding this object (a measure walked it, or it is new and may sit
  // where a measured object was freed): its next change drops the note.
  // Changes to other objects leave the thread-local note alone.
  std::uint32_t in_note : 1;
  pbio::CountCache counted;
};
static_assert(sizeof(Pbio_Object) == 64);

struct Pbio_Root {
  const char* error;  // null until the first failure; never cleared
  pbio::SlabAllocator arena;
  Pbio_Object root_object;
};

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_TYPES_H_
