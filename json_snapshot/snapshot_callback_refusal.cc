#include "json_snapshot/snapshot_callback_refusal.h"

namespace quendalith {

bool RefuseInsideSnapshotCallbackSlow(const void* stream, SnapshotState& state,
                                      const char* call) {
  if (!InsideSnapshotCallback(stream)) return false;
  // Code 2: the stream stays sound, and the call that runs the callback
  // goes on; a bad stream's text says more than this one would.
  if (state.code == SnapshotStateCode::kBad) return true;
  qsl::string text(call);
  text += " called from inside a vtable callback of its own snapshot stream: the call is refused";
  state.Set(SnapshotStateCode::kInvalidData, text);
  return true;
}

}  // namespace quendalith
