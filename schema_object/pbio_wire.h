// Measuring, writing and parsing objects in the protocol-buffers wire format.
//
// Each field is a tag (field id * 8 + wire type, a base-128 varint, low
// groups first) and then a varint (wire type 0), 8 little-endian bytes (1), a
// varint length and that many bytes (2), or 4 little-endian bytes (5). Tags
// are formed in 32 bits, so field ids stop at 2^29 - 1. Groups do not exist.
//
// The library's own choices:
//  - int32 is the varint of its 32-bit two's complement (at most 5 bytes:
//    -1 is ff ff ff ff 0f); int64 and uint64 take up to 10 bytes; sint32 and
//    sint64 are zigzag varints; bool is 0 or 1.
//  - Packing follows the records, not a schema: a maximal run of adjacent
//    records with one field id and one wire type 0, 1 or 5 is written packed
//    (tag with wire type 2, payload length, untagged elements) when it has
//    more than one record or one record of two or more elements; otherwise
//    each element gets its own tag. Length-delimited records are always
//    written one by one.
//  - Fields come out in record order: ids ascending, one id in insertion
//    order. Objects of 2^31 bytes or more, and nesting deeper than 256, are
//    refused.
//
// Example: int32 150 in field 1 and the bytes "abc" in field 3 encode as
//   08 96 01 1a 03 61 62 63
// and two int32 values 1, 2 added singly to field 1 as 0a 02 01 02.
//
// Parsing is shallow: length-delimited fields stay references into the
// input buffer (which must outlive the object) until a typed read looks at
// them; scalars are copied into their records, and consecutive scalars of
// one id and wire type (an unpacked repeated field) into one run record
// whose values live in the root's arena. Fields are counted before anything
// is stored, so the record array grows at most once per parse; input whose
// ids go down is sorted afterwards, equal ids keeping their order.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_WIRE_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_WIRE_H_

#include <cstdint>

#include "schema_object/pbio_types.h"

// Parses `length` bytes into the object, after its records of equal ids. The
// buffer is referenced, not copied. 1 on success; 0 on malformed input (the
// root's error text names the fault, records read before it stay).
[[nodiscard]] std::uint8_t Pbio_MergeFromBuffer(Pbio_Object* object, const std::uint8_t* buffer,
                                                std::uint32_t length);
// The encoded length, or exactly 0x80000000 when the object cannot be
// written (2 GiB or more, or nesting deeper than 256: the latter also sets
// the root's error text).
[[nodiscard]] std::uint32_t Pbio_GetWriteBufferLength(const Pbio_Object* object);
// Writes the encoding to buffer[0, length). `length` must be the measured
// length of the unchanged object; any other length fails with the root's
// error text set before the buffer is touched. An object changed since it was
// measured may fail after writing part of the buffer, never outside it.
// 1 on success, 0 on failure.
[[nodiscard]] std::uint8_t Pbio_WriteToBuffer(const Pbio_Object* object, std::uint8_t* buffer,
                                              std::uint32_t length);

namespace pbio {

// ObjectLength's answer for nesting deeper than kMaxDepth (or a cycle).
inline constexpr std::uint64_t kDepthExceeded = UINT64_MAX;

// One byte per started group of 7 bits (1 for 0): looked up by the highest
// set bit, since measuring and writing ask for it for every value.
inline std::uint32_t VarintLength(std::uint64_t value) {
  static constexpr std::uint8_t kBytesByTopBit[64] = {
      1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 4,
      4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 7,
      7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 10};
  return kBytesByTopBit[63 - __builtin_clzll(value | 1)];
}

// Writes the varint so that its last byte sits just before `end`; returns
// its first byte.
std::uint8_t* WriteVarint(std::uint32_t value, std::uint8_t* end);
std::uint8_t* WriteVarint(std::uint64_t value, std::uint8_t* end);

inline std::uint32_t ZigZag32(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}
inline std::uint64_t ZigZag64(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
inline std::int32_t UnZigZag32(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (0u - (value & 1)));
}
inline std::int64_t UnZigZag64(std::uint64_t value) {
  return static_cast<std::int64_t>((value >> 1) ^ (0ull - (value & 1)));
}

// Reads one varint of at most 10 bytes (the tenth contributes its lowest
// bit). False when the data ends inside it or it runs past 10 bytes.
bool ReadVarint(const std::uint8_t*& cursor, const std::uint8_t* end, std::uint64_t& value);

// A varint read and the byte after it; `next` is null when the bytes do not
// hold a whole varint. Returned by value so that loops keep their cursors
// in registers.
struct VarintRead {
  const std::uint8_t* next;
  std::uint64_t value;
};
VarintRead ReadLongVarint(const std::uint8_t* cursor, const std::uint8_t* end);

// ReadVarint with varints of one and two bytes inline.
inline VarintRead ReadVarintAt(const std::uint8_t* cursor, const std::uint8_t* end) {
  if (end - cursor >= 2) {
    const std::uint8_t low = cursor[0];
    if (low < 0x80) return VarintRead{cursor + 1, low};
    const std::uint8_t high = cursor[1];
    if (high < 0x80) return VarintRead{cursor + 2, (low & 0x7fu) | (std::uint64_t{high} << 7)};
  }
  return ReadLongVarint(cursor, end);
}

// The encoded length in 64 bits. Lengths of 2^31 and more are not exact (the
// measure stops early); kDepthExceeded when nesting is deeper than kMaxDepth.
std::uint64_t ObjectLength(const Pbio_Object* object);
// ObjectLength of an object whose top `wrapper_levels` levels only wrap a
// value (a payload's envelope, built around the value in a root of its
// own): the value below them may nest as deep as when written on its own.
std::uint64_t WrappedObjectLength(const Pbio_Object* object, int wrapper_levels);
// Writes it into [begin, begin + length), `length` being what
// WrappedObjectLength gave; false when it does not fit exactly.
bool WriteWrappedObject(const Pbio_Object* object, int wrapper_levels, std::uint8_t* begin,
                        std::uint64_t length);
// True when an object lies more than kMaxDepth levels below `object`, so
// that it cannot be written. Answers at once when no record holds an object.
bool NestsTooDeep(const Pbio_Object* object);
// The encoded length of one record without tags (same limits).
std::uint64_t RawFieldLength(Field& record);

// Writes the encoding ending just before `end` and returns its first byte.
// Only for an object whose ObjectLength was just measured below 2^31: the
// caller provides exactly that many bytes before `end`.
std::uint8_t* WriteObject(const Pbio_Object* object, std::uint8_t* end);
std::uint8_t* RawWriteField(const Field& record, bool with_tags, std::uint8_t* end);

// Parses; 1 on success, 0 with the root's error text set.
[[nodiscard]] std::uint8_t MergeBuffer(Pbio_Object* object, const std::uint8_t* bytes,
                                       std::uint32_t length);

// Arena bytes that merging `bytes` into an empty object takes: its record
// array, run arrays and, for ids out of order, the sort's scratch array,
// each rounded up to 8 bytes. Nested objects are
// parsed later, on first access, and are not counted. Malformed input
// counts what parses before the fault.
std::uint64_t MergeArenaBytes(const std::uint8_t* bytes, std::uint32_t length);
// The same and the bytes of the length-delimited values, which
// KeepDelimitedValues copies after such a merge.
std::uint64_t MergeArenaBytesKeepingValues(const std::uint8_t* bytes, std::uint32_t length);

// Copies the values that the bytes records of `object` point to into one
// block of its root's arena and points the records there, so that the
// buffer it was merged from may go. Kept instead of the whole buffer, a
// parse keeps only the values' own bytes: no tags, lengths or scalars,
// which the records already hold. False (error text set, records as they
// were) when memory runs out; the shared empty object holds no record.
[[nodiscard]] bool KeepDelimitedValues(Pbio_Object* object);

}  // namespace pbio

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_WIRE_H_
