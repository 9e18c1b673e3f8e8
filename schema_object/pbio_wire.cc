/*
 * Measures objects in protobuf wire format and writes them, and holds the varint readers.
 * Measuring and writing both walk an object's records from last to first and group neighbours of
 * one id and wire type the same way, so the measured length equals the bytes written. Writers fill
 * a buffer from its end downwards: a payload is in place before its length prefix is needed, so no
 * nested length has to be known beforehand. The public calls are meant as a pair:
 * Pbio_GetWriteBufferLength measures and leaves a note of the result, and Pbio_WriteToBuffer
 * checks its length against that note, then writes with room checks.
 */
#include "schema_object/pbio_wire.h"

#include <cstring>

#include "foundations/hot_path.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_object.h"

namespace pbio {
namespace {

// The tag is the id shifted left by three bits plus the wire type, so ids up to 15 take one byte
// (15 * 8 + 5 = 125) and id 16 already takes two (16 * 8 = 128).
std::uint32_t TagLength(std::uint32_t field_id, std::uint32_t wire_type) {
  return VarintLength(static_cast<std::uint32_t>(field_id * 8 + wire_type));
}

std::uint8_t* WriteTag(std::uint32_t field_id, std::uint32_t wire_type, std::uint8_t* end) {
  return WriteVarint(static_cast<std::uint32_t>(field_id * 8 + wire_type), end);
}

// Length-delimited records carry their own prefix, so they are never merged into a packed payload.
bool IsPackable(WireType wire_type) {
  return wire_type == kWireVarint || wire_type == kWireFixed64 || wire_type == kWireFixed32;
}

// The data type is deliberately left out of the comparison: a scalar and an array of the same id
// and wire type share one packed payload.
bool SameRun(const Field& left, const Field& right) {
  return left.field_id == right.field_id && left.wire_type == right.wire_type;
}

// True when records[i] is the last record of a run written packed.
bool EndsPackedRun(const Field* records, std::uint64_t i) {
  // Looks backwards only, which suffices because callers walk from the last record and have
  // consumed any later record of the same run. A lone scalar or one-element array is not packed;
  // two scalars of one id are, as is a single array of two elements.
  const Field& record = records[i];
  if (!IsPackable(record.wire_type)) return false;
  return record.count >= 2 || (i > 0 && SameRun(records[i - 1], record));
}

// The first test catches a sum that wrapped past 64 bits, the second one that is merely over the
// limit. Either way the total sticks at kMaxObjectLength instead of coming out small.
std::uint64_t SaturatingAdd(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t sum = left + right;
  return sum < left || sum > kMaxObjectLength ? kMaxObjectLength : sum;
}

// Declared ahead because MeasureRecord and MeasureObject call each other for nested objects.
std::uint64_t MeasureObject(const Pbio_Object* object, int depth);

// Sums the encoded element sizes without tags. It must pick the same element type and zigzag step
// as WriteVarintRecord for each data type, or measured and written lengths part ways.
std::uint64_t VarintArrayLength(const Field& record) {
  std::uint64_t total = 0;
  const std::uint32_t n = record.count;
  switch (record.data_type) {
    case kBoolArray:
      return n;
    // Signed elements are read as 32-bit unsigned, so -1 counts five bytes. The writers read them
    // the same way, and the bound of 5 in WidestVarintArray rests on it.
    case kInt32Array:
    case kUint32Array: {
      const auto* values = static_cast<const std::uint32_t*>(record.value.pointer);
      for (std::uint32_t i = 0; i < n; ++i) total += VarintLength(values[i]);
      return total;
    }
    case kInt64Array:
    case kUint64Array: {
      const auto* values = static_cast<const std::uint64_t*>(record.value.pointer);
      for (std::uint32_t i = 0; i < n; ++i) total += VarintLength(values[i]);
      return total;
    }
    case kSint32Array: {
      const auto* values = static_cast<const std::int32_t*>(record.value.pointer);
      for (std::uint32_t i = 0; i < n; ++i) total += VarintLength(ZigZag32(values[i]));
      return total;
    }
    case kSint64Array: {
      const auto* values = static_cast<const std::int64_t*>(record.value.pointer);
      for (std::uint32_t i = 0; i < n; ++i) total += VarintLength(ZigZag64(values[i]));
      return total;
    }
    default:
      return 0;
  }
}

// Gives the size of a record's value without its tags; for bytes and nested objects the length
// prefix is included. The record is not const because the length of a varint array is cached in
// it.
QW_HOT_PATH std::uint64_t MeasureRecord(Field& record, int depth) {
  switch (record.wire_type) {
    case kWireVarint:
      if (record.data_type == kScalar) return VarintLength(record.value.scalar);
      // Zero means not computed yet, so an empty array is simply measured again, which costs
      // nothing. The cached value does not notice a caller changing the array's contents.
      if (record.length != 0) return record.length;
      {
        const std::uint64_t length = VarintArrayLength(record);
        // The cache is 32-bit; longer arrays are measured every time.
        if (length <= UINT32_MAX) record.length = static_cast<std::uint32_t>(length);
        return length;
      }
    case kWireFixed64:
      return std::uint64_t{record.count} * 8;
    case kWireFixed32:
      return std::uint64_t{record.count} * 4;
    case kWireLengthDelimited:
      if (record.data_type == kBytes) return record.length + VarintLength(record.length);
      if (record.data_type == kObject) {
        const std::uint64_t inner = MeasureObject(record.value.object, depth + 1);
        // Passed on unchanged, since callers compare for equality and adding a prefix length would
        // turn the marker into an ordinary number.
        if (inner == kDepthExceeded) return kDepthExceeded;
        return inner + VarintLength(inner);
      }
      return 0;
  }
  return 0;
}

// Adds up the records from last to first in the grouping WriteObject uses. For example, varint
// scalars 1 and 300 under id 3 form one run: payload 1 + 2 = 3, plus one byte of tag and one of
// length, 5 in total. Returns kDepthExceeded for nesting below kMaxDepth and kMaxObjectLength once
// the total reaches that limit.
QW_HOT_PATH std::uint64_t MeasureObject(const Pbio_Object* object, int depth) {
  if (depth > kMaxDepth) return kDepthExceeded;
  // Marked on entry, nested objects included, so that a later change to any object walked here
  // drops the thread's note of the length.
  MarkMeasured(object);
  Field* records = object->records;
  std::uint64_t total = 0;
  std::uint64_t i = object->count;
  while (i > 0) {
    --i;
    Field& record = records[i];
    std::uint64_t cost;
    // A later record of the same run would already have been consumed together with this one, so
    // checking the previous record is enough.
    const bool alone = i == 0 || !SameRun(records[i - 1], record);
    if (alone && record.data_type == kScalar && record.wire_type != kWireLengthDelimited) {
      // A tagged scalar, the commonest record: measured without the switch.
      const std::uint32_t tag_length = TagLength(record.field_id, record.wire_type);
      cost = tag_length + (record.wire_type == kWireVarint ? VarintLength(record.value.scalar)
                           : record.wire_type == kWireFixed64 ? 8
                                                              : 4);
    } else if (EndsPackedRun(records, i)) {
      // Run members are summed without tags, as the whole run gets a single tag and a single
      // length prefix.
      std::uint64_t payload = MeasureRecord(record, depth);
      while (i > 0 && SameRun(records[i - 1], record)) {
        --i;
        payload = SaturatingAdd(payload, MeasureRecord(records[i], depth));
      }
      cost = TagLength(record.field_id, kWireLengthDelimited) + VarintLength(payload) + payload;
    } else {
      const std::uint64_t raw = MeasureRecord(record, depth);
      if (raw == kDepthExceeded) return kDepthExceeded;
      // A packable record reaching this branch holds at most one element, so an empty array costs
      // nothing here: no value and no tag.
      const std::uint64_t tags = record.wire_type == kWireLengthDelimited ? 1 : record.count;
      cost = raw + tags * TagLength(record.field_id, record.wire_type);
    }
    total = SaturatingAdd(total, cost);
    // Stops early, leaving the remaining records unvisited; nesting that is too deep among them is
    // then not noticed and the result stays kMaxObjectLength.
    if (total >= kMaxObjectLength) return kMaxObjectLength;
  }
  return total;
}

// Shifting the bytes out one at a time gives little-endian output whatever the byte order of the
// host.
std::uint8_t* WriteFixed32(std::uint32_t value, std::uint8_t* end) {
  end -= 4;
  for (int b = 0; b < 4; ++b) end[b] = static_cast<std::uint8_t>(value >> (8 * b));
  return end;
}

std::uint8_t* WriteFixed64(std::uint64_t value, std::uint8_t* end) {
  end -= 8;
  for (int b = 0; b < 8; ++b) end[b] = static_cast<std::uint8_t>(value >> (8 * b));
  return end;
}

// Goes from the last element to the first because `end` moves downwards; the elements then read in
// array order. The tag is written after its value and so lands in front of it.
template <typename T, typename Encode>
std::uint8_t* WriteElements(const Field& record, bool with_tags, std::uint8_t* end,
                            Encode encode) {
  const auto* values = static_cast<const T*>(record.value.pointer);
  for (std::uint32_t i = record.count; i > 0; --i) {
    end = encode(values[i - 1], end);
    if (with_tags) end = WriteTag(record.field_id, record.wire_type, end);
  }
  return end;
}

std::uint8_t* WriteVarintRecord(const Field& record, bool with_tags, std::uint8_t* end) {
  switch (record.data_type) {
    case kScalar:
      end = WriteVarint(record.value.scalar, end);
      return with_tags ? WriteTag(record.field_id, kWireVarint, end) : end;
    case kBoolArray:
      // Any nonzero byte is written as 1, which keeps each element at the one byte
      // VarintArrayLength counts for it.
      return WriteElements<std::uint8_t>(record, with_tags, end, [](std::uint8_t v, std::uint8_t* e) {
        *--e = v != 0 ? 1 : 0;
        return e;
      });
    case kInt32Array:
    case kUint32Array:
      return WriteElements<std::uint32_t>(record, with_tags, end,
                                          [](std::uint32_t v, std::uint8_t* e) { return WriteVarint(v, e); });
    case kInt64Array:
    case kUint64Array:
      return WriteElements<std::uint64_t>(record, with_tags, end,
                                          [](std::uint64_t v, std::uint8_t* e) { return WriteVarint(v, e); });
    case kSint32Array:
      return WriteElements<std::int32_t>(
          record, with_tags, end, [](std::int32_t v, std::uint8_t* e) { return WriteVarint(ZigZag32(v), e); });
    case kSint64Array:
      return WriteElements<std::int64_t>(
          record, with_tags, end, [](std::int64_t v, std::uint8_t* e) { return WriteVarint(ZigZag64(v), e); });
    default:
      return end;
  }
}

// The most bytes a varint array's elements can take, from its count alone.
std::uint64_t WidestVarintArray(const Field& record) {
  switch (record.data_type) {
    case kBoolArray:
      return record.count;
    case kInt32Array:
    case kUint32Array:
    case kSint32Array:
      return std::uint64_t{record.count} * 5;
    default:
      return std::uint64_t{record.count} * 10;
  }
}

// `end` must not lie below `begin`: the negative difference would become a huge unsigned number
// and pass for room.
bool HasRoom(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t need) {
  return static_cast<std::uint64_t>(end - begin) >= need;
}

// Writes a varint array's elements as RawWriteField does, checking the room
// before each element; null when it runs out.
template <typename T, typename Wire>
std::uint8_t* WriteVarintsWithin(const Field& record, bool with_tags, const std::uint8_t* begin,
                                 std::uint8_t* end, Wire wire) {
  const auto* values = static_cast<const T*>(record.value.pointer);
  // The number of bytes the tag takes, not the tag itself; 0 when the elements go into a packed
  // payload.
  const std::uint32_t tag = with_tags ? TagLength(record.field_id, kWireVarint) : 0;
  for (std::uint32_t i = record.count; i > 0; --i) {
    const std::uint64_t value = wire(values[i - 1]);
    if (!HasRoom(begin, end, VarintLength(value) + tag)) return nullptr;
    end = WriteVarint(value, end);
    if (with_tags) end = WriteTag(record.field_id, kWireVarint, end);
  }
  return end;
}

std::uint8_t* WriteVarintArrayWithin(const Field& record, bool with_tags,
                                     const std::uint8_t* begin, std::uint8_t* end) {
  switch (record.data_type) {
    case kBoolArray:
      return WriteVarintsWithin<std::uint8_t>(record, with_tags, begin, end,
                                              [](std::uint8_t v) { return std::uint64_t{v != 0}; });
    case kInt32Array:
    case kUint32Array:
      return WriteVarintsWithin<std::uint32_t>(record, with_tags, begin, end,
                                               [](std::uint32_t v) { return std::uint64_t{v}; });
    case kInt64Array:
    case kUint64Array:
      return WriteVarintsWithin<std::uint64_t>(record, with_tags, begin, end,
                                               [](std::uint64_t v) { return v; });
    case kSint32Array:
      return WriteVarintsWithin<std::int32_t>(
          record, with_tags, begin, end, [](std::int32_t v) { return std::uint64_t{ZigZag32(v)}; });
    case kSint64Array:
      return WriteVarintsWithin<std::int64_t>(record, with_tags, begin, end,
                                              [](std::int64_t v) { return ZigZag64(v); });
    default:
      return end;
  }
}

// Writes one record that is not a nested object, never below `begin`. The
// room is checked from the record's count and length members; a varint array
// whose widest encoding does not fit is checked element by element instead
// of trusting its cached length, which goes stale if the caller's array
// changed. Null when the room runs out.
std::uint8_t* WriteRecordWithin(const Field& record, bool with_tags, const std::uint8_t* begin,
                                std::uint8_t* end) {
  // Bytes have one tag however long they are, while packable records written with tags have one
  // per element.
  const std::uint64_t tags =
      !with_tags ? 0 : record.wire_type == kWireLengthDelimited ? 1 : record.count;
  const std::uint64_t tag_bytes = tags * TagLength(record.field_id, record.wire_type);
  const bool varints = record.wire_type == kWireVarint && record.data_type != kScalar;
  // The const_cast changes nothing here: MeasureRecord stores a length only for varint arrays, and
  // those take the other branch.
  const std::uint64_t most =
      tag_bytes + (varints ? WidestVarintArray(record) : MeasureRecord(const_cast<Field&>(record), 0));
  // The quick test may refuse what would fit. 100 uint32 elements are taken as 500 bytes, so 300
  // bytes of room fail it, yet values below 128 need just 100 and pass the element-by-element
  // check that follows.
  if (HasRoom(begin, end, most)) return RawWriteField(record, with_tags, end);
  return varints ? WriteVarintArrayWithin(record, with_tags, begin, end) : nullptr;
}

// Writes a varint of `length` bytes (its VarintLength) ending before `end`.
inline std::uint8_t* WriteVarintOfLength(std::uint64_t value, std::uint32_t length,
                                         std::uint8_t* end) {
  // `length` must be exactly VarintLength(value), because the bytes are laid down upwards from
  // this start and would otherwise leave a gap or run past `end`. 300 takes two bytes, AC 02.
  std::uint8_t* const start = end - length;
  std::uint8_t* out = start;
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out = static_cast<std::uint8_t>(value);
  return start;
}

// The common records of a write, a tagged scalar or bytes, each measured
// once for its room check and its write. Null when the room runs out.
inline std::uint8_t* WriteSimpleWithin(const Field& record, const std::uint8_t* begin,
                                       std::uint8_t* end) {
  const std::uint32_t tag = record.field_id * 8 + record.wire_type;
  const std::uint32_t tag_length = VarintLength(tag);
  switch (record.wire_type) {
    case kWireVarint: {
      const std::uint32_t length = VarintLength(record.value.scalar);
      if (!HasRoom(begin, end, std::uint64_t{length} + tag_length)) return nullptr;
      end = WriteVarintOfLength(record.value.scalar, length, end);
      break;
    }
    case kWireFixed64:
      if (!HasRoom(begin, end, 8u + tag_length)) return nullptr;
      end = WriteFixed64(record.value.scalar, end);
      break;
    case kWireFixed32:
      if (!HasRoom(begin, end, 4u + tag_length)) return nullptr;
      end = WriteFixed32(static_cast<std::uint32_t>(record.value.scalar), end);
      break;
    default: {  // bytes
      const std::uint32_t prefix = VarintLength(record.length);
      // Widened to 64 bits first, since a length close to the 32-bit limit plus prefix and tag
      // could wrap and pass the check.
      if (!HasRoom(begin, end, std::uint64_t{record.length} + prefix + tag_length)) return nullptr;
      end -= record.length;
      // Skipped for empty bytes because memmove must not be given a null pointer, not even for
      // zero bytes.
      if (record.length != 0) std::memmove(end, record.value.pointer, record.length);
      end = WriteVarintOfLength(record.length, prefix, end);
      break;
    }
  }
  return WriteVarintOfLength(tag, tag_length, end);
}

// Writes like WriteObject but never below `begin`: room is checked before
// each record (no second measuring pass) and before each length prefix from
// the bytes actually written. Null when the room runs out or nesting is deeper than kMaxDepth
// (`too_deep` set).
std::uint8_t* WriteObjectWithin(const Pbio_Object* object, std::uint8_t* begin, std::uint8_t* end,
                                int depth, bool* too_deep) {
  if (depth > kMaxDepth) {
    *too_deep = true;
    return nullptr;
  }
  // Walks and groups exactly as MeasureObject does; a change to the grouping in one has to be made
  // in the other and in WriteObject.
  const Field* records = object->records;
  std::uint64_t i = object->count;
  while (i > 0) {
    --i;
    const Field& record = records[i];
    if (EndsPackedRun(records, i)) {
      std::uint8_t* const payload_end = end;
      end = WriteRecordWithin(record, false, begin, end);
      // `record` keeps referring to the run's last record while `i` moves on; the tag below can
      // still use it, as the id is the same throughout the run.
      while (end != nullptr && i > 0 && SameRun(records[i - 1], record)) {
        --i;
        end = WriteRecordWithin(records[i], false, begin, end);
      }
      if (end == nullptr) return nullptr;
      const auto written = static_cast<std::uint32_t>(payload_end - end);
      if (!HasRoom(begin, end,
                   VarintLength(written) + TagLength(record.field_id, kWireLengthDelimited))) {
        return nullptr;
      }
      end = WriteVarint(written, end);
      end = WriteTag(record.field_id, kWireLengthDelimited, end);
    } else if (record.data_type == kObject) {
      std::uint8_t* const object_end = end;
      end = WriteObjectWithin(record.value.object, begin, end, depth + 1, too_deep);
      if (end == nullptr) return nullptr;
      // The nested length is simply the distance `end` has moved, so it is right even if the
      // object no longer matches an earlier measure.
      const auto length = static_cast<std::uint64_t>(object_end - end);
      if (!HasRoom(begin, end,
                   VarintLength(length) + TagLength(record.field_id, kWireLengthDelimited))) {
        return nullptr;
      }
      end = WriteVarint(length, end);
      end = WriteTag(record.field_id, kWireLengthDelimited, end);
    } else if ((record.data_type == kScalar) == (record.wire_type != kWireLengthDelimited) &&
               (record.data_type == kScalar || record.data_type == kBytes)) {
      end = WriteSimpleWithin(record, begin, end);
      if (end == nullptr) return nullptr;
    } else {
      // What is left is mainly arrays of one element, written with an ordinary tag, and empty
      // arrays, which write nothing.
      end = WriteRecordWithin(record, true, begin, end);
      if (end == nullptr) return nullptr;
    }
  }
  return end;
}

}  // namespace

// The cast selects the 64-bit overload; without it this function would call itself without end.
std::uint8_t* WriteVarint(std::uint32_t value, std::uint8_t* end) {
  return WriteVarint(static_cast<std::uint64_t>(value), end);
}

// Writes the value so that it finishes just before `end` and returns its first byte. The room is
// not checked, so the caller must have made sure of it.
std::uint8_t* WriteVarint(std::uint64_t value, std::uint8_t* end) {
  std::uint8_t* start = end - VarintLength(value);
  std::uint8_t* out = start;
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out = static_cast<std::uint8_t>(value);
  return start;
}

// Takes seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. On input that
// ends early or runs past ten bytes it returns false and leaves both `cursor` and `value`
// untouched.
bool ReadVarint(const std::uint8_t*& cursor, const std::uint8_t* end, std::uint64_t& value) {
  std::uint64_t result = 0;
  const std::uint8_t* p = cursor;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    // At the tenth byte the shift is 63, so just its lowest bit is kept and the higher ones fall
    // away.
    result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      value = result;
      cursor = p;
      return true;
    }
  }
  return false;
}

// Reports failure through a null cursor. `cursor` is a local copy that ReadVarint advances, so on
// success the result points just after the varint.
VarintRead ReadLongVarint(const std::uint8_t* cursor, const std::uint8_t* end) {
  std::uint64_t value = 0;
  return ReadVarint(cursor, end, value) ? VarintRead{cursor, value} : VarintRead{nullptr, 0};
}

QW_HOT_PATH std::uint64_t ObjectLength(const Pbio_Object* object) {
  return MeasureObject(object, 0);
}

// Starting at a negative depth grants the object that many nesting levels beyond kMaxDepth.
// WriteWrappedObject must be given the same `wrapper_levels`, or it may refuse an object that was
// measured as acceptable.
std::uint64_t WrappedObjectLength(const Pbio_Object* object, int wrapper_levels) {
  return MeasureObject(object, -wrapper_levels);
}

// `length` has to be the exact encoded size: the writer works down from begin + length, and
// success means that it ended precisely on `begin`. On failure the buffer may already be partly
// written.
bool WriteWrappedObject(const Pbio_Object* object, int wrapper_levels, std::uint8_t* begin,
                        std::uint64_t length) {
  bool too_deep = false;
  return WriteObjectWithin(object, begin, begin + length, -wrapper_levels, &too_deep) == begin;
}

QW_HOT_PATH bool NestsTooDeep(const Pbio_Object* object) {
  for (std::uint64_t i = 0; i < object->count; ++i) {
    // The first nested object settles the matter, as one measure covers the whole tree. An object
    // without any is answered without measuring.
    if (object->records[i].data_type == kObject) return ObjectLength(object) == kDepthExceeded;
  }
  return false;
}

// Leaves out the tags of packable records, and a nested object is measured as one level down. May
// fill the record's cached length.
std::uint64_t RawFieldLength(Field& record) { return MeasureRecord(record, 0); }

// Writes without checking room or depth, so the caller must have measured the record or bounded
// its size first. `with_tags` matters for packable records alone; bytes and nested objects get
// their tag regardless.
QW_HOT_PATH std::uint8_t* RawWriteField(const Field& record, bool with_tags, std::uint8_t* end) {
  switch (record.wire_type) {
    case kWireVarint:
      return WriteVarintRecord(record, with_tags, end);
    case kWireFixed64:
      if (record.data_type == kScalar) {
        end = WriteFixed64(record.value.scalar, end);
        return with_tags ? WriteTag(record.field_id, kWireFixed64, end) : end;
      }
      return WriteElements<std::uint64_t>(record, with_tags, end, WriteFixed64);
    case kWireFixed32:
      if (record.data_type == kScalar) {
        end = WriteFixed32(static_cast<std::uint32_t>(record.value.scalar), end);
        return with_tags ? WriteTag(record.field_id, kWireFixed32, end) : end;
      }
      return WriteElements<std::uint32_t>(record, with_tags, end, WriteFixed32);
    case kWireLengthDelimited:
      if (record.data_type == kBytes) {
        end -= record.length;
        if (record.length != 0) std::memmove(end, record.value.pointer, record.length);
        end = WriteVarint(record.length, end);
      } else if (record.data_type == kObject) {
        std::uint8_t* const object_end = end;
        // `end` now marks the first byte of the nested object, and the distance from `object_end`
        // gives its length without a second measure.
        end = WriteObject(record.value.object, end);
        end = WriteVarint(static_cast<std::uint64_t>(object_end - end), end);
      } else {
        return end;
      }
      return WriteTag(record.field_id, kWireLengthDelimited, end);
  }
  return end;
}

// The unchecked counterpart of WriteObjectWithin: ObjectLength bytes must be available below
// `end`, and nesting must already be known to be within kMaxDepth. Returns the first byte written.
QW_HOT_PATH std::uint8_t* WriteObject(const Pbio_Object* object, std::uint8_t* end) {
  const Field* records = object->records;
  std::uint64_t i = object->count;
  while (i > 0) {
    --i;
    const Field& record = records[i];
    if (EndsPackedRun(records, i)) {
      std::uint8_t* const payload_end = end;
      end = RawWriteField(record, false, end);
      while (i > 0 && SameRun(records[i - 1], record)) {
        --i;
        end = RawWriteField(records[i], false, end);
      }
      end = WriteVarint(static_cast<std::uint32_t>(payload_end - end), end);
      end = WriteTag(record.field_id, kWireLengthDelimited, end);
    } else {
      end = RawWriteField(record, true, end);
    }
  }
  return end;
}

}  // namespace pbio

std::uint8_t Pbio_MergeFromBuffer(Pbio_Object* object, const std::uint8_t* buffer,
                                  std::uint32_t length) {
  return pbio::MergeBuffer(object, buffer, length);
}

// Returns kMaxObjectLength both for an object too large and for one nested too deep, but sets an
// error here just for the latter. Pbio_WriteToBuffer refuses that value and works out which of the
// two it was.
std::uint32_t Pbio_GetWriteBufferLength(const Pbio_Object* object) {
  const std::uint64_t length = pbio::ObjectLength(object);
  // Noted before the result is narrowed, so that kDepthExceeded survives for Pbio_WriteToBuffer to
  // recognise.
  pbio::NoteMeasuredLength(object, length);
  if (length == pbio::kDepthExceeded) {
    pbio::SetError(object->root, pbio::kErrorTooDeep);
    return static_cast<std::uint32_t>(pbio::kMaxObjectLength);
  }
  if (length >= pbio::kMaxObjectLength) return static_cast<std::uint32_t>(pbio::kMaxObjectLength);
  return static_cast<std::uint32_t>(length);
}

std::uint8_t Pbio_WriteToBuffer(const Pbio_Object* object, std::uint8_t* buffer,
                                std::uint32_t length) {
  Pbio_Root* root = object->root;
  if (length >= pbio::kMaxObjectLength) {
    // The length the measure gave for an object nested too deep: the depth
    // is the cause, not the length.
    std::uint64_t measured = 0;
    if (!pbio::LastMeasuredLength(object, &measured)) measured = pbio::ObjectLength(object);
    pbio::SetError(root, measured == pbio::kDepthExceeded ? pbio::kErrorTooDeep
                                                          : pbio::kErrorTooLarge);
    return 0;
  }
  // A length other than the object's is refused before the buffer is
  // touched. Callers measure right before writing, so the thread's note of
  // that measure usually spares a second pass (any change since drops the
  // note); a note that disagrees may be of another object since freed, so
  // the object is measured again before anything is refused.
  std::uint64_t expected = 0;
  if (!pbio::LastMeasuredLength(object, &expected) || expected != length) {
    expected = pbio::ObjectLength(object);
  }
  // Depth is tested ahead of the length so that an object nested too deep is not reported as a
  // mere mismatch.
  bool too_deep = expected == pbio::kDepthExceeded;
  if (!too_deep && expected != length) {
    pbio::SetError(root, pbio::kErrorLengthMismatch);
    return 0;
  }
  // Should the object have changed unseen (a caller's array, or a root
  // changed on another thread), the writer still stops at the start of the
  // buffer and the write fails.
  const std::uint8_t* start =
      too_deep ? nullptr : pbio::WriteObjectWithin(object, buffer, buffer + length, 0, &too_deep);
  // Set either by the measure above or by the writer, if it met the nesting itself.
  if (too_deep) {
    pbio::SetError(root, pbio::kErrorTooDeep);
    return 0;
  }
  // Covers both ways of missing the length: null when the room ran out, or a pointer above
  // `buffer` when fewer bytes came out. With a length of 5 and 4 bytes written, `start` is buffer
  // + 1. The buffer may hold partial output by then.
  if (start != buffer) {
    pbio::SetError(root, pbio::kErrorLengthMismatch);
    return 0;
  }
  return 1;
}
