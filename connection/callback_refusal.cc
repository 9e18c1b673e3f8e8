#include "connection/callback_refusal.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "connection/connection_future.h"
#include "connection/worker_connection.h"
#include "foundations/callback_scope.h"

namespace quendalith {
namespace {

// One bit each in the connection's record of refusals already logged;
// other names share the last bit.
constexpr const char* kUserThreadCalls[] = {
    "Worker_Connection_Destroy",
    "Worker_Connection_GetOpList",
    "Worker_Connection_SendComponentUpdate",
    "Worker_Connection_SendAddComponent",
    "Worker_Connection_SendRemoveComponent",
    "Worker_Connection_SendCommandRequest",
    "Worker_Connection_SendCommandResponse",
    "Worker_Connection_SendCommandFailure",
    "Worker_Connection_SendReserveEntityIdsRequest",
    "Worker_Connection_SendCreateEntityRequest",
    "Worker_Connection_SendDeleteEntityRequest",
    "Worker_Connection_SendEntityQueryRequest",
    "Worker_Connection_SendComponentInterest",
    "Worker_Connection_SendAuthorityLossImminentAcknowledgement",
    "Worker_Connection_SendLogMessage",
    "Worker_Connection_SendMetrics",
    "Worker_Connection_EnableLogging",
    "Worker_Connection_DisableLogging",
    "Worker_Connection_SetProtocolLoggingEnabled",
    "Worker_Connection_Alpha_Flush",
};
static_assert(std::size(kUserThreadCalls) < 32);

// The future's calls refused inside its queue-state callback, one bit each.
constexpr const char* kFutureCalls[] = {
    "Worker_ConnectionFuture_Get",
    "Worker_ConnectionFuture_Destroy",
};
static_assert(std::size(kFutureCalls) < 8);

// The bit of `call` in `calls`; names not listed share the top bit of T.
template <typename T, std::size_t N>
T BitOf(const char* const (&calls)[N], const char* call) {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::strcmp(calls[i], call) == 0) return static_cast<T>(T{1} << i);
  }
  return static_cast<T>(T{1} << (8 * sizeof(T) - 1));
}

}  // namespace

std::array<const void*, 4> ConnectionScopes(const worker::c::Worker_Connection& connection) {
  // The logger marks its sink and filter calls with scopes of its own.
  return {connection.logger.get(), &connection, &connection.global_data,
          &connection.network_layer};
}

bool InsideConnectionCallback(const worker::c::Worker_Connection& connection) {
  return CallbackScope::InsideAny(ConnectionScopes(connection));
}

bool RefuseInsideCallbackSlow(worker::c::Worker_Connection& connection, const char* call) {
  if (!InsideConnectionCallback(connection)) return false;
  // Once per call: a sink that calls it on every line would otherwise get
  // a line about it each time, and call it again, without end.
  const auto bit = BitOf<std::uint32_t>(kUserThreadCalls, call);
  if ((connection.refused_calls.fetch_or(bit) & bit) != 0) return true;
  qsl::string text(call);
  text +=
      " called from inside a log sink, log filter or vtable callback of its connection, where "
      "only the status and identity getters may be called: the call is refused";
  connection.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
  return true;
}

bool RefuseSendPastBoundSlow(worker::c::Worker_Connection& connection, const char* call) {
  if (!connection.network_layer.RefusesSendPastBound()) return false;
  // Every time, unlike the refusal above: each one loses a message the
  // host meant to send.
  qsl::string text(call);
  text +=
      " refused: the connection's send queue is full, and a send made inside a callback or on "
      "a thread of another connection never waits for room: nothing was sent";
  connection.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
  return true;
}

bool RefuseInsideQueueCallback(worker::c::Worker_ConnectionFuture* future, const char* call) {
  if (future == nullptr || !CallbackScope::AnyOnThread() || !CallbackScope::Inside(future)) {
    return false;
  }
  // Once per call, as for the connection: a callback that tries on every
  // position would otherwise log a line each time.
  const auto bit = BitOf<std::uint8_t>(kFutureCalls, call);
  if ((future->refused_calls.fetch_or(bit) & bit) != 0) return true;
  const std::shared_ptr<logging::Logger> logger = future->AttemptLogger();
  if (logger == nullptr) return true;
  // Called outside the export guard: a line that finds no memory is lost,
  // the refusal stands.
  try {
    qsl::string text(call);
    text +=
        " called from inside the queue-state callback of its future, where the future may not "
        "be waited on or destroyed: the call is refused";
    logger->Log(logging::Category::kApi, logging::Level::kError, text);
  } catch (...) {
  }
  return true;
}

}  // namespace quendalith
