// Length-delimited records inside a gzip stream, the framing of binary
// snapshot files: each record is its length as an unsigned base-128 varint
// (least significant group first, top bit set on every byte but the last,
// 1 to 5 bytes, at most 32 bits of value) followed by that many bytes.
// Example: a 300-byte message is prefixed by 0xAC 0x02.
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_RECORDS_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundations/qsl_containers.h"
#include "json_snapshot/gzip_stream.h"

namespace quendalith {

// Records larger than this are neither written nor read: a prefix is read
// from the file, and a hostile one must not make the reader hold the whole
// file in memory.
inline constexpr std::uint64_t kMaxSnapshotRecordSize = 256ull << 20;

enum class RecordPrefixStatus {
  kComplete,   // prefix and record are whole in the data
  kNeedMore,   // the data ends inside the prefix or the record
  kMalformed,  // no more data can make this a record
};

struct RecordPrefix {
  RecordPrefixStatus status = RecordPrefixStatus::kNeedMore;
  std::size_t prefix_size = 0;
  std::uint64_t length = 0;
};

// Decodes the prefix at the start of `data`. Longer forms with redundant
// continuation bytes are accepted up to 5 bytes; a value above 32 bits or a
// length above kMaxSnapshotRecordSize is malformed.
RecordPrefix DecodeRecordPrefix(std::span<const std::uint8_t> data);

// Shortest prefix of `length` into `out` (at least 5 bytes); returns its size.
std::size_t EncodeRecordPrefix(std::uint32_t length, std::uint8_t* out);

// Writes `bytes` as one record; false when the gzip stream fails.
[[nodiscard]] bool WriteDelimitedBytes(ZlibDeflate& deflate, std::span<const std::uint8_t> bytes);

// Decompressed data not yet taken as records: bytes [start, end) of `data`.
struct PendingRecords {
  qsl::vector<std::uint8_t> data;
  std::size_t start = 0;
};

// Takes the next record from `pending` without copying it, reading more
// decompressed data as needed; `record` stays valid until the next call.
// False when no complete record can be had: the data ended, the gzip
// stream failed, or the prefix is malformed.
[[nodiscard]] bool ReadDelimitedRecord(ZlibInflate& inflate, PendingRecords& pending,
                                       std::span<const std::uint8_t>& record);

// Reads the gzip stream to its end, discarding the data, so that its
// checksum and length are confirmed. False when the stream fails.
[[nodiscard]] bool DrainToEnd(ZlibInflate& inflate);

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_RECORDS_H_
