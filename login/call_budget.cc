/*
 * Turns what is left of a deadline into a call time-out, read once so the value tested is the
 * value returned.
 */
#include "login/call_budget.h"

namespace quendalith {

LoginResult<std::uint64_t> CallBudget(const Timeout& deadline) {
  const std::uint64_t left = deadline.time_remaining_ms();
  if (left == 0) {
    return NgrpcStatusToStatusError(
        ngrpc::Status{ngrpc::StatusCode::DEADLINE_EXCEEDED,
                      qsl::string("login deadline passed before the call was made")});
  }
  return left;
}

}  // namespace quendalith
