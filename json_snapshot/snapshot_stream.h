// The snapshot streams behind the exported Worker_Snapshot* functions: an
// input stream owns one reader, an output stream one writer, chosen by the
// snapshot type (0 binary, 1 JSON), over a file the stream owns. Every
// outcome goes into the stream's state; nothing is returned as a code.
//
// Output goes to a new file beside the path's target (snapshot_output_file.h),
// created only after the parameters passed their checks; Destroy puts it in
// the target's place when the snapshot finished, and drops it otherwise, so
// an existing file at the path is never truncated or lost by a failed
// stream.
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_STREAM_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_STREAM_H_

#include <cstdint>
#include <optional>

#include "foundations/file_stream.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "json_snapshot/snapshot_io.h"
#include "json_snapshot/snapshot_output_file.h"
#include "json_snapshot/snapshot_state.h"
#include "quendalith/c_snapshot.h"
#include "schema/bundle.h"

namespace quendalith {

// The vtables of one stream, copied: the first record per component id
// counts; the default vtable sits under id 0 unless the array has one there.
class ComponentVtableTable {
 public:
  ComponentVtableTable(const worker::c::Worker_ComponentVtable* vtables, std::uint32_t count,
                       const worker::c::Worker_ComponentVtable* default_vtable);
  // The copy for the id, else the default; null with neither. Stable for
  // the life of the table.
  const worker::c::Worker_ComponentVtable* Find(std::uint32_t component_id) const;

 private:
  qsl::unordered_map<std::uint32_t, worker::c::Worker_ComponentVtable> vtables_;
};

}  // namespace quendalith

namespace worker::c {

struct Worker_SnapshotInputStream {
  explicit Worker_SnapshotInputStream(const Worker_SnapshotParameters& parameters);

  quendalith::ComponentVtableTable vtables;
  quendalith::qsl::ifstream file;
  quendalith::SnapshotState state;
  Worker_Entity entity{};
  // The current entity's components; the records point into the handles.
  quendalith::qsl::vector<quendalith::ComponentDataHandle> handles;
  quendalith::qsl::vector<Worker_ComponentData> records;
  quendalith::qsl::unique_ptr<quendalith::SnapshotReader> reader;
};

struct Worker_SnapshotOutputStream {
  Worker_SnapshotOutputStream(const char* path, const Worker_SnapshotParameters& parameters);

  quendalith::ComponentVtableTable vtables;
  quendalith::qsl::string path;
  // Where the data goes until the snapshot is complete.
  quendalith::SnapshotOutputFile file;
  quendalith::SnapshotState state;
  std::optional<quendalith::qsl::string> last_warning;
  quendalith::qsl::unordered_set<std::int64_t> written_ids;
  quendalith::qsl::unique_ptr<quendalith::SnapshotWriter> writer;
  // GetState calls since the last WriteEntity, counted up to 2: the second
  // is the caller's last look before Destroy, which puts the file on disk.
  std::uint8_t looks = 0;
};

}  // namespace worker::c

namespace quendalith {

worker::c::Worker_SnapshotInputStream* CreateSnapshotInputStream(
    const char* path, const worker::c::Worker_SnapshotParameters& parameters);
bool SnapshotInputHasNext(worker::c::Worker_SnapshotInputStream& stream);
const worker::c::Worker_Entity* ReadSnapshotEntity(worker::c::Worker_SnapshotInputStream& stream);
void DestroySnapshotInputStream(worker::c::Worker_SnapshotInputStream* stream);

worker::c::Worker_SnapshotOutputStream* CreateSnapshotOutputStream(
    const char* path, const worker::c::Worker_SnapshotParameters& parameters);
void WriteSnapshotEntity(worker::c::Worker_SnapshotOutputStream& stream,
                         const worker::c::Worker_Entity& entity);
void DestroySnapshotOutputStream(worker::c::Worker_SnapshotOutputStream* stream);
// The state, after the writes behind a second look in a row (see above).
const SnapshotState& LookAtSnapshotOutput(worker::c::Worker_SnapshotOutputStream& stream);

worker::c::Worker_SnapshotState ToPublicState(const SnapshotState& state);

// Shared by both directions.
inline constexpr char kInvalidSnapshotTypeMessage[] =
    "Snapshot stream created with invalid snapshot_type.";
// The code-1 error of a vtable count without a vtable array.
SnapshotResult<> CheckVtables(const worker::c::Worker_SnapshotParameters& parameters);
// The checked bundle that the JSON form needs, or the code-1 error.
SnapshotResult<const schema::Bundle*> JsonSnapshotBundle(
    const worker::c::Worker_SnapshotParameters& parameters);
SnapshotError UnknownComponentError(std::uint32_t component_id, std::int64_t entity_id);

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_STREAM_H_
