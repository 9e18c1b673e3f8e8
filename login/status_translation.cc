/*
 * Turns the outcome of a gRPC call into the login module's own error. The raw number is looked up
 * in one switch, and the text joins the code's name with the peer's message.
 */
#include "login/status_translation.h"

#include "foundations/peer_text.h"

namespace quendalith {

LoginStatusCode StatusCodeToConnectionStatus(std::int32_t code) {
  using enum worker::c::Worker_ConnectionStatusCode;
  switch (code) {
    case 0: return WORKER_CONNECTION_STATUS_CODE_SUCCESS;
    case 1: return WORKER_CONNECTION_STATUS_CODE_CANCELLED;
    case 4: return WORKER_CONNECTION_STATUS_CODE_TIMEOUT;
    case 14: return WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR;
    case 3: case 5: case 6: case 7: case 9: case 10: case 11: case 12: case 15: case 16:
      return WORKER_CONNECTION_STATUS_CODE_REJECTED;
    default: return WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
  }
}

LoginError NgrpcStatusToStatusError(const ngrpc::Status& status) {
  // Cast once, so the name in the text and the mapped code come from the same number.
  const auto code = static_cast<std::int32_t>(status.code);
  qsl::string message("gRPC error ");
  message.append(ngrpc::StatusCodeToString(code));
  message.append(": ");
  message.append(CleanPeerText(status.message));
  return LoginError{StatusCodeToConnectionStatus(code), std::move(message)};
}


}  // namespace quendalith
