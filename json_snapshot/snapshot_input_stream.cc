#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/isprintf.h"
#include "json_snapshot/binary_snapshot.h"
#include "json_snapshot/json_snapshot_file.h"
#include "json_snapshot/snapshot_stream.h"

namespace worker::c {

Worker_SnapshotInputStream::Worker_SnapshotInputStream(const Worker_SnapshotParameters& parameters)
    : vtables(parameters.component_vtables, parameters.component_vtable_count,
              parameters.default_component_vtable) {}

}  // namespace worker::c

namespace quendalith {
namespace {

using worker::c::Worker_SnapshotInputStream;

// The reader of the stream's form, or the code-1 error that stops it.
SnapshotResult<qsl::unique_ptr<SnapshotReader>> MakeReader(
    Worker_SnapshotInputStream& stream, const worker::c::Worker_SnapshotParameters& parameters) {
  qsl::unique_ptr<SnapshotReader> reader;
  switch (parameters.snapshot_type) {
    case worker::c::WORKER_SNAPSHOT_TYPE_BINARY:
      reader = qsl::make_unique<BinarySnapshotReader>(stream.file, kBinarySnapshotBufferSize);
      break;
    case worker::c::WORKER_SNAPSHOT_TYPE_JSON: {
      auto bundle = JsonSnapshotBundle(parameters);
      if (!bundle.ok()) return bundle.error();
      reader = qsl::make_unique<JsonSnapshotReader>(**bundle, stream.file);
      break;
    }
    default:
      return BadSnapshot(kInvalidSnapshotTypeMessage);
  }
  // The allocator gave nothing: a stream without a reader cannot go on.
  if (reader == nullptr) return BadSnapshot(kSnapshotOutOfMemory);
  return reader;
}

// Frees the current entity's handles (running the free callbacks) and keeps
// the storage of both lists.
void ReleaseEntity(Worker_SnapshotInputStream& stream) {
  stream.records.clear();
  stream.handles.clear();
}

}  // namespace

Worker_SnapshotInputStream* CreateSnapshotInputStream(
    const char* path, const worker::c::Worker_SnapshotParameters& parameters) {
  auto stream = qsl::make_unique<Worker_SnapshotInputStream>(parameters);
  if (!stream) return nullptr;
  if (auto vtables = CheckVtables(parameters); !vtables.ok()) {
    stream->state.Set(vtables.error());
    return stream.release();
  }
  stream->file.open(qsl::string(path), std::ios_base::in | std::ios_base::binary);
  if (!stream->file.is_open()) {
    stream->state.Set(SnapshotStateCode::kBad,
                      qsl::string("Could not open snapshot file for reading: ") + path + ".");
    return stream.release();
  }
  auto reader = MakeReader(*stream, parameters);
  if (!reader.ok()) {
    stream->state.Set(reader.error());
    return stream.release();
  }
  stream->reader = std::move(reader).value();
  if (auto header = stream->reader->ReadHeader(); !header.ok()) stream->state.Set(header.error());
  return stream.release();
}

bool SnapshotInputHasNext(Worker_SnapshotInputStream& stream) {
  return stream.reader != nullptr && stream.reader->HasNext();
}

const worker::c::Worker_Entity* ReadSnapshotEntity(Worker_SnapshotInputStream& stream) {
  // The free callbacks of the previous entity and the deserialize callbacks
  // of this one run below: what they call on this stream is refused.
  const CallbackScope callbacks(&stream);
  if (stream.state.code == SnapshotStateCode::kBad || stream.reader == nullptr) return nullptr;
  stream.state.ClearInvalidData();
  if (!stream.reader->HasNext()) {
    stream.state.Set(SnapshotStateCode::kEndOfFile,
                     "The SnapshotInputStream has reached the end of the file.");
    return nullptr;
  }
  auto read = stream.reader->ReadEntity();
  if (!read.ok()) {
    stream.state.Set(read.error());
    return nullptr;
  }
  SnapshotEntityData& data = read.value();
  ReleaseEntity(stream);
  stream.handles.reserve(data.components.size());
  stream.records.reserve(data.components.size());
  for (auto& [component_id, component] : data.components) {
    const worker::c::Worker_ComponentVtable* vtable = stream.vtables.Find(component_id);
    if (vtable == nullptr) {
      stream.state.Set(UnknownComponentError(component_id, data.entity_id));
      return nullptr;
    }
    auto handle = ComponentDataHandle::Deserialize(*vtable, {component_id, 0}, component.release());
    if (!handle.ok()) {
      stream.state.Set(SnapshotStateCode::kInvalidData,
                       qsl::isprintf("Failed to deserialize component ID %u in entity %ld.",
                                     component_id, static_cast<long>(data.entity_id)));
      return nullptr;
    }
    stream.handles.push_back(std::move(handle).value());
    stream.records.push_back(stream.handles.back().ToPublic());
  }
  stream.entity.entity_id = data.entity_id;
  stream.entity.component_count = static_cast<std::uint32_t>(stream.records.size());
  stream.entity.components = stream.records.data();
  return &stream.entity;
}

void DestroySnapshotInputStream(Worker_SnapshotInputStream* stream) {
  if (stream == nullptr) return;
  qsl::unique_ptr<Worker_SnapshotInputStream> owned(stream);
  // The free callbacks run while the stream is still whole (its reader
  // included), so the getters they may call answer from live members.
  const CallbackScope callbacks(stream);
  ReleaseEntity(*stream);
}

}  // namespace quendalith
