// Test support: replaces the process's cookie secret.
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_COOKIE_SECRET_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_COOKIE_SECRET_H_

#include <cstdint>
#include <mutex>
#include <span>

#include "shunt/datagram/cookie_verification.h"

namespace quendalith::shunt::datagram::testing {

// An empty span makes every verification fail, as a failed random
// generator does.
inline void SetCookieSecretForTesting(std::span<const std::uint8_t> secret) {
  detail::CookieState& state = detail::SharedCookieState();
  std::lock_guard lock(state.mutex);
  state.secret.assign(secret.begin(), secret.end());
}

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_COOKIE_SECRET_H_
