// The binary snapshot form: one gzip member of length-delimited records
// (snapshot_records.h): a SnapshotHeader record, one SnapshotEntry per entity
// with its id and its entity state (field number = component id, components
// in ascending id), then a SnapshotEntry with is_eof set. An empty snapshot
// decompresses to exactly 00 02 08 01. An entity record with id 1 and one
// component 54 whose fields encode to F reads
//   prefix, 12 len, 08 01, 1A len, B2 03 len(F) F.
// Bytes after the final record or after the gzip member are ignored.
#ifndef QUENDALITH_JSON_SNAPSHOT_BINARY_SNAPSHOT_H_
#define QUENDALITH_JSON_SNAPSHOT_BINARY_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

#include "foundations/qsl_containers.h"
#include "json_snapshot/gzip_stream.h"
#include "json_snapshot/snapshot_io.h"
#include "json_snapshot/snapshot_records.h"
#include "protocol/gen/snapshot.pbio.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith {

// One component of an entity state: its fields object's bytes, or for a
// component given more than once (`repeated`) all its occurrences encoded
// as fields of a state, to be merged.
struct StateComponent {
  std::uint32_t id;
  std::span<const std::uint8_t> bytes;
  bool repeated;
};

// The gzip buffer size of snapshot streams: large enough that zlib and the
// file see few calls per megabyte.
inline constexpr std::size_t kBinarySnapshotBufferSize = 64 * 1024;

class BinarySnapshotWriter final : public SnapshotWriter {
 public:
  // The stream is borrowed and must outlive the writer.
  BinarySnapshotWriter(std::ostream& output, std::size_t buffer_size);

  SnapshotResult<> WriteHeader() override;
  // Component ids are written as given, repeats included: the stream API
  // refuses repeats and ids below 50 before this.
  SnapshotResult<> WriteEntity(std::int64_t entity_id,
                               qsl::vector<ComponentDataHandle> handles) override;
  // The final record, then the gzip trailer and a flush of the stream.
  SnapshotResult<> Finish() override;
  // Finish's bytes from a copy of the gzip stream.
  SnapshotResult<> WriteEndingAhead() override;

 private:
  // The end-of-file record and the gzip trailer through `deflate`.
  SnapshotResult<> WriteEnding(ZlibDeflate& deflate);

  std::ostream& output_;
  std::size_t buffer_size_;
  ZlibDeflate deflate_;
  qsl::vector<std::uint8_t> buffer_;
  // One entity's state; kept for its storage.
  qsl::vector<std::uint8_t> state_bytes_;
};

class BinarySnapshotReader final : public SnapshotReader {
 public:
  using Entry = pbio_temporary::quendalith::persistence::SnapshotEntry;

  // The stream is borrowed and must outlive the reader.
  BinarySnapshotReader(std::istream& input, std::size_t buffer_size);

  // Reads the header and the first entry.
  SnapshotResult<> ReadHeader() override;
  // False at the final record and after any code-1 failure.
  bool HasNext() override;
  // A rejected entity (code 2) is skipped, so the next call reads the one
  // after it.
  SnapshotResult<SnapshotEntityData> ReadEntity() override;

 private:
  SnapshotResult<SnapshotEntityData> TakeEntity();
  // Fills state_components_ through a parse of the whole state: the way for
  // states of any form, with the parse's error text.
  SnapshotResult<> SplitState(std::span<const std::uint8_t> state_bytes, std::int64_t entity_id);
  // Reads the next entry into the look-ahead; at the final record also
  // confirms the gzip trailer. False (and failed) when it cannot.
  bool Advance();

  ZlibInflate inflate_;
  // The look-ahead's bytes refer into this: it changes only in Advance.
  PendingRecords pending_;
  pbio::lib::PbioRoot<Entry> lookahead_;
  // The look-ahead's components, kept for its storage.
  qsl::vector<StateComponent> state_components_;
  // The occurrences of repeated components, re-encoded as state fields;
  // their StateComponent bytes point here.
  qsl::vector<std::uint8_t> repeated_bytes_;
  bool failed_ = false;
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_BINARY_SNAPSHOT_H_
