// The two interfaces through which a snapshot stream drives a snapshot form
// (binary or JSON): one reader or one writer per stream, created through the
// library allocator and deleted through the interface.
//
// Errors carry code 1 (the stream cannot go on) or 2 (this entity was
// rejected, the next one may be read or written).
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_IO_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_IO_H_

#include <cstdint>
#include <utility>

#include "foundations/qsl_containers.h"
#include "json_snapshot/snapshot_state.h"
#include "pipeline/managed_client_handle.h"
#include "pipeline/payload_codecs.h"

namespace quendalith {

// One entity as read: its id and its components in file order, each data
// owning its own root.
struct SnapshotEntityData {
  std::int64_t entity_id = 0;
  qsl::vector<std::pair<std::uint32_t, OwnedComponentData>> components;
};

class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  // Called once, right after construction.
  [[nodiscard]] virtual SnapshotResult<> ReadHeader() = 0;
  // False once no entity is left to read, also after a failed header.
  virtual bool HasNext() = 0;
  // Only called after HasNext returned true.
  [[nodiscard]] virtual SnapshotResult<SnapshotEntityData> ReadEntity() = 0;
};

class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  // Called once, right after construction.
  [[nodiscard]] virtual SnapshotResult<> WriteHeader() = 0;
  // Takes any id and any list; the handles are consumed.
  [[nodiscard]] virtual SnapshotResult<> WriteEntity(std::int64_t entity_id,
                                                     qsl::vector<ComponentDataHandle> handles) = 0;
  // At most once, at the end; not called after a code-1 failure.
  [[nodiscard]] virtual SnapshotResult<> Finish() = 0;
  // Writes what Finish would write now, and goes on as if it had not: the
  // stream then writes its next bytes over these. Nothing by default.
  [[nodiscard]] virtual SnapshotResult<> WriteEndingAhead() { return {}; }
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_IO_H_
