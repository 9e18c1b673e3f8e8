// The connection calls that belong to the user's thread (every call but the
// status and identity getters), refused when a user's callback of the same
// connection makes them: from a log sink or filter, a vtable callback on
// the pipeline or writer thread, a copy, serialize, free or flag callback
// that a call runs on the user's thread, or a callback that Destroy runs.
// Made there they would hang, abort or crash the host (a thread joining
// itself, a connection freed under the call that runs the callback); a
// refused call does nothing at once instead and says why in the log.
// Likewise a connection future's Get and Destroy made from inside its own
// queue-state callback.
//
// Threads: any. The once-per-call record is an atomic bit set.
#ifndef QUENDALITH_CONNECTION_CALLBACK_REFUSAL_H_
#define QUENDALITH_CONNECTION_CALLBACK_REFUSAL_H_

#include <array>
#include <optional>

#include "foundations/callback_scope.h"
#include "quendalith/c_worker.h"

namespace worker::c {
struct Worker_Connection;
struct Worker_ConnectionFuture;
}

namespace quendalith {

// The owners of the scopes that mark `connection`'s callbacks and threads:
// its logger (sinks and filters), itself (callbacks its calls run on the
// user's thread), its shared state (pipeline and clean-up threads) and its
// network layer (writer thread).
std::array<const void*, 4> ConnectionScopes(const worker::c::Worker_Connection& connection);

// Whether the calling thread runs one of `connection`'s callbacks: inside
// its logger's sinks or filters, on its pipeline, clean-up or writer
// thread, or inside its Worker_Connection_Destroy.
bool InsideConnectionCallback(const worker::c::Worker_Connection& connection);

// RefuseInsideCallback for a thread inside some scope.
bool RefuseInsideCallbackSlow(worker::c::Worker_Connection& connection, const char* call);

// False outside the connection's callbacks. Inside one, logs the error
// "<call> called from inside a log sink, log filter or vtable callback of
// its connection, where only the status and identity getters may be
// called: the call is refused" (the first time per connection and call)
// and returns true: the caller then returns at once, doing nothing.
// `call` is the exported function's name.
inline bool RefuseInsideCallback(worker::c::Worker_Connection& connection, const char* call) {
  // Every send asks; a thread in no scope at all is in no callback.
  if (!CallbackScope::AnyOnThread()) [[likely]] return false;
  return RefuseInsideCallbackSlow(connection, call);
}

// RefuseSendCall for a thread inside some scope: after the refusal above,
// the bound on sends that may not wait.
bool RefuseSendPastBoundSlow(worker::c::Worker_Connection& connection, const char* call);

// What a send call (every Worker_Connection_Send* and
// Worker_Connection_Alpha_Flush) asks first: RefuseInsideCallback, and then
// whether the call, made inside a callback or on a thread of another
// connection (where it never waits for room), finds the send queue holding
// its capacity. Such a call is refused too: it logs the error "<call>
// refused: ..." each time (the op list's log queue bounds those) and
// returns true; the caller returns its failure value at once, doing
// nothing.
inline bool RefuseSendCall(worker::c::Worker_Connection& connection, const char* call) {
  if (!CallbackScope::AnyOnThread()) [[likely]] return false;
  return RefuseInsideCallbackSlow(connection, call) || RefuseSendPastBoundSlow(connection, call);
}

// False outside `future`'s queue-state callback. Inside it, where a Get
// would wait on itself and a Destroy free the future under the Get that
// runs the callback, logs the error "<call> called from inside the
// queue-state callback of its future, where the future may not be waited
// on or destroyed: the call is refused" to the attempt's log sinks (the
// first time per future and call; nowhere before the attempt made its
// connection) and returns true: the caller then returns at once, doing
// nothing. `call` is the exported function's name. A null future is in no
// callback.
bool RefuseInsideQueueCallback(worker::c::Worker_ConnectionFuture* future, const char* call);

// The one mark for a user's code that a call on `connection` runs on the
// calling thread: the vtable callbacks of a send (copy, serialize, the free
// callbacks of copies it drops), the free callbacks of GetOpList and
// Destroy, the flag callback. While it lives, InsideConnectionCallback
// holds, so what such a callback calls on the connection is refused. The
// library's own threads carry marks of their own for their whole life, and
// the logger marks its sinks and filters.
//
// A stack object, no allocation. `runs_user_code` false (a send of a
// record without a user handle, which runs no callback) marks nothing: the
// send path then pays one test.
class ConnectionCallbackScope {
 public:
  explicit ConnectionCallbackScope(const worker::c::Worker_Connection& connection,
                                   bool runs_user_code = true) noexcept {
    if (runs_user_code) scope_.emplace(&connection);
  }
  ConnectionCallbackScope(const ConnectionCallbackScope&) = delete;
  ConnectionCallbackScope& operator=(const ConnectionCallbackScope&) = delete;

 private:
  std::optional<CallbackScope> scope_;
};

// Whether a send of `record` may run vtable callbacks on the calling
// thread: only a user handle is copied there (and freed when dropped).
template <typename Record>
bool CarriesUserHandle(const Record* record) {
  return record != nullptr && record->user_handle != nullptr;
}

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_CALLBACK_REFUSAL_H_
