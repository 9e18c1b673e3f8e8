/*
 * Runs each development-token request on a thread of its own and hands the outcome back through a
 * future the caller owns. StartRequest copies the request into the future and starts a run
 * function, which makes one service call through CallOnce and writes the reply or the failure into
 * the future's response. A Get call waits for that thread in TakeResult and passes the response to
 * the callback. The response points into storage held by the future, and the thread works on the
 * future by reference, so the future must outlive both.
 */
#include "login/development_auth.h"

#include <chrono>
#include <new>
#include <system_error>

#include "foundations/async_thread.h"
#include "foundations/basic_timeout.h"
#include "foundations/qsl_memory.h"
#include "login/call_budget.h"
#include "login/ngrpc_transport.h"
#include "login/service_channel.h"
#include "login/status_translation.h"

namespace quendalith {
namespace {

namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using pbio::lib::PbioRoot;
using worker::c::Worker_Alpha_LoginTokensResponseFuture;
using worker::c::Worker_Alpha_PlayerIdentityTokenResponseFuture;

constexpr const char* kOk = "OK";

// A string view must not be built from a null pointer, so an absent text counts as an empty one.
std::string_view TextOf(const char* text) { return text == nullptr ? std::string_view() : text; }

// How one request ended when no reply could be used.
struct Failure {
  // Already translated to a worker connection status code, ready to be stored in the response.
  std::uint8_t status;
  qsl::string text;
};

// Connects, makes the one call of `Method` and reads the reply into
// `response`; a failure comes back with its status and text.
template <typename Method>
std::optional<Failure> CallOnce(const qsl::string& host, std::uint16_t port, bool insecure,
                                const char* connect_prefix,
                                const typename Method::Request& request,
                                typename Method::Response& response) {
  using ChannelType = ngrpc::Channel<typename Method::Service>;
  // One deadline covers both connecting and calling, and it starts on the request thread. If the
  // budget were 10000 ms, a connection that takes 4000 would leave the call about 6000.
  const Timeout deadline(kDevelopmentRequestBudgetMs);
  auto channel = ChannelType::Create(host, port,
                                     CreateNgrpcTransport(deadline.time_remaining_ms(), insecure));
  if (!channel.ok()) {
    const LoginError error =
        NgrpcStatusToStatusError(ngrpc::Status{channel.error().code, channel.message()});
    qsl::string text(connect_prefix);
    text.append(error.message);
    return Failure{static_cast<std::uint8_t>(error.code), std::move(text)};
  }
  // A spent budget never reaches the call as "no deadline".
  auto budget = CallBudget(deadline);
  if (!budget.ok()) {
    // Only the code of CallBudget's error is kept; its message gives way to this fixed text.
    return Failure{static_cast<std::uint8_t>(budget.error().code),
                   qsl::string("deadline exceeded before the call was made")};
  }
  ngrpc::ClientContext context;
  context.timeout = *budget;
  auto call = channel.value()->template MakeCall<Method>(context);
  const ngrpc::Status status = call.Execute(request, response);
  if (!status.ok()) {
    return Failure{static_cast<std::uint8_t>(
                       StatusCodeToConnectionStatus(static_cast<std::int32_t>(status.code))),
                   CleanPeerText(status.message)};
  }
  return std::nullopt;
}

// Runs on the request thread. Each return gives the address of future.response, because TakeResult
// uses null to mean that there is nothing to deliver.
const worker::c::Worker_Alpha_LoginTokensResponse* RunLoginTokens(
    Worker_Alpha_LoginTokensResponseFuture& future, const qsl::string& host, std::uint16_t port) {
  using Method = player_auth::DevelopmentLoginService::CreateLoginTokens;
  auto& result = future.response;
  PbioRoot<player_auth::CreateLoginTokensRequest> request;
  PbioRoot<player_auth::CreateLoginTokensResponse> response;
  request->set_player_identity_token(future.player_identity_token);
  request->set_worker_type(future.worker_type);
  // Null and zero durations both arrive here as 0, and then the lifetime is left out of the
  // request.
  if (future.duration_seconds != 0) {
    request->add_lifetime_duration().set_seconds(future.duration_seconds);
  }
  if (auto failure = CallOnce<Method>(host, port, future.request.use_insecure_connection != 0,
                                      "Failed to connect to the development login service: ",
                                      *request, *response)) {
    // The text moves into the future before result.error points at it, as the failure dies with
    // this block.
    future.error_text = std::move(failure->text);
    result.status = failure->status;
    result.error = future.error_text.c_str();
    return &result;
  }
  const std::uint32_t count = response->login_token_details_size();
  std::size_t tag_total = 0;
  for (std::uint32_t i = 0; i < count; ++i) tag_total += response->login_token_details(i).tags_size();
  future.details.reserve(count);
  // Each text gets its slot up front, three per token and one per tag: two tokens with 1 and 3
  // tags need 3 * 2 + 4 = 10. If the vector grew during the loop, its strings could move and leave
  // pointers already handed out dangling.
  future.texts.reserve(3 * static_cast<std::size_t>(count) + tag_total);
  future.tag_arrays.resize(count);
  // Copies the text, since the reply it is read from is gone when this function returns, and gives
  // the C struct a null-terminated pointer.
  const auto keep = [&future](std::string_view text) {
    future.texts.emplace_back(text);
    return future.texts.back().c_str();
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = response->login_token_details(i);
    worker::c::Worker_Alpha_LoginTokenDetails details{};
    details.deployment_id = keep(entry.deployment_id());
    details.login_token = keep(entry.login_token());
    details.deployment_name = keep(entry.deployment_name());
    const std::uint32_t tags = entry.tags_size();
    details.tag_count = tags;
    auto& array = future.tag_arrays[i];
    array.reserve(tags);
    for (std::uint32_t t = 0; t < tags; ++t) array.push_back(keep(entry.tags(t)));
    // Taken after the last push_back, when the array no longer moves; a token without tags gets
    // null.
    details.tags = tags == 0 ? nullptr : array.data();
    future.details.push_back(details);
  }
  // The token records are parsed by the reads above: a record that did not
  // parse fails the reply, as a reply that did not parse does.
  if (auto fault = response->GetError()) {
    // Drops the records gathered so far. The count and the array pointer are set only after this
    // check, so a failed parse does not publish them.
    future.details.clear();
    future.error_text = "failed to parse response: " + qsl::string(*fault);
    result.status =
        StatusCodeToConnectionStatus(static_cast<std::int32_t>(ngrpc::StatusCode::INTERNAL));
    result.error = future.error_text.c_str();
    return &result;
  }
  result.login_token_count = count;
  // A reply without tokens is still a success, with count 0 and a null array.
  result.login_tokens = count == 0 ? nullptr : future.details.data();
  result.status = worker::c::WORKER_CONNECTION_STATUS_CODE_SUCCESS;
  result.error = kOk;
  return &result;
}

const worker::c::Worker_Alpha_PlayerIdentityTokenResponse* RunPlayerIdentityToken(
    Worker_Alpha_PlayerIdentityTokenResponseFuture& future, const qsl::string& host,
    std::uint16_t port) {
  using Method = player_auth::DevelopmentAuthenticationService::CreateDevelopmentPlayerIdentityToken;
  auto& result = future.response;
  PbioRoot<player_auth::CreateDevelopmentPlayerIdentityTokenRequest> request;
  PbioRoot<player_auth::CreateDevelopmentPlayerIdentityTokenResponse> response;
  request->set_development_authentication_token_secret(future.development_authentication_token);
  request->set_player_identifier(future.player_id);
  request->set_display_name(future.display_name);
  if (future.duration_seconds != 0) {
    request->add_lifetime_duration().set_seconds(future.duration_seconds);
  }
  // The span covers the future's own copy of the metadata, without the terminating null.
  request->set_metadata(pbio::lib::ByteSpan(
      reinterpret_cast<const std::uint8_t*>(future.metadata.data()), future.metadata.size()));
  // One slot is enough: a run stores either the failure text or the token, and the result points
  // into that string.
  future.texts.reserve(1);
  if (auto failure = CallOnce<Method>(host, port, future.request.use_insecure_connection != 0,
                                      "Failed to connect to the development authentication "
                                      "service: ",
                                      *request, *response)) {
    future.texts.push_back(std::move(failure->text));
    result.status = failure->status;
    result.error = future.texts.back().c_str();
    return &result;
  }
  future.texts.emplace_back(response->player_identity_token());
  result.player_identity_token = future.texts.back().c_str();
  result.status = worker::c::WORKER_CONNECTION_STATUS_CODE_SUCCESS;
  result.error = kOk;
  return &result;
}

// Waits for the request thread within the time-out (null: without limit);
// the result, or null when it is not there yet.
template <typename Future>
auto TakeResult(Future& future, const std::uint32_t* timeout_millis)
    -> decltype(future.result.get()) {
  // Callers cannot tell this null from a time-out; in both cases they skip the callback.
  if (future.delivered || !future.result.valid()) return nullptr;
  // A time-out of 0 only looks, while 250 waits up to 250 ms. On expiry delivered stays false, so
  // a later call can still take the result.
  if (timeout_millis != nullptr &&
      future.result.wait_for(std::chrono::milliseconds(*timeout_millis)) !=
          std::future_status::ready) {
    return nullptr;
  }
  // Set before get(), which uses up the result even when it throws, so no later call tries to take
  // it again.
  future.delivered = true;
  try {
    return future.result.get();
  } catch (...) {
    // The thread ended without a result (it never does on the paths above).
    future.response = {};
    future.response.status = worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
    future.response.error = "the request thread ended without a result";
    return &future.response;
  }
}

// Makes a future, lets `fill` copy the caller's request into it and starts
// `run` on a thread of its own; null when either fails.
template <typename Future, typename Fill, typename Run>
Future* StartRequest(std::string_view host, std::uint16_t port, Fill fill, Run run) {
  // Copying the request can run out of memory and starting the thread can fail. Both become null
  // here, and the unique_ptr frees the future.
  try {
    auto future = qsl::make_unique<Future>();
    if (future == nullptr) return nullptr;
    // The copy must be complete before the thread starts, since the run function reads these
    // fields.
    fill(*future);
    // The thread gets the future's heap address, which release() below does not change, and its
    // own copy of the host, whose view may not outlive the caller's call.
    future->result = qsl::async_thread([target = future.get(), host = qsl::string(host), port,
                                        run] { return run(*target, host, port); });
    return future.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Waits for the request thread unless its result was delivered, then frees.
template <typename Future>
void DestroyFuture(Future* future) {
  if (future == nullptr) return;
  // An undelivered request may still be writing into the future, so freeing waits for it without
  // limit. After delivery the run function has finished and there is nothing to wait for.
  if (!future->delivered) (void)TakeResult(*future, nullptr);
  qsl::detail::DefaultDelete<Future>{}(future);
}

}  // namespace

Worker_Alpha_LoginTokensResponseFuture* CreateDevelopmentLoginTokensAsync(
    std::string_view host, std::uint16_t port,
    const worker::c::Worker_Alpha_LoginTokensRequest& request) {
  // The lambda may hold the caller's request by reference because StartRequest calls it before
  // returning; the thread sees only the copies.
  return StartRequest<Worker_Alpha_LoginTokensResponseFuture>(
      host, port,
      [&request](Worker_Alpha_LoginTokensResponseFuture& future) {
        future.player_identity_token = TextOf(request.player_identity_token);
        future.worker_type = TextOf(request.worker_type);
        future.duration_seconds =
            request.duration_seconds != nullptr ? *request.duration_seconds : 0;
        // Points the stored request at the future's own strings, not the caller's. This comes
        // after the assignments above, which can move the string buffers.
        future.request.player_identity_token = future.player_identity_token.c_str();
        future.request.worker_type = future.worker_type.c_str();
        future.request.duration_seconds = &future.duration_seconds;
        future.request.use_insecure_connection = request.use_insecure_connection;
      },
      &RunLoginTokens);
}

void GetLoginTokens(Worker_Alpha_LoginTokensResponseFuture& future,
                    const std::uint32_t* timeout_millis, void* user_data,
                    worker::c::Worker_Alpha_LoginTokensResponseCallback* callback) {
  const auto* result = TakeResult(future, timeout_millis);
  if (result != nullptr && callback != nullptr) callback(user_data, result);
}

void DestroyLoginTokensFuture(Worker_Alpha_LoginTokensResponseFuture* future) {
  DestroyFuture(future);
}

Worker_Alpha_PlayerIdentityTokenResponseFuture* CreateDevelopmentPlayerIdentityTokenAsync(
    std::string_view host, std::uint16_t port,
    const worker::c::Worker_Alpha_PlayerIdentityTokenRequest& request) {
  return StartRequest<Worker_Alpha_PlayerIdentityTokenResponseFuture>(
      host, port,
      [&request](Worker_Alpha_PlayerIdentityTokenResponseFuture& future) {
        future.development_authentication_token =
            TextOf(request.development_authentication_token);
        future.player_id = TextOf(request.player_id);
        future.display_name = TextOf(request.display_name);
        // Metadata arrives as a C string, so it ends at its first null byte.
        future.metadata = TextOf(request.metadata);
        future.duration_seconds =
            request.duration_seconds != nullptr ? *request.duration_seconds : 0;
        future.request.development_authentication_token =
            future.development_authentication_token.c_str();
        future.request.player_id = future.player_id.c_str();
        future.request.display_name = future.display_name.c_str();
        future.request.metadata = future.metadata.c_str();
        future.request.duration_seconds = &future.duration_seconds;
        future.request.use_insecure_connection = request.use_insecure_connection;
      },
      &RunPlayerIdentityToken);
}

void GetPlayerIdentityToken(Worker_Alpha_PlayerIdentityTokenResponseFuture& future,
                            const std::uint32_t* timeout_millis, void* user_data,
                            worker::c::Worker_Alpha_PlayerIdentityTokenResponseCallback* callback) {
  // After a delivery this is null, so a second call does not run the callback again.
  const auto* result = TakeResult(future, timeout_millis);
  if (result != nullptr && callback != nullptr) callback(user_data, result);
}

void DestroyPlayerIdentityTokenFuture(Worker_Alpha_PlayerIdentityTokenResponseFuture* future) {
  DestroyFuture(future);
}

}  // namespace quendalith
