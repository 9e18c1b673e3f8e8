// The calls a snapshot stream refuses while one of its own vtable callbacks
// runs on the thread: the deserialize and free callbacks that ReadEntity
// and Destroy run on an input stream, the serialize callbacks that
// WriteEntity runs on an output stream. Made there, Destroy would free the
// stream under the call that runs the callback, ReadEntity would free and
// replace the entity being built, WriteEntity would write its entity ahead
// of the one being written. Refused, such a call does nothing and says why
// in the stream's state. The getters stay open: they change nothing the running
// call relies on.
//
// The running call marks the thread with a CallbackScope whose owner is
// the stream (callback_scope.h); marks are the thread's own.
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_CALLBACK_REFUSAL_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_CALLBACK_REFUSAL_H_

#include "foundations/callback_scope.h"
#include "json_snapshot/snapshot_state.h"

namespace quendalith {

// Whether the calling thread runs a vtable callback of `stream` (an input
// or output stream), that is, is inside a call on it that marked itself.
inline bool InsideSnapshotCallback(const void* stream) noexcept {
  // Most calls come from no callback at all: one test then.
  return CallbackScope::AnyOnThread() && CallbackScope::Inside(stream);
}

// RefuseInsideSnapshotCallback for a thread inside some scope.
bool RefuseInsideSnapshotCallbackSlow(const void* stream, SnapshotState& state, const char* call);

// False outside the vtable callbacks of `stream` (an input or output
// stream; null is never refused). Inside one, gives the stream state 2 and
// the text "<call> called from inside a vtable callback of its own
// snapshot stream: the call is refused" (a stream already bad keeps its
// state) and returns true: the caller then returns at once, doing nothing.
// `call` is the exported function's name.
template <typename Stream>
bool RefuseInsideSnapshotCallback(Stream* stream, const char* call) {
  if (!CallbackScope::AnyOnThread()) [[likely]] return false;
  return stream != nullptr && RefuseInsideSnapshotCallbackSlow(stream, stream->state, call);
}

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_CALLBACK_REFUSAL_H_
