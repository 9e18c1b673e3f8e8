#include "json_snapshot/snapshot_records.h"

#include <algorithm>

namespace quendalith {

RecordPrefix DecodeRecordPrefix(std::span<const std::uint8_t> data) {
  constexpr std::size_t kMaxPrefixBytes = 5;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxPrefixBytes; ++i) {
    if (i == data.size()) return {};
    const std::uint8_t byte = data[i];
    if (byte < 0x80) {
      // The fifth byte may carry only the top 4 bits of a 32-bit value.
      if (i == kMaxPrefixBytes - 1 && (byte & 0x70) != 0) {
        return {RecordPrefixStatus::kMalformed, 0, 0};
      }
      value |= static_cast<std::uint64_t>(byte) << (7 * i);
      if (value > kMaxSnapshotRecordSize) return {RecordPrefixStatus::kMalformed, 0, 0};
      const std::size_t prefix_size = i + 1;
      const bool whole = data.size() - prefix_size >= value;
      return {whole ? RecordPrefixStatus::kComplete : RecordPrefixStatus::kNeedMore, prefix_size,
              value};
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
  }
  return {RecordPrefixStatus::kMalformed, 0, 0};
}

std::size_t EncodeRecordPrefix(std::uint32_t length, std::uint8_t* out) {
  std::size_t size = 0;
  while (length >= 0x80) {
    out[size++] = static_cast<std::uint8_t>(length | 0x80);
    length >>= 7;
  }
  out[size++] = static_cast<std::uint8_t>(length);
  return size;
}

bool WriteDelimitedBytes(ZlibDeflate& deflate, std::span<const std::uint8_t> bytes) {
  std::uint8_t prefix[5];
  const std::size_t prefix_size = EncodeRecordPrefix(static_cast<std::uint32_t>(bytes.size()), prefix);
  if (!deflate.Write(std::span<const std::uint8_t>(prefix, prefix_size)).ok()) return false;
  return deflate.Write(bytes).ok();
}

bool ReadDelimitedRecord(ZlibInflate& inflate, PendingRecords& pending,
                         std::span<const std::uint8_t>& record) {
  for (;;) {
    const std::span<const std::uint8_t> rest =
        std::span<const std::uint8_t>(pending.data).subspan(pending.start);
    const RecordPrefix prefix = DecodeRecordPrefix(rest);
    if (prefix.status == RecordPrefixStatus::kMalformed) return false;
    if (prefix.status == RecordPrefixStatus::kComplete) {
      record = rest.subspan(prefix.prefix_size, static_cast<std::size_t>(prefix.length));
      pending.start += prefix.prefix_size + static_cast<std::size_t>(prefix.length);
      return true;
    }
    auto chunk = inflate.Read();
    if (!chunk.ok() || chunk->empty()) return false;
    // Records already handed out are done with: drop them before growing,
    // so only the unfinished record moves.
    pending.data.erase(pending.data.begin(),
                       pending.data.begin() + static_cast<std::ptrdiff_t>(pending.start));
    pending.start = 0;
    // Grow as the data arrives (a prefix may lie) but in steps of four and
    // never past the record and one more chunk: doubling would leave up to
    // twice the largest record allocated, and its last step holds the old
    // and the new block at once.
    const std::size_t needed = pending.data.size() + chunk->size();
    if (prefix.prefix_size != 0 && needed > pending.data.capacity()) {
      const std::size_t whole =
          prefix.prefix_size + static_cast<std::size_t>(prefix.length) + chunk->size();
      pending.data.reserve(std::max(needed, std::min(whole, 4 * pending.data.capacity())));
    }
    pending.data.insert(pending.data.end(), chunk->begin(), chunk->end());
  }
}

bool DrainToEnd(ZlibInflate& inflate) {
  for (;;) {
    auto chunk = inflate.Read();
    if (!chunk.ok()) return false;
    if (chunk->empty()) return true;
  }
}

}  // namespace quendalith
