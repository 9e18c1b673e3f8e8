// Development login tokens and development player identity tokens: each
// request copies its inputs into a future, makes one unary call on a
// detached thread of its own (TLS, or plain TCP on request; 10 seconds for
// connecting and calling together) and leaves a C result in the future,
// which Get hands to a callback and Destroy frees. Nothing is shared
// between requests and nothing is logged.
#ifndef QUENDALITH_LOGIN_DEVELOPMENT_AUTH_H_
#define QUENDALITH_LOGIN_DEVELOPMENT_AUTH_H_

#include <cstdint>
#include <future>
#include <string_view>

#include "foundations/promise.h"
#include "foundations/qsl_containers.h"
#include "quendalith/c_worker.h"

namespace worker::c {

struct Worker_Alpha_LoginTokensResponseFuture {
  bool delivered = false;
  quendalith::qsl::string error_text;
  quendalith::qsl::future<const Worker_Alpha_LoginTokensResponse*> result;
  Worker_Alpha_LoginTokensRequest request{};
  // Every text of a successful result; reserved in full before the first is
  // stored, so no address handed out ever moves.
  quendalith::qsl::vector<quendalith::qsl::string> texts;
  quendalith::qsl::vector<quendalith::qsl::vector<const char*>> tag_arrays;
  quendalith::qsl::vector<Worker_Alpha_LoginTokenDetails> details;
  Worker_Alpha_LoginTokensResponse response{};
  quendalith::qsl::string player_identity_token;
  quendalith::qsl::string worker_type;
  std::uint32_t duration_seconds = 0;
};

struct Worker_Alpha_PlayerIdentityTokenResponseFuture {
  bool delivered = false;
  quendalith::qsl::future<const Worker_Alpha_PlayerIdentityTokenResponse*> result;
  quendalith::qsl::vector<quendalith::qsl::string> texts;
  Worker_Alpha_PlayerIdentityTokenRequest request{};
  Worker_Alpha_PlayerIdentityTokenResponse response{};
  quendalith::qsl::string development_authentication_token;
  quendalith::qsl::string player_id;
  quendalith::qsl::string display_name;
  quendalith::qsl::string metadata;
  std::uint32_t duration_seconds = 0;
};

}  // namespace worker::c

namespace quendalith {

inline constexpr std::uint64_t kDevelopmentRequestBudgetMs = 10000;

// Null when memory runs out or no thread can be started.
worker::c::Worker_Alpha_LoginTokensResponseFuture* CreateDevelopmentLoginTokensAsync(
    std::string_view host, std::uint16_t port,
    const worker::c::Worker_Alpha_LoginTokensRequest& request);
void GetLoginTokens(worker::c::Worker_Alpha_LoginTokensResponseFuture& future,
                    const std::uint32_t* timeout_millis, void* user_data,
                    worker::c::Worker_Alpha_LoginTokensResponseCallback* callback);
void DestroyLoginTokensFuture(worker::c::Worker_Alpha_LoginTokensResponseFuture* future);

worker::c::Worker_Alpha_PlayerIdentityTokenResponseFuture*
CreateDevelopmentPlayerIdentityTokenAsync(
    std::string_view host, std::uint16_t port,
    const worker::c::Worker_Alpha_PlayerIdentityTokenRequest& request);
void GetPlayerIdentityToken(worker::c::Worker_Alpha_PlayerIdentityTokenResponseFuture& future,
                            const std::uint32_t* timeout_millis, void* user_data,
                            worker::c::Worker_Alpha_PlayerIdentityTokenResponseCallback* callback);
void DestroyPlayerIdentityTokenFuture(
    worker::c::Worker_Alpha_PlayerIdentityTokenResponseFuture* future);

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_DEVELOPMENT_AUTH_H_
