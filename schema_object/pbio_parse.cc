// Parsing wire bytes into records (pbio::MergeBuffer, declared in
// pbio_wire.h).
//
// Each field becomes one record appended behind the object's records, in
// input order; consecutive fields of one id and one varint or fixed-width
// wire type (an unpacked repeated field, or a singular one sent twice)
// become one run record: 64-bit values (varint, fixed 64-bit) or 32-bit
// values (fixed 32-bit) in the root's arena. A run reads, measures and
// writes exactly as its separate records would: neighbours of one id and
// wire type are written as one packed run either way.
//
// The record array and the run storage are sized once. A message that fits
// a small buffer on the stack is parsed there and copied out at its exact
// size; a larger one is counted first and parsed in place. Nothing is
// zero-filled, and no array grows by doubling during a parse. Input whose
// ids go down is sorted afterwards, equal ids keeping their order, so every
// parse costs n log n at worst.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_object.h"
#include "schema_object/pbio_wire.h"

namespace pbio {
namespace {

// Reads the value of a varint, fixed 64-bit or fixed 32-bit field.
inline VarintRead ReadScalarAt(const std::uint8_t* cursor, const std::uint8_t* end,
                         std::uint32_t wire_type) {
  if (wire_type == kWireVarint) return ReadVarintAt(cursor, end);
  const int width = wire_type == kWireFixed64 ? 8 : 4;
  if (end - cursor < width) return VarintRead{nullptr, 0};
  std::uint64_t value = 0;
  for (int b = 0; b < width; ++b) value |= std::uint64_t{cursor[b]} << (8 * b);
  return VarintRead{cursor + width, value};
}

// Whether the bytes at `cursor` repeat the tag [tag, tag + length) and are
// followed by at least one more byte.
inline bool RepeatsTag(const std::uint8_t* cursor, const std::uint8_t* end,
                       const std::uint8_t* tag, std::size_t length) {
  return static_cast<std::size_t>(end - cursor) > length && cursor[0] == tag[0] &&
         (length == 1 || std::memcmp(cursor + 1, tag + 1, length - 1) == 0);
}

// ReadVarint for a caller that guarantees 10 readable bytes at `p`: no
// bounds checks, so short varints cost a few instructions inline.
inline VarintRead ReadVarintUnchecked(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    const std::uint8_t byte = p[i];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) return VarintRead{p + i + 1, value};
  }
  return VarintRead{nullptr, 0};
}

// The two bytes at `p` (the caller guarantees both exist), first byte low.
inline std::uint32_t LoadTag16(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8);
}

bool IsScalarWireType(std::uint32_t wire_type) {
  return wire_type == kWireVarint || wire_type == kWireFixed64 || wire_type == kWireFixed32;
}

// Where one parse puts its records and run values, and how much of each
// room it used. `Counting` only counts (no room is written).
struct Output {
  Field* records;
  std::uint64_t record_room;
  std::uint64_t* wide;
  std::uint64_t wide_room;
  std::uint32_t* narrow;
  std::uint64_t narrow_room;
  std::uint64_t records_used = 0;
  std::uint64_t wide_used = 0;
  std::uint64_t narrow_used = 0;
  bool ascending = true;
  // Counting passes: the bytes of the length-delimited values.
  std::uint64_t delimited_bytes = 0;
  // Set while parsing into stack room: a run too long for it moves to an
  // array of its own in this arena instead of failing the attempt.
  SlabAllocator* spill = nullptr;
};

enum class Outcome { kDone, kFault, kFull, kNoMemory };

// Turns the record into a run (when it still is a scalar) and adds a value.
// False when the room for run values is used up.
template <bool kCounting>
inline bool Extend(Output& out, Field& run, std::uint64_t value) {
  const bool narrow = run.wire_type == kWireFixed32;
  const bool scalar = run.data_type == kScalar;
  std::uint64_t& used = narrow ? out.narrow_used : out.wide_used;
  const std::uint64_t needed = used + (scalar ? 2 : 1);
  if (needed > (narrow ? out.narrow_room : out.wide_room)) return false;
  if constexpr (kCounting) {
    // A counting pass keeps a stand-in record: only its type matters.
    run.data_type = narrow ? kUint32Array : kUint64Array;
  } else if (narrow) {
    if (scalar) {
      out.narrow[used] = static_cast<std::uint32_t>(run.value.scalar);
      run.value.pointer = out.narrow + used;
      run.data_type = kUint32Array;
    }
    out.narrow[needed - 1] = static_cast<std::uint32_t>(value);
  } else {
    if (scalar) {
      out.wide[used] = run.value.scalar;
      run.value.pointer = out.wide + used;
      run.data_type = kUint64Array;
    }
    out.wide[needed - 1] = value;
  }
  used = needed;
  ++run.count;
  return true;
}

// Appends the values of further fields with the same tag to a run, in
// `values` from `used` on. False when the room ran out first.
template <bool kCounting, std::uint32_t kWire, typename T>
inline bool FillRun(const std::uint8_t*& cursor, const std::uint8_t* end, const std::uint8_t* tag,
                    std::size_t tag_length, T* values, std::uint64_t& used, std::uint64_t room,
                    std::uint32_t& count) {
  const std::uint8_t* p = cursor;
  std::uint64_t n = used;
  bool fits = true;
  if constexpr (kWire == kWireVarint) {
    // Tags of one or two bytes with at least 16 bytes left: no read below
    // can pass the end, so the loop needs no bounds checks.
    if (tag_length <= 2) {
      const std::uint32_t mask = tag_length == 1 ? 0xffu : 0xffffu;
      const std::uint32_t expected = LoadTag16(tag) & mask;
      // An element takes at most 12 bytes, so a batch of this many elements
      // always starts each one with 16 bytes left; room is checked per batch.
      // Whatever stops a batch early (another tag, a bad varint, no room) is
      // left to the checked loop below.
      bool other = false;
      while (!other && end - p >= 16 && n != room) {
        std::uint64_t batch = static_cast<std::uint64_t>(end - p - 16) / 12 + 1;
        if (batch > room - n) batch = room - n;
        for (const std::uint64_t stop = n + batch; n != stop;) {
          if ((LoadTag16(p) & mask) != expected) {
            other = true;
            break;
          }
          const std::uint8_t* const v = p + tag_length;
          std::uint64_t value;
          const std::uint8_t* next;
          if (v[0] < 0x80) {
            value = v[0];
            next = v + 1;
          } else if (v[1] < 0x80) {
            value = (v[0] & 0x7fu) | (std::uint64_t{v[1]} << 7);
            next = v + 2;
          } else {
            const VarintRead read = ReadVarintUnchecked(v);
            if (read.next == nullptr) {
              other = true;
              break;
            }
            value = read.value;
            next = read.next;
          }
          if constexpr (!kCounting) values[n] = static_cast<T>(value);
          ++n;
          p = next;
        }
      }
    }
  }
  while (RepeatsTag(p, end, tag, tag_length)) {
    const VarintRead read = ReadScalarAt(p + tag_length, end, kWire);
    if (read.next == nullptr) break;
    if (n == room) {
      fits = false;
      break;
    }
    if constexpr (!kCounting) values[n] = static_cast<T>(read.value);
    ++n;
    p = read.next;
  }
  count += static_cast<std::uint32_t>(n - used);
  used = n;
  cursor = p;
  return fits;
}

template <typename T>
bool PointsInto(const void* pointer, const T* room, std::uint64_t size) {
  const auto* p = static_cast<const T*>(pointer);
  return room != nullptr && p >= room && p < room + size;
}

// The repeats of a run's tag after its first two values, into `values`. Kept
// out of line so that the field loop keeps its state in registers.
template <bool kCounting, std::uint32_t kWire, typename T>
[[gnu::noinline]] Outcome TakeRepeats(Output& out, const std::uint8_t*& cursor, const std::uint8_t* end,
                    const std::uint8_t* tag, std::size_t tag_length, T* values,
                    std::uint64_t& used, std::uint64_t room, Field& run) {
  if (FillRun<kCounting, kWire>(cursor, end, tag, tag_length, values, used, room, run.count)) {
    return Outcome::kDone;
  }
  if (kCounting || out.spill == nullptr) return Outcome::kFull;
  // The run goes on in arrays of the arena, each the value of a record of
  // its own (neighbouring records of one id and wire type read and write as
  // one run) and twice the size of what came before, but never more than
  // the bytes left can fill; the last one gives its unused end back.
  std::uint64_t so_far = run.count;
  for (;;) {
    if (out.records_used == out.record_room) return Outcome::kFull;
    const std::uint64_t most = static_cast<std::uint64_t>(end - cursor) / (tag_length + 1);
    const std::uint64_t size = 2 * so_far < most ? 2 * so_far : most;
    auto* chunk = static_cast<T*>(out.spill->AllocateBytes(size * sizeof(T), sizeof(T)));
    if (chunk == nullptr) return Outcome::kNoMemory;
    Field& next = out.records[out.records_used++];
    next = run;
    next.value.pointer = chunk;
    next.count = 0;
    next.length = 0;
    std::uint64_t filled = 0;
    const bool fits =
        FillRun<false, kWire>(cursor, end, tag, tag_length, chunk, filled, size, next.count);
    so_far += filled;
    if (fits) {
      out.spill->GiveBack(chunk, size * sizeof(T), filled * sizeof(T));
      break;
    }
  }
  return Outcome::kDone;
}

static_assert(std::endian::native == std::endian::little, "fixed-width values are loaded whole");

template <typename T>
inline T LoadRaw(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// A record in three 64-bit stores: id, wire type and data type (and the
// reserved bytes, zero), value, count and length.
inline void PutRecord(Field* record, std::uint32_t field_id, std::uint32_t wire_type,
                      DataType data_type, std::uint64_t value, std::uint32_t count,
                      std::uint32_t length) {
  static_assert(sizeof(Field) == 24 && offsetof(Field, wire_type) == 4 &&
                offsetof(Field, data_type) == 5 && offsetof(Field, value) == 8 &&
                offsetof(Field, count) == 16);
  auto* out = reinterpret_cast<std::uint8_t*>(record);
  const std::uint64_t head =
      field_id | std::uint64_t{wire_type} << 32 | std::uint64_t{data_type} << 40;
  const std::uint64_t tail = count | std::uint64_t{length} << 32;
  std::memcpy(out, &head, 8);
  std::memcpy(out + 8, &value, 8);
  std::memcpy(out + 16, &tail, 8);
}

// The state of the fast loop below, kept in registers.
struct FastState {
  const std::uint8_t* cursor;
  Field* record;
  std::uint32_t last_id;
  // The id differences of neighbouring fields, or-ed: ids stay below 2^29,
  // so the top bit is set once an id went down.
  std::uint32_t order;
};

// Takes the field whose tag (of kTagBytes bytes) begins `head`; false to
// leave it to the general loop. See FastFields.
template <bool kPadded, std::uint32_t kTagBytes>
[[gnu::always_inline]] inline bool FastField(FastState& state, const std::uint8_t* end,
                                             std::uint32_t head, std::intptr_t shift) {
  constexpr std::uint32_t kTagMask = kTagBytes == 1 ? 0xff : 0xffff;
  const std::uint32_t tag =
      kTagBytes == 1 ? (head & 0x7f) : ((head & 0x7f) | ((head >> 1) & 0x3f80));
  if (tag < 8) return false;  // field number 0
  const std::uint32_t field_id = tag >> 3;
  const std::uint8_t* p = state.cursor + kTagBytes;
  // Every value takes at least one byte: a tag that ends the bytes (or
  // passes their end) is left to the general loop.
  if (kPadded && p >= end) return false;
  const auto take = [&]<std::uint32_t kWire>(std::uint64_t value) {
    if (kPadded && p > end) return false;  // the field runs past the bytes
    // A repeated tag starts a run, which the general loop reads. At most 12
    // bytes were read, so the two bytes looked at here still exist.
    if (((LoadRaw<std::uint16_t>(p) ^ head) & kTagMask) == 0) return false;
    PutRecord(state.record, field_id, kWire, kScalar, value, 1, 0);
    state.order |= field_id - state.last_id;
    state.last_id = field_id;
    ++state.record;
    state.cursor = p;
    return true;
  };
  const std::uint32_t wire_type = tag & 7;
  if (wire_type == kWireVarint) [[likely]] {
    std::uint64_t value;
    if (p[0] < 0x80) [[likely]] {
      value = p[0];
      p += 1;
    } else if (p[1] < 0x80) {
      value = (p[0] & 0x7fu) | (std::uint64_t{p[1]} << 7);
      p += 2;
    } else {
      const VarintRead read = ReadVarintUnchecked(p);
      if (read.next == nullptr) return false;
      value = read.value;
      p = read.next;
    }
    return take.template operator()<kWireVarint>(value);
  }
  if (wire_type == kWireLengthDelimited) {
    const VarintRead length_read = ReadVarintAt(p, end);
    if (length_read.next == nullptr ||
        length_read.value > static_cast<std::uint64_t>(end - length_read.next)) {
      return false;
    }
    PutRecord(state.record, field_id, kWireLengthDelimited, kBytes,
              reinterpret_cast<std::uintptr_t>(length_read.next) + shift, 0,
              static_cast<std::uint32_t>(length_read.value));
    state.order |= field_id - state.last_id;
    state.last_id = field_id;
    ++state.record;
    state.cursor = length_read.next + length_read.value;
    return true;
  }
  if (wire_type == kWireFixed64) {
    const auto value = LoadRaw<std::uint64_t>(p);
    p += 8;
    return take.template operator()<kWireFixed64>(value);
  }
  if (wire_type == kWireFixed32) {
    const auto value = LoadRaw<std::uint32_t>(p);
    p += 4;
    return take.template operator()<kWireFixed32>(value);
  }
  return false;
}

// Parses fields of the common shapes (a tag of one or two bytes; a varint,
// fixed or length-delimited value; the tag not repeated right behind it)
// while the room lasts. Anything else stops the loop and is left to the
// general loop, which also names every fault.
// Unpadded, the loop runs while 16 bytes remain, so no read can pass the
// end. Padded (kPadded), the bytes lie in a buffer with 16 readable bytes
// behind `end`, so reads may pass the end but fields may not; length-
// delimited values then point `shift` bytes further, into the caller's bytes.
// Without kRoomChecked the caller guarantees room for every field the bytes
// can hold (each takes at least two bytes).
template <bool kPadded, bool kRoomChecked>
inline void FastFields(const std::uint8_t*& cursor, const std::uint8_t* end, Field*& record,
                       Field* const record_end, std::uint32_t& last_id,
                       std::uint32_t& descended, std::intptr_t shift = 0) {
  if (!kPadded && end - cursor < 16) return;
  const std::uint8_t* const last_start = kPadded ? end - 1 : end - 16;
  FastState state{cursor, record, last_id, 0};
  while (state.cursor <= last_start && (!kRoomChecked || state.record != record_end)) {
    const std::uint32_t head = LoadRaw<std::uint16_t>(state.cursor);
    bool taken;
    if ((head & 0x80) == 0) [[likely]] {
      taken = FastField<kPadded, 1>(state, end, head, shift);
    } else if ((head & 0x8000) == 0) {
      taken = FastField<kPadded, 2>(state, end, head, shift);
    } else {
      break;
    }
    if (!taken) break;
  }
  cursor = state.cursor;
  record = state.record;
  last_id = state.last_id;
  descended |= state.order >> 31;
}

// FastFields over all the bytes: the last few (fewer than 16) are copied
// into a padded buffer first, so short messages and the ends of long ones
// take the fast loop too.
inline void FastFieldsToEnd(const std::uint8_t*& cursor, const std::uint8_t* end, Field*& record,
                            Field* const record_end, std::uint32_t& last_id,
                            std::uint32_t& descended) {
  const auto size = static_cast<std::uint64_t>(end - cursor);
  if (static_cast<std::uint64_t>(record_end - record) > size / 2) {
    FastFields<false, false>(cursor, end, record, record_end, last_id, descended);
  } else {
    FastFields<false, true>(cursor, end, record, record_end, last_id, descended);
  }
  const auto left = static_cast<std::size_t>(end - cursor);
  if (left == 0 || left >= 16 || record == record_end) return;
  std::uint8_t padded[32] = {};
  std::memcpy(padded, cursor, left);
  const std::uint8_t* at = padded;
  const auto shift = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(cursor) -
                                                reinterpret_cast<std::uintptr_t>(padded));
  FastFields<true, true>(at, padded + left, record, record_end, last_id, descended, shift);
  cursor += at - padded;
}

// Parses fields into `out` until the bytes end (kDone), a fault (kFault,
// `error` set; what came before stays in `out`) or the room runs out
// (kFull). A counting pass (kCounting) writes only into one stand-in record
// and runs with unlimited room, so it tells how much room a real pass needs.
// The loop keeps its state in locals: stores into records could alias
// `out`, and a flag kept in memory would chain every field to the last.
// Neighbouring records of one id and wire type read and write as one run,
// so a field only joins a run when its tag repeats byte for byte.
template <bool kCounting>
Outcome Parse(const std::uint8_t* cursor, const std::uint8_t* end, std::uint32_t last_id,
              Output& out, const char** error) {
  Field stand_in{};
  Field* const records = out.records;
  const std::uint64_t record_room = out.record_room;
  std::uint64_t records_used = out.records_used;
  std::uint32_t descended = 0;
  std::uint64_t delimited = 0;
  const char* fault = nullptr;
  Outcome outcome = Outcome::kDone;
  while (cursor != end) {
    if constexpr (!kCounting) {
      Field* record = records + records_used;
      FastFieldsToEnd(cursor, end, record, records + record_room, last_id, descended);
      records_used = static_cast<std::uint64_t>(record - records);
      if (cursor == end) break;
    }
    if (records_used == record_room) {
      outcome = Outcome::kFull;
      break;
    }
    const std::uint8_t* const tag_start = cursor;
    const VarintRead tag_read = ReadVarintAt(cursor, end);
    const std::uint64_t tag = tag_read.value;
    // Field number 0 is never valid on the wire: such bytes are not a message.
    if (tag_read.next == nullptr || tag > UINT32_MAX || (tag >> 3) == 0) {
      fault = tag_read.next == nullptr ? kErrorCorruptedData : kErrorInvalidFieldId;
      break;
    }
    cursor = tag_read.next;
    const auto field_id = static_cast<std::uint32_t>(tag >> 3);
    const auto wire_type = static_cast<std::uint32_t>(tag & 7);
    Field* const record = kCounting ? &stand_in : records + records_used;
    if (wire_type == kWireLengthDelimited) {
      const VarintRead length_read = ReadVarintAt(cursor, end);
      if (length_read.next == nullptr) {
        fault = kErrorCorruptedData;
        break;
      }
      const std::uint64_t size = length_read.value;
      if (size > static_cast<std::uint64_t>(end - length_read.next)) {
        fault = kErrorInvalidLength;
        break;
      }
      ++records_used;
      if constexpr (kCounting) delimited += size;
      descended |= field_id < last_id ? 1u : 0u;
      last_id = field_id;
      record->field_id = field_id;
      record->wire_type = kWireLengthDelimited;
      record->data_type = kBytes;
      record->reserved = 0;
      record->value.pointer = length_read.next;
      record->count = 0;
      record->length = static_cast<std::uint32_t>(size);
      cursor = length_read.next + size;
      continue;
    }
    if (!IsScalarWireType(wire_type)) {
      fault = kErrorInvalidWireType;
      break;
    }
    const VarintRead value_read = ReadScalarAt(cursor, end, wire_type);
    if (value_read.next == nullptr) {
      fault = kErrorCorruptedData;
      break;
    }
    cursor = value_read.next;
    ++records_used;
    descended |= field_id < last_id ? 1u : 0u;
    last_id = field_id;
    record->field_id = field_id;
    record->wire_type = static_cast<WireType>(wire_type);
    record->data_type = kScalar;
    record->reserved = 0;
    record->value.scalar = value_read.value;
    record->count = 1;
    record->length = 0;
    // The same tag again: an unpacked repeated field. The first repeat
    // turns the record into a run; the rest are read in a tight loop. A
    // fault is left for the next turn of the loop to report.
    const auto tag_length = static_cast<std::size_t>(tag_read.next - tag_start);
    if (!RepeatsTag(cursor, end, tag_start, tag_length)) continue;
    const VarintRead repeat = ReadScalarAt(cursor + tag_length, end, wire_type);
    if (repeat.next == nullptr) continue;
    if (!Extend<kCounting>(out, *record, repeat.value)) {
      outcome = Outcome::kFull;
      break;
    }
    cursor = repeat.next;
    out.records_used = records_used;  // a long run may add records
    // A copy: the loop's own cursor must not have its address taken.
    const std::uint8_t* run_cursor = cursor;
    switch (wire_type) {
      case kWireVarint:
        outcome = TakeRepeats<kCounting, kWireVarint>(out, run_cursor, end, tag_start, tag_length,
                                                       out.wide, out.wide_used, out.wide_room,
                                                       *record);
        break;
      case kWireFixed64:
        outcome = TakeRepeats<kCounting, kWireFixed64>(out, run_cursor, end, tag_start, tag_length,
                                                        out.wide, out.wide_used, out.wide_room,
                                                        *record);
        break;
      default:
        outcome = TakeRepeats<kCounting, kWireFixed32>(out, run_cursor, end, tag_start, tag_length,
                                                        out.narrow, out.narrow_used,
                                                        out.narrow_room, *record);
        break;
    }
    cursor = run_cursor;
    records_used = out.records_used;
    if (outcome != Outcome::kDone) break;
  }
  out.records_used = records_used;
  out.delimited_bytes += delimited;
  if (descended != 0) out.ascending = false;
  if (fault != nullptr) {
    *error = fault;
    return Outcome::kFault;
  }
  return outcome;
}

// Room for a typical nested message on the stack.
constexpr std::uint64_t kStackRecords = 128;
constexpr std::uint64_t kStackWide = 256;
constexpr std::uint64_t kStackNarrow = 128;

// Appends what `parsed` holds to the object: records behind its records,
// run values into arrays of their exact size, run pointers moved along.
// False (error text set, nothing appended) when memory runs out.
// Whether every record's id is below the one before it.
bool StrictlyDescending(const Field* records, std::uint64_t n) {
  for (std::uint64_t i = 1; i < n; ++i) {
    if (records[i].field_id >= records[i - 1].field_id) return false;
  }
  return true;
}

// A strictly descending parse (input sent highest id first) is copied out
// back to front, which leaves it ascending: `*reversed` tells the caller.
bool CopyOut(Pbio_Object* object, const Output& parsed, bool* reversed) {
  SlabAllocator& arena = object->root->arena;
  std::uint64_t* wide = nullptr;
  std::uint32_t* narrow = nullptr;
  if (parsed.wide_used != 0) {
    wide = static_cast<std::uint64_t*>(arena.AllocateBytes(parsed.wide_used * 8, 8));
  }
  if (parsed.narrow_used != 0) {
    narrow = static_cast<std::uint32_t*>(arena.AllocateBytes(parsed.narrow_used * 4, 4));
  }
  if ((parsed.wide_used != 0 && wide == nullptr) ||
      (parsed.narrow_used != 0 && narrow == nullptr) ||
      !ReserveRecords(object, object->count + parsed.records_used)) {
    SetError(object->root, kErrorOutOfMemory);
    return false;
  }
  if (parsed.records_used == 0) return true;
  if (wide != nullptr) std::memcpy(wide, parsed.wide, parsed.wide_used * 8);
  if (narrow != nullptr) std::memcpy(narrow, parsed.narrow, parsed.narrow_used * 4);
  Field* to = object->records + object->count;
  const std::uint64_t n = parsed.records_used;
  *reversed = !parsed.ascending && StrictlyDescending(parsed.records, n);
  if (*reversed) {
    for (std::uint64_t i = 0; i < n; ++i) to[i] = parsed.records[n - 1 - i];
  } else {
    std::memcpy(static_cast<void*>(to), parsed.records, n * sizeof(Field));
  }
  // Runs in the stack room move along; runs already in arrays of their own
  // stay where they are.
  if (wide == nullptr && narrow == nullptr) {
    object->count += parsed.records_used;
    return true;
  }
  for (std::uint64_t i = 0; i < parsed.records_used; ++i) {
    if (to[i].data_type == kUint64Array &&
        PointsInto(to[i].value.pointer, parsed.wide, parsed.wide_room)) {
      to[i].value.pointer = wide + (static_cast<const std::uint64_t*>(to[i].value.pointer) -
                                    parsed.wide);
    } else if (to[i].data_type == kUint32Array &&
               PointsInto(to[i].value.pointer, parsed.narrow, parsed.narrow_room)) {
      to[i].value.pointer = narrow + (static_cast<const std::uint32_t*>(to[i].value.pointer) -
                                      parsed.narrow);
    }
  }
  object->count += parsed.records_used;
  return true;
}

// Counts, then parses straight into the object's arrays.
bool ParseInPlace(Pbio_Object* object, const std::uint8_t* bytes, const std::uint8_t* end,
                  std::uint32_t last_id, Output& parsed, const char** error) {
  Output counted{nullptr, UINT64_MAX, nullptr, UINT64_MAX, nullptr, UINT64_MAX};
  const char* fault = nullptr;
  (void)Parse<true>(bytes, end, last_id, counted, &fault);
  SlabAllocator& arena = object->root->arena;
  parsed = Output{nullptr, counted.records_used, nullptr, counted.wide_used, nullptr,
                  counted.narrow_used};
  if (counted.wide_used != 0) {
    parsed.wide = static_cast<std::uint64_t*>(arena.AllocateBytes(counted.wide_used * 8, 8));
  }
  if (counted.narrow_used != 0) {
    parsed.narrow = static_cast<std::uint32_t*>(arena.AllocateBytes(counted.narrow_used * 4, 4));
  }
  if ((counted.wide_used != 0 && parsed.wide == nullptr) ||
      (counted.narrow_used != 0 && parsed.narrow == nullptr) ||
      !ReserveRecords(object, object->count + counted.records_used)) {
    SetError(object->root, kErrorOutOfMemory);
    return false;
  }
  parsed.records = object->records + object->count;
  // The room is exactly what the count found. Input with a fault fills it
  // just before the faulty field, so this pass ends there as full, not as
  // faulty: the count's fault is the verdict.
  if (Parse<false>(bytes, end, last_id, parsed, error) != Outcome::kFault) *error = fault;
  object->count += parsed.records_used;
  return true;
}

}  // namespace

namespace {

std::uint64_t CountArenaBytes(const std::uint8_t* bytes, std::uint32_t length,
                              bool with_values) {
  Output counted{nullptr, UINT64_MAX, nullptr, UINT64_MAX, nullptr, UINT64_MAX};
  const char* ignored = nullptr;
  (void)Parse<true>(bytes, bytes + length, 0, counted, &ignored);
  const auto round8 = [](std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; };
  // Ids out of order are sorted with a scratch array of the records.
  const std::uint64_t records = counted.records_used * sizeof(Field);
  // The values' block comes last and needs no alignment.
  return (counted.ascending ? records : 2 * records) + counted.wide_used * 8 +
         round8(counted.narrow_used * 4) + (with_values ? counted.delimited_bytes : 0);
}

}  // namespace

std::uint64_t MergeArenaBytes(const std::uint8_t* bytes, std::uint32_t length) {
  return CountArenaBytes(bytes, length, false);
}

std::uint64_t MergeArenaBytesKeepingValues(const std::uint8_t* bytes, std::uint32_t length) {
  return CountArenaBytes(bytes, length, true);
}

bool KeepDelimitedValues(Pbio_Object* object) {
  Field* const records = object->records;
  const std::uint64_t count = object->count;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (records[i].data_type == kBytes) total += records[i].length;
  }
  std::uint8_t* block = nullptr;
  if (total != 0) {
    block = static_cast<std::uint8_t*>(object->root->arena.AllocateBytes(total, 1));
    if (block == nullptr) {
      SetError(object->root, kErrorOutOfMemory);
      return false;
    }
  }
  // An empty value must not point into the input either.
  static constexpr std::uint8_t kEmptyValue = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    Field& record = records[i];
    if (record.data_type != kBytes) continue;
    if (record.length == 0) {
      record.value.pointer = &kEmptyValue;
      continue;
    }
    std::memcpy(block, record.value.pointer, record.length);
    record.value.pointer = block;
    block += record.length;
  }
  return true;
}

std::uint8_t MergeBuffer(Pbio_Object* object, const std::uint8_t* bytes, std::uint32_t length) {
  // The shared empty object takes nothing in (its root says out of memory).
  if (IsSharedEmpty(object)) return length == 0 ? 1 : 0;
  const std::uint8_t* const end = bytes + length;
  ForgetCount(object);
  const std::uint64_t first = object->count;
  const std::uint32_t last_id = first == 0 ? 0 : object->records[first - 1].field_id;
  const char* error = nullptr;

  Field stack_records[kStackRecords];
  std::uint64_t stack_wide[kStackWide];
  std::uint32_t stack_narrow[kStackNarrow];
  Output parsed{stack_records, kStackRecords, stack_wide, kStackWide, stack_narrow, kStackNarrow};
  parsed.spill = &object->root->arena;
  const Outcome outcome = Parse<false>(bytes, end, last_id, parsed, &error);
  if (outcome == Outcome::kNoMemory) {
    SetError(object->root, kErrorOutOfMemory);
    return 0;
  }
  bool reversed = false;
  if (outcome == Outcome::kFull) {
    error = nullptr;
    if (!ParseInPlace(object, bytes, end, last_id, parsed, &error)) return 0;
  } else if (!CopyOut(object, parsed, &reversed)) {
    return 0;
  }

  if (parsed.records_used != 0) {
    if (parsed.ascending ||
        (reversed && (first == 0 || last_id <= object->records[first].field_id))) {
      object->cursor = LookupCursor{};  // a cache: cleared rather than moved
    } else {
      if (!SortAppended(object, first)) {
        // The records are in, out of order: take them out again.
        object->count = first;
        return 0;
      }
    }
  }
  if (error != nullptr) {
    SetError(object->root, error);
    return 0;
  }
  return 1;
}

}  // namespace pbio
