// The time-out a login step gives the gRPC client, from what is left of its
// caller's deadline. The client reads a time-out of 0 as "no deadline", so a
// spent budget must never reach it as 0: the step fails at once instead.
#ifndef QUENDALITH_LOGIN_CALL_BUDGET_H_
#define QUENDALITH_LOGIN_CALL_BUDGET_H_

#include <cstdint>

#include "foundations/basic_timeout.h"
#include "login/status_translation.h"

namespace quendalith {

// The milliseconds left, or code 5 "gRPC error DEADLINE_EXCEEDED: login
// deadline passed before the call was made" when none are.
LoginResult<std::uint64_t> CallBudget(const Timeout& deadline);

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_CALL_BUDGET_H_
