// The exported snapshot stream functions: thin forwarding to snapshot_stream.
#include "json_snapshot/snapshot_stream.h"

namespace worker::c {

namespace api = quendalith;

Worker_SnapshotInputStream* Worker_SnapshotInputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters) {
  // `parameters` is dereferenced here, so it must not be null. A file that cannot be opened still
  // yields a stream, with the reason in its state; null means the stream itself could not be
  // allocated.
  return api::CreateSnapshotInputStream(filename, *parameters);
}

uint8_t Worker_SnapshotInputStream_HasNext(Worker_SnapshotInputStream* stream) {
  // Also 0 when Create failed before making a reader, so 0 alone does not prove the end of the
  // file.
  return api::SnapshotInputHasNext(*stream) ? 1 : 0;
}

const Worker_Entity* Worker_SnapshotInputStream_ReadEntity(Worker_SnapshotInputStream* stream) {
  // The entity lives inside the stream: a later read may free its handles and reuse its storage.
  return api::ReadSnapshotEntity(*stream);
}

Worker_SnapshotState Worker_SnapshotInputStream_GetState(Worker_SnapshotInputStream* stream) {
  return api::ToPublicState(stream->state);
}

void Worker_SnapshotInputStream_Destroy(Worker_SnapshotInputStream* stream) {
  // Null is accepted and does nothing.
  api::DestroySnapshotInputStream(stream);
}

Worker_SnapshotOutputStream* Worker_SnapshotOutputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters) {
  return api::CreateSnapshotOutputStream(filename, *parameters);
}

void Worker_SnapshotOutputStream_WriteEntity(Worker_SnapshotOutputStream* stream,
                                             const Worker_Entity* entity) {
  // Both pointers are dereferenced, so neither may be null.
  api::WriteSnapshotEntity(*stream, *entity);
}

Worker_SnapshotState Worker_SnapshotOutputStream_GetState(Worker_SnapshotOutputStream* stream) {
  return api::ToPublicState(stream->state);
}

const char* Worker_SnapshotOutputStream_GetLastWarning(Worker_SnapshotOutputStream* stream) {
  // The text belongs to the stream, so it must not be used after Destroy.
  return stream->last_warning ? stream->last_warning->c_str() : nullptr;
}

void Worker_SnapshotOutputStream_Destroy(Worker_SnapshotOutputStream* stream) {
  api::DestroySnapshotOutputStream(stream);
}

}  // namespace worker::c
