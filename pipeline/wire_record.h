// WireRecord: one record of a protocol-buffers encoding, read without
// building objects, for the fast paths that recognise the commonest
// received messages straight from their bytes.
//
// A record is a tag varint (field number << 3 | wire type) followed by a
// varint (type 0) or a length varint and that many bytes (type 2). Other
// wire types are refused: the fast paths then hand the bytes to the object
// model, which handles every form. Example: 1a 02 08 05 is field 3, length
// 2, bytes 08 05.
#ifndef QUENDALITH_PIPELINE_WIRE_RECORD_H_
#define QUENDALITH_PIPELINE_WIRE_RECORD_H_

#include <cstdint>
#include <span>

#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_wire.h"

namespace quendalith::message_pipeline {

struct WireRecord {
  static constexpr std::uint32_t kVarint = 0;
  static constexpr std::uint32_t kLengthDelimited = 2;

  std::uint64_t field = 0;
  std::uint32_t type = 0;
  std::uint64_t varint = 0;             // type 0
  std::span<const std::uint8_t> bytes;  // type 2
};

// Reads the record at `cursor` and moves past it. False when the bytes end
// inside it, a varint runs past 10 bytes, the field number is 0 or the wire
// type is neither 0 nor 2 (`cursor` is then unspecified).
inline bool ReadWireRecord(const std::uint8_t*& cursor, const std::uint8_t* end,
                           WireRecord& record) {
  // Tags and lengths of the messages read here are one or two bytes: those
  // are read inline, the rest out of line.
  const ::pbio::VarintRead tag = ::pbio::ReadVarintAt(cursor, end);
  if (tag.next == nullptr) return false;
  record.field = tag.value >> 3;
  record.type = static_cast<std::uint32_t>(tag.value & 7);
  if (record.field == 0 || record.field > ::pbio::kMaxFieldId) return false;
  if (record.type == WireRecord::kVarint) {
    const ::pbio::VarintRead value = ::pbio::ReadVarintAt(tag.next, end);
    if (value.next == nullptr) return false;
    record.varint = value.value;
    cursor = value.next;
    return true;
  }
  if (record.type != WireRecord::kLengthDelimited) return false;
  const ::pbio::VarintRead length = ::pbio::ReadVarintAt(tag.next, end);
  if (length.next == nullptr || length.value > static_cast<std::uint64_t>(end - length.next)) {
    return false;
  }
  record.bytes = std::span<const std::uint8_t>(length.next, static_cast<std::size_t>(length.value));
  cursor = length.next + length.value;
  return true;
}

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_WIRE_RECORD_H_
