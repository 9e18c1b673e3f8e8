// The error of every login step (a worker connection status code with a
// text), the one table from gRPC status codes to those codes, and the
// cleaning of texts that come from the network before they reach an error
// or a log line.
#ifndef QUENDALITH_LOGIN_STATUS_TRANSLATION_H_
#define QUENDALITH_LOGIN_STATUS_TRANSLATION_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundations/peer_text.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "ngrpc/status.h"
#include "quendalith/c_worker.h"

namespace quendalith {

using LoginStatusCode = worker::c::Worker_ConnectionStatusCode;
using LoginError = ErrorT<LoginStatusCode>;
template <typename T = result_detail::PlaceholderT>
using LoginResult = Result<T, LoginStatusCode>;

// Longest rendering of a message in one log line.
inline constexpr std::size_t kMaxLoggedMessageLength = 8192;

// The worker status code of a gRPC status code: 0 gives 1, 1 gives 6, 4
// gives 5, 14 gives 4, the other error codes 7, and 2, 8, 13, 100 and every
// unknown code 2.
LoginStatusCode StatusCodeToConnectionStatus(std::int32_t code);

// "gRPC error " + the code's name + ": " + the status message (cleaned), with
// the code of the table above. Meant for failed calls; OK maps to 1.
LoginError NgrpcStatusToStatusError(const ngrpc::Status& status);


}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_STATUS_TRANSLATION_H_
