// The exported snapshot stream functions: thin forwarding to snapshot_stream
// inside the export guard. A Create that cannot build its stream returns
// null, and any other call that fails for want of memory turns its stream
// bad (state 1, "The snapshot stream ran out of memory.") and returns its
// "nothing" value. The calls that a stream's own vtable callbacks may not
// make are refused first (snapshot_callback_refusal.h).
#include "foundations/c_export_guard.h"
#include "json_snapshot/snapshot_callback_refusal.h"
#include "json_snapshot/snapshot_stream.h"

namespace worker::c {

namespace api = quendalith;

using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

namespace {

template <typename Stream, typename R>
struct StreamFailure {
  Stream* stream;
  R fallback;
  R operator()() const noexcept {
    if (stream != nullptr) stream->state.SetOutOfMemory();
    return fallback;
  }
};

template <typename Stream, typename R, typename F>
R Guarded(Stream* stream, R fallback, F&& body) noexcept {
  return GuardExport(StreamFailure<Stream, R>{stream, fallback}, std::forward<F>(body));
}

template <typename R, typename F>
R GuardedCreate(F&& body) noexcept {
  return GuardExport(Returns<R>{nullptr}, std::forward<F>(body));
}

// What GetState answers when even reading the state failed.
constexpr Worker_SnapshotState kOutOfMemoryState{1, api::kSnapshotOutOfMemory};

}  // namespace

Worker_SnapshotInputStream* Worker_SnapshotInputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters) {
  return GuardedCreate<Worker_SnapshotInputStream*>(
      [&] { return api::CreateSnapshotInputStream(filename, *parameters); });
}

uint8_t Worker_SnapshotInputStream_HasNext(Worker_SnapshotInputStream* stream) {
  return Guarded(stream, std::uint8_t{0}, [&]() -> std::uint8_t {
    return api::SnapshotInputHasNext(*stream) ? 1 : 0;
  });
}

const Worker_Entity* Worker_SnapshotInputStream_ReadEntity(Worker_SnapshotInputStream* stream) {
  return Guarded(stream, static_cast<const Worker_Entity*>(nullptr), [&]() -> const Worker_Entity* {
    if (api::RefuseInsideSnapshotCallback(stream, "Worker_SnapshotInputStream_ReadEntity")) {
      return nullptr;
    }
    return api::ReadSnapshotEntity(*stream);
  });
}

Worker_SnapshotState Worker_SnapshotInputStream_GetState(Worker_SnapshotInputStream* stream) {
  return GuardExport(Returns<Worker_SnapshotState>{kOutOfMemoryState},
                     [&] { return api::ToPublicState(stream->state); });
}

void Worker_SnapshotInputStream_Destroy(Worker_SnapshotInputStream* stream) {
  GuardExport(ReturnsNothing{}, [&] {
    if (api::RefuseInsideSnapshotCallback(stream, "Worker_SnapshotInputStream_Destroy")) return;
    api::DestroySnapshotInputStream(stream);
  });
}

Worker_SnapshotOutputStream* Worker_SnapshotOutputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters) {
  return GuardedCreate<Worker_SnapshotOutputStream*>(
      [&] { return api::CreateSnapshotOutputStream(filename, *parameters); });
}

void Worker_SnapshotOutputStream_WriteEntity(Worker_SnapshotOutputStream* stream,
                                             const Worker_Entity* entity) {
  Guarded(stream, 0, [&] {
    if (api::RefuseInsideSnapshotCallback(stream, "Worker_SnapshotOutputStream_WriteEntity")) {
      return 0;
    }
    api::WriteSnapshotEntity(*stream, *entity);
    return 0;
  });
}

Worker_SnapshotState Worker_SnapshotOutputStream_GetState(Worker_SnapshotOutputStream* stream) {
  // The caller's last look writes: memory running out there marks the
  // stream bad like any other write.
  return Guarded(stream, kOutOfMemoryState,
                 [&] { return api::ToPublicState(api::LookAtSnapshotOutput(*stream)); });
}

const char* Worker_SnapshotOutputStream_GetLastWarning(Worker_SnapshotOutputStream* stream) {
  return GuardExport(Returns<const char*>{nullptr}, [&]() -> const char* {
    return stream->last_warning ? stream->last_warning->c_str() : nullptr;
  });
}

void Worker_SnapshotOutputStream_Destroy(Worker_SnapshotOutputStream* stream) {
  // Finishing the file may run out of memory; the stream is freed either
  // way and an unfinished file is dropped with it.
  GuardExport(ReturnsNothing{}, [&] {
    if (api::RefuseInsideSnapshotCallback(stream, "Worker_SnapshotOutputStream_Destroy")) return;
    api::DestroySnapshotOutputStream(stream);
  });
}

}  // namespace worker::c
