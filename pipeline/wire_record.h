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
  std::uint64_t tag = 0;
  if (!::pbio::ReadVarint(cursor, end, tag)) return false;
  record.field = tag >> 3;
  record.type = static_cast<std::uint32_t>(tag & 7);
  if (record.field == 0 || record.field > ::pbio::kMaxFieldId) return false;
  if (record.type == WireRecord::kVarint) return ::pbio::ReadVarint(cursor, end, record.varint);
  if (record.type != WireRecord::kLengthDelimited) return false;
  std::uint64_t length = 0;
  if (!::pbio::ReadVarint(cursor, end, length)) return false;
  if (length > static_cast<std::uint64_t>(end - cursor)) return false;
  record.bytes = std::span<const std::uint8_t>(cursor, static_cast<std::size_t>(length));
  cursor += length;
  return true;
}

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_WIRE_RECORD_H_
