#include <iostream>
#include <new>
#include <string_view>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/isprintf.h"
#include "json_snapshot/binary_snapshot.h"
#include "json_snapshot/json_snapshot_file.h"
#include "json_snapshot/snapshot_callback_refusal.h"
#include "json_snapshot/snapshot_stream.h"

namespace worker::c {

Worker_SnapshotOutputStream::Worker_SnapshotOutputStream(const char* path,
                                                         const Worker_SnapshotParameters& parameters)
    : vtables(parameters.component_vtables, parameters.component_vtable_count,
              parameters.default_component_vtable),
      path(path) {}

}  // namespace worker::c

namespace quendalith {
namespace {

using worker::c::Worker_SnapshotOutputStream;

constexpr std::uint32_t kEntityAclComponentId = 50;
constexpr std::uint32_t kPositionComponentId = 54;
constexpr std::uint32_t kPersistenceComponentId = 55;
// Ids below this are the runtime's own and are dropped by readers.
constexpr std::uint32_t kFirstSnapshotComponentId = 50;
// What the binary writer's Finish may add beyond the bytes already handed
// to the file: deflate's block in progress (at most its 64 KiB pending
// buffer at memory level 8), the gzip buffer, the end record and the
// trailer. The JSON writer adds nothing at the end.
constexpr std::size_t kBinaryTailRoom = 128 * 1024;

// Keeps disk room for the rest of the file; a stream that cannot have it
// turns bad now, while the caller still looks at its state, rather than
// failing unseen in Destroy.
void ReserveRoom(Worker_SnapshotOutputStream& stream) {
  if (auto reserved = stream.file.Reserve(); !reserved.ok()) {
    stream.state.Set(SnapshotStateCode::kBad, "Could not reserve disk space for snapshot file: " +
                                                  stream.path + ": " + reserved.error().message +
                                                  ".");
  }
}

// Destroy returns nothing and frees the stream: a snapshot that could not
// be saved there is told on standard error, as the library does outside a
// connection.
void LogNotSaved(const qsl::string& path, std::string_view why) {
  std::cerr << "Snapshot file " << path << " not saved: " << why
            << "; the file at the path was left as it was." << std::endl;
}

// Said when the file is at the path but may not survive a crash.
void LogSavedButNotSynced(const qsl::string& path, std::string_view why) {
  std::cerr << "Snapshot file " << path << " saved, but " << why
            << "; a crash may undo the save." << std::endl;
}

SnapshotResult<qsl::unique_ptr<SnapshotWriter>> MakeWriter(
    Worker_SnapshotOutputStream& stream, const worker::c::Worker_SnapshotParameters& parameters,
    const schema::Bundle* bundle) {
  qsl::unique_ptr<SnapshotWriter> writer;
  if (bundle == nullptr) {
    writer = qsl::make_unique<BinarySnapshotWriter>(stream.file.stream(), kBinarySnapshotBufferSize);
    stream.file.set_tail_room(kBinaryTailRoom);
  } else {
    const bool indent =
        parameters.json_parameters != nullptr && parameters.json_parameters->pretty_print != 0;
    writer = qsl::make_unique<JsonSnapshotWriter>(*bundle, stream.file.stream(),
                                                  stream.last_warning, indent);
  }
  // The allocator gave nothing: a stream without a writer cannot go on.
  if (writer == nullptr) return BadSnapshot(kSnapshotOutOfMemory);
  return writer;
}

// The bundle of a JSON stream, null for a binary one; the code-1 error for
// a bad type or a bad bundle.
SnapshotResult<const schema::Bundle*> CheckParameters(
    const worker::c::Worker_SnapshotParameters& parameters) {
  if (auto vtables = CheckVtables(parameters); !vtables.ok()) return vtables.error();
  switch (parameters.snapshot_type) {
    case worker::c::WORKER_SNAPSHOT_TYPE_BINARY:
      return static_cast<const schema::Bundle*>(nullptr);
    case worker::c::WORKER_SNAPSHOT_TYPE_JSON:
      return JsonSnapshotBundle(parameters);
    default:
      return BadSnapshot(kInvalidSnapshotTypeMessage);
  }
}

SnapshotError MissingComponentError(std::int64_t entity_id, const char* component,
                                    const char* requirement) {
  return InvalidSnapshotData(
      qsl::isprintf("Entity %ld can't be saved to a snapshot, as it is missing the %s component. ",
                    static_cast<long>(entity_id), component) +
      requirement);
}

// The entity's components as borrowing handles, or the code-2 error of the
// first component or rule it breaks.
SnapshotResult<qsl::vector<ComponentDataHandle>> CheckEntity(
    const Worker_SnapshotOutputStream& stream, const worker::c::Worker_Entity& entity) {
  const std::int64_t id = entity.entity_id;
  if (id < 1) {
    return InvalidSnapshotData(qsl::isprintf(
        "Entity %ld has an invalid ID. Entity IDs must be greater than 0.", static_cast<long>(id)));
  }
  if (stream.written_ids.contains(id)) {
    return InvalidSnapshotData(
        qsl::isprintf("The entity with ID %ld has already been written to the snapshot.",
                      static_cast<long>(id)));
  }
  if (entity.component_count > 0 && entity.components == nullptr) {
    return InvalidSnapshotData(
        qsl::isprintf("Entity %ld has %u components but a null component array.",
                      static_cast<long>(id), entity.component_count));
  }
  bool has_position = false;
  bool has_acl = false;
  bool has_persistence = false;
  qsl::vector<ComponentDataHandle> handles;
  handles.reserve(entity.component_count);
  qsl::unordered_set<std::uint32_t> seen;
  seen.reserve(entity.component_count);
  for (std::uint32_t i = 0; i < entity.component_count; ++i) {
    const worker::c::Worker_ComponentData& record = entity.components[i];
    const std::uint32_t component_id = record.component_id;
    // Readers drop such ids and merge repeats: refuse both rather than
    // write what cannot be read back as given.
    if (component_id < kFirstSnapshotComponentId) {
      return InvalidSnapshotData(qsl::isprintf(
          "Component ID %u in entity %ld is below 50: such IDs are reserved and are not kept in "
          "snapshots.",
          component_id, static_cast<long>(id)));
    }
    if (!seen.insert(component_id).second) {
      return InvalidSnapshotData(qsl::isprintf("Component ID %u is listed more than once in entity %ld.",
                                               component_id, static_cast<long>(id)));
    }
    has_position = has_position || component_id == kPositionComponentId;
    has_acl = has_acl || component_id == kEntityAclComponentId;
    has_persistence = has_persistence || component_id == kPersistenceComponentId;
    const worker::c::Worker_ComponentVtable* vtable = stream.vtables.Find(component_id);
    if (vtable == nullptr) return UnknownComponentError(component_id, id);
    handles.push_back(ComponentDataHandle::Borrow({component_id, 0}, vtable, record.schema_type,
                                                  record.user_handle));
  }
  if (!has_position) {
    return MissingComponentError(id, "quendalith.Position",
                                 "This component is required for all entities.");
  }
  if (!has_acl) {
    return MissingComponentError(id, "quendalith.EntityAcl",
                                 "This component is required for all entities.");
  }
  if (!has_persistence) {
    return MissingComponentError(
        id, "quendalith.Persistence",
        "This component is required for all entities written to a snapshot, for consistency "
        "with the runtime behaviour: only entities with the Persistence component are saved to "
        "snapshots taken from running deployments.");
  }
  return handles;
}

}  // namespace

Worker_SnapshotOutputStream* CreateSnapshotOutputStream(
    const char* path, const worker::c::Worker_SnapshotParameters& parameters) {
  auto stream = qsl::make_unique<Worker_SnapshotOutputStream>(path, parameters);
  if (!stream) return nullptr;
  // Parameters first: a stream refused for them touches no file.
  auto bundle = CheckParameters(parameters);
  if (!bundle.ok()) {
    stream->state.Set(bundle.error());
    return stream.release();
  }
  if (auto opened = stream->file.Open(stream->path); !opened.ok()) {
    const qsl::string& why = opened.error().message;
    stream->state.Set(SnapshotStateCode::kBad, "Could not open snapshot file for writing: " +
                                                   stream->path +
                                                   (why.empty() ? "" : ": " + why) + ".");
    return stream.release();
  }
  auto writer = MakeWriter(*stream, parameters, *bundle);
  if (!writer.ok()) {
    stream->state.Set(writer.error());
    return stream.release();
  }
  stream->writer = std::move(writer).value();
  if (auto header = stream->writer->WriteHeader(); !header.ok()) {
    stream->state.Set(header.error());
  } else {
    ReserveRoom(*stream);
  }
  return stream.release();
}

void WriteSnapshotEntity(Worker_SnapshotOutputStream& stream, const worker::c::Worker_Entity& entity) {
  // The serialize callbacks run below: what they call on this stream is
  // refused, and a GetState there is no look.
  const CallbackScope callbacks(&stream);
  stream.looks = 0;
  if (stream.state.code == SnapshotStateCode::kBad) return;
  stream.state.ClearInvalidData();
  auto handles = CheckEntity(stream, entity);
  if (!handles.ok()) {
    stream.state.Set(handles.error());
    return;
  }
  auto written = stream.writer->WriteEntity(entity.entity_id, std::move(handles).value());
  if (!written.ok()) {
    stream.state.Set(written.error());
    return;
  }
  stream.written_ids.insert(entity.entity_id);
  ReserveRoom(stream);
}

const SnapshotState& LookAtSnapshotOutput(Worker_SnapshotOutputStream& stream) {
  // A serialize callback's look comes before the entity under way is
  // written: counted, it would make the caller's final check after the
  // write a look that writes nothing.
  if (InsideSnapshotCallback(&stream)) return stream.state;
  // Callers look after every entity; only a look that follows a look asks
  // for the disk, so writing entity after entity costs no flush or sync.
  if (stream.looks >= 2) return stream.state;
  if (++stream.looks < 2) return stream.state;
  if (stream.state.code == SnapshotStateCode::kBad || stream.writer == nullptr) {
    return stream.state;
  }
  // Everything Destroy would write, the end of the file included, goes to
  // disk and is synced now; Destroy writes the end again in place, over
  // room the disk has given, and renames. A code 2 stays unless this fails.
  Result<> saved = stream.file.Mark();
  if (saved.ok()) {
    if (auto ending = stream.writer->WriteEndingAhead(); !ending.ok()) {
      saved = MakeError(ending.error().message);
    }
    // The file's own error names the cause better than the writer's.
    if (auto synced = stream.file.SyncAndRewind(); !synced.ok()) saved = std::move(synced);
  }
  if (!saved.ok()) {
    stream.state.Set(SnapshotStateCode::kBad, "Could not save snapshot file to disk: " +
                                                  stream.path + ": " + saved.error().message +
                                                  ".");
  }
  return stream.state;
}

namespace {

// Finishes the file and puts it at the path, or drops it after a failure,
// logging what the caller cannot see any more.
void FinishAndCommit(Worker_SnapshotOutputStream& stream) {
  stream.state.ClearInvalidData();
  // A stream already bad has told its caller; what fails from here on is
  // seen by no one unless logged.
  const bool good = stream.state.code == SnapshotStateCode::kGood;
  if (good && stream.writer != nullptr) {
    if (auto finished = stream.writer->Finish(); !finished.ok()) {
      stream.state.Set(finished.error());
      LogNotSaved(stream.path, "finishing it failed (" + finished.error().message + ")");
    }
  }
  stream.writer.reset();
  if (stream.state.code != SnapshotStateCode::kGood) {
    stream.file.Discard();
    return;
  }
  auto committed = stream.file.Commit();
  if (committed.ok()) return;
  if (committed.error().code == SnapshotOutputFile::CommitFailure::kNotSaved) {
    LogNotSaved(stream.path, committed.error().message);
  } else {
    LogSavedButNotSynced(stream.path, committed.error().message);
  }
}

}  // namespace

void DestroySnapshotOutputStream(Worker_SnapshotOutputStream* stream) {
  if (stream == nullptr) return;
  qsl::unique_ptr<Worker_SnapshotOutputStream> owned(stream);
  try {
    FinishAndCommit(*stream);
  } catch (const std::bad_alloc&) {
    // Memory ran out finishing the file, naming it or telling of a
    // failure: the new file goes, the one at the path stays, and the
    // caller, who may have seen a good final check, is told without a
    // text that needs the heap.
    const bool renamed = stream->file.renamed();
    stream->file.Discard();
    if (renamed) {
      LogSavedButNotSynced(stream->path, "syncing its folder failed");
    } else {
      LogNotSaved(stream->path, "out of memory");
    }
  }
}

}  // namespace quendalith
