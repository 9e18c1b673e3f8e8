/*
 * Lists deployments, queues for one and logs in to one through a locate service, over a single
 * channel that is opened on first use and kept. Each operation takes the lock, makes sure of the
 * channel, prepares a call context, sends its request and turns a failed status into a login
 * error. The caller's deadline covers all of these steps, and the lock is held across the network
 * call because the channel and the stored login token are shared. Listing, queueing and Login
 * authenticate with a bearer token, which a Steam ticket may first be exchanged for. LoginV2
 * instead puts its tokens in the request, and both logins end in ParseSettings.
 */
#include "login/locator_communicator.h"

#include <algorithm>
#include <chrono>

#include "foundations/isprintf.h"
#include "login/call_budget.h"
#include "login/login_log.h"
#include "login/ngrpc_transport.h"
#include "login/protocol_capabilities.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
using login::Category;
using login::Level;
using pbio::lib::PbioRoot;
using Logger = std::shared_ptr<logging::Logger>;

// C callers may pass null for a text, and a string_view built from null is undefined; null becomes
// an empty view here. The view borrows the caller's text, so it must not outlive it.
std::string_view TextOf(const char* text) { return text == nullptr ? std::string_view() : text; }

void LogError(const Logger& logger, const qsl::string& text) {
  login::Log(logger, Category::kLogin, Level::kError, text);
}
void LogInfo(const Logger& logger, const char* text) {
  login::Log(logger, Category::kLogin, Level::kInfo, qsl::string(text));
}

// Maps the number in a LoginV2 failure record to a connection status. 3 gives "login token
// expired", while a number not listed, such as 0 or 9, gives an internal error, so an unfamiliar
// refusal still counts as a failure.
LoginStatusCode LoginFailureStatus(std::int32_t status) {
  using enum worker::c::Worker_ConnectionStatusCode;
  switch (status) {
    case 1: return WORKER_CONNECTION_STATUS_CODE_CAPACITY_EXCEEDED;
    case 2: return WORKER_CONNECTION_STATUS_CODE_RATE_EXCEEDED;
    case 3: return WORKER_CONNECTION_STATUS_CODE_LOGIN_TOKEN_EXPIRED;
    case 4: return WORKER_CONNECTION_STATUS_CODE_PLAYER_IDENTITY_TOKEN_EXPIRED;
    default: return WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
  }
}

// Project comes first and deployment second; both are string views, so swapped arguments would
// compile and name the wrong deployment. The message is written through a const reference because
// it acts as a handle to the record, not as the record itself.
void FillDeploymentId(std::string_view project, std::string_view deployment,
                      const pbio_temporary::quendalith::platform::deployment::DeploymentId& id) {
  id.set_name(deployment);
  id.add_project_id().set_name(project);
}

}  // namespace

// Stores settings and credentials only; no connection is made until the first operation. Port 0
// stands for 443. Of the three credential structs, only the one chosen by the kind is read, so the
// others may hold anything.
LocatorCommunicator::LocatorCommunicator(
    std::string_view host, std::uint16_t port, std::string_view project, bool insecure,
    std::uint8_t credential_kind, const worker::c::Worker_LoginTokenCredentials& login_token,
    const worker::c::Worker_SteamCredentials& steam,
    const worker::c::Worker_PlayerIdentityCredentials& player_identity,
    std::shared_ptr<logging::Logger> logger)
    : logger_(std::move(logger)),
      host_(host),
      port_(port == 0 ? 443 : port),
      project_(project),
      insecure_(insecure) {
  switch (credential_kind) {
    case worker::c::WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS:
      login_token_ = TextOf(login_token.token);
      break;
    case worker::c::WORKER_LOCATOR_STEAM_CREDENTIALS:
      steam_ticket_ = TextOf(steam.ticket);
      deployment_tag_ = TextOf(steam.deployment_tag);
      // Tells GetAuthenticatedClientContext that an empty login token can be obtained by
      // exchanging the ticket.
      use_steam_ = true;
      break;
    case worker::c::WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS:
      player_identity_token_ = TextOf(player_identity.player_identity_token);
      // Kept apart from login_token_, which is the one sent as bearer metadata; this one goes into
      // the LoginV2 request body.
      second_login_token_ = TextOf(player_identity.login_token);
      break;
    // An unknown kind raises no error here and stores no credentials. An empty login token is
    // turned down later, when an authenticated context is asked for.
    default:
      break;
  }
}

// Waits for the lock until it is free, the call is cancelled or the deadline passes. The result
// owns the held lock, so a caller must keep it in a variable for the whole operation; dropping it
// unlocks at once. Cancellation is looked at before each attempt, so a cancelled call fails even
// if the lock is free.
LoginResult<LocatorCommunicator::Lock> LocatorCommunicator::LockWithin(
    const Timeout& deadline, const ngrpc::CancelSignal* cancel, const Logger& logger) {
  // Deferred, since locking in the constructor would block without regard to deadline or cancel.
  Lock lock(mutex_, std::defer_lock);
  for (;;) {
    if (ngrpc::IsCancelled(cancel)) {
      LoginError error = NgrpcStatusToStatusError(
          ngrpc::Status{ngrpc::StatusCode::CANCELLED, qsl::string("call cancelled")});
      LogError(logger, error.message);
      return error;
    }
    // A cancel cannot wake the lock's wait: with a signal, look in steps.
    std::uint64_t wait_ms = deadline.time_remaining_ms();
    // The wait is the shorter of step and remaining time: if 5000 ms are left, one round lasts a
    // single step, then the cancel signal is read again. Without a signal, one wait covers all the
    // time left.
    if (cancel != nullptr) wait_ms = std::min(wait_ms, ngrpc::CancelSignal::kFallbackStepMs);
    // A wait of 0 ms still makes one attempt, so a free lock is taken even when no time is left.
    if (lock.try_lock_for(std::chrono::milliseconds(wait_ms))) return lock;
    // Reached after every attempt that failed. With time left the loop goes round again; without
    // this check it would spin on waits of zero length once the deadline had passed.
    if (deadline.expired()) {
      LoginError error = NgrpcStatusToStatusError(ngrpc::Status{
          ngrpc::StatusCode::DEADLINE_EXCEEDED,
          qsl::string("the locator was busy with another request until the deadline")});
      LogError(logger, error.message);
      return error;
    }
  }
}

// Opens the channel if there is none. The caller must hold the lock, because channel_ is shared by
// all operations. On success channel_ is set; on failure it stays null and the next operation
// tries again.
LoginResult<> LocatorCommunicator::EnsureConnected(const Timeout& deadline, const Logger& logger,
                                                   const ngrpc::CancelSignal* cancel) {
  // An open channel is reused as it is. CallFailed clears it when the connection is lost, which
  // brings the next operation past this line.
  if (channel_ != nullptr) return {};
  // Refused before any look-up: an empty name is no address at all.
  if (host_.empty()) {
    return MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                     "the locator hostname is empty");
  }
  qsl::string line("connecting to LocateService at ");
  line.append(host_);
  line.append(qsl::isprintf(":%d", static_cast<int>(port_)));
  login::Log(logger, Category::kLogin, Level::kInfo, line);
  // Worked out from the deadline here and again before each call, so that connecting and calling
  // do not each get the full time.
  auto budget = CallBudget(deadline);
  if (!budget.ok()) {
    LogError(logger, budget.message());
    return budget.error();
  }
  auto channel =
      ChannelType::Create(host_, port_, CreateNgrpcTransport(*budget, insecure_), cancel);
  if (!channel.ok()) {
    // The transport error is wrapped as a status so that connect failures get the same mapping as
    // failed calls.
    auto error = NgrpcStatusToStatusError(ngrpc::Status{channel.error().code, channel.message()});
    LogError(logger, error.message);
    return error;
  }
  channel_ = std::move(channel.value());
  return {};
}

// Common end of a call that failed; needs the lock, since it may clear channel_. Callers must
// return its error without touching the channel again. Other codes, such as a passed deadline,
// leave the channel open for the next operation.
LoginError LocatorCommunicator::CallFailed(const ngrpc::Status& status, const Logger& logger) {
  // A connection that went away is not used again: the next operation opens
  // a new one.
  if (status.code == ngrpc::StatusCode::UNAVAILABLE) channel_.reset();
  LoginError error = NgrpcStatusToStatusError(status);
  LogError(logger, error.message);
  return error;
}

// Trades the Steam ticket and deployment tag for a login token. The channel must already be open,
// as it is used without a check; ConnectedClientContext sees to that. The context carries no
// authorization, because this call is what yields the token.
LoginResult<qsl::string> LocatorCommunicator::ExchangeSteamCredentials(
    const Timeout& deadline, const Logger& logger, const ngrpc::CancelSignal* cancel) {
  auto budget = CallBudget(deadline);
  if (!budget.ok()) {
    LogError(logger, budget.message());
    return budget.error();
  }
  ngrpc::ClientContext context;
  context.timeout = *budget;
  context.cancel = cancel;
  auto call = channel_->MakeCall<locator::AuthService::ExchangeSteamToken>(context);
  PbioRoot<locator::ExchangeSteamTokenRequest> request;
  PbioRoot<locator::ExchangeSteamTokenResponse> response;
  request->add_project().set_name(project_);
  request->set_steam_ticket(steam_ticket_);
  request->set_deployment_tag(deployment_tag_);
  const ngrpc::Status status = call.Execute(*request, *response);
  if (!status.ok()) return CallFailed(status, logger);
  // Copied out, because the response ends with this function. An empty token is returned as a
  // success here and is caught by the caller's check.
  return qsl::string(response->login_token());
}

// Prepares everything a bearer-token call needs. Connecting has to come first, since fetching the
// token may itself make a call on the channel. When this succeeds channel_ is set, which its
// callers rely on when they use it unchecked.
LoginResult<ngrpc::ClientContext> LocatorCommunicator::ConnectedClientContext(
    const Timeout& deadline, const std::shared_ptr<logging::Logger>& logger,
    const ngrpc::CancelSignal* cancel) {
  if (auto connected = EnsureConnected(deadline, logger, cancel); !connected.ok()) {
    LogError(logger, connected.message());
    return connected.error();
  }
  auto context = GetAuthenticatedClientContext(deadline, logger, cancel);
  if (!context.ok()) LogError(logger, context.message());
  return context;
}

LoginResult<ngrpc::ClientContext> LocatorCommunicator::GetAuthenticatedClientContext(
    const Timeout& deadline, const Logger& logger, const ngrpc::CancelSignal* cancel) {
  // The exchange runs only while no token is stored. Its result is kept, so later operations reuse
  // it instead of sending the ticket again.
  if (login_token_.empty() && use_steam_) {
    auto token = ExchangeSteamCredentials(deadline, logger, cancel);
    if (!token.ok()) return token.error();
    login_token_ = std::move(token.value());
  }
  // Catches both missing credentials and an exchange that returned an empty token.
  if (login_token_.empty()) {
    return MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                     "no locator credentials provided.");
  }
  // Taken after the exchange, so the time that call used is no longer available to the next one.
  auto budget = CallBudget(deadline);
  if (!budget.ok()) return budget.error();
  ngrpc::ClientContext context;
  context.timeout = *budget;
  context.cancel = cancel;
  // With the token "abc" the metadata reads "authorization: bearer abc"; the space in the prefix
  // is needed to part the two.
  qsl::string bearer("bearer ");
  bearer.append(login_token_);
  context.metadata.emplace(qsl::string("authorization"), std::move(bearer));
  return context;
}

// Takes no cancel signal, so it can wait for the lock, and then for the reply, until the deadline.
// The response is a handle that the call fills in for the caller.
LoginResult<> LocatorCommunicator::ListDeployments(const Timeout& deadline,
                                                   locator::ListDeploymentsResponse response) {
  const Logger& logger = logger_;
  // Held until return, so another operation on this object waits for the whole network call and
  // not just for the set-up.
  auto lock = LockWithin(deadline, nullptr, logger);
  if (!lock.ok()) return lock.error();
  auto context = ConnectedClientContext(deadline, logger, nullptr);
  if (!context.ok()) return context.error();
  auto call = channel_->MakeCall<locator::LocateService::ListDeploymentsForProject>(*context);
  PbioRoot<locator::ListDeploymentsForProjectRequest> request;
  request->add_project_id().set_name(project_);
  LogInfo(logger, "calling LocateService::ListDeploymentsForProject");
  login::LogMessage(logger, Category::kLogin | Category::kSent, Level::kDebug, "parameters: ",
                    *request);
  const ngrpc::Status status = call.Execute(*request, response);
  if (!status.ok()) return CallFailed(status, logger);
  login::LogMessage(logger, Category::kLogin | Category::kReceived, Level::kDebug,
                    "list deployments response: ", response);
  return {};
}

// Sends one queue request and fills the caller's response. Unlike ListDeployments it logs to the
// logger passed in and can be cancelled, both while waiting for the lock and during the calls.
LoginResult<> LocatorCommunicator::Queue(std::string_view deployment, std::string_view queue_token,
                                         const Timeout& deadline, const Logger& logger,
                                         locator::QueueForDeploymentResponse response,
                                         const ngrpc::CancelSignal* cancel) {
  auto lock = LockWithin(deadline, cancel, logger);
  if (!lock.ok()) return lock.error();
  auto context = ConnectedClientContext(deadline, logger, cancel);
  if (!context.ok()) return context.error();
  auto call = channel_->MakeCall<locator::LocateService::QueueForDeployment>(*context);
  PbioRoot<locator::QueueForDeploymentRequest> request;
  request->set_queue_token(queue_token);
  FillDeploymentId(project_, deployment, request->add_deployment_id());
  LogInfo(logger, "calling LocateService::QueueForDeployment");
  login::LogMessage(logger, Category::kLogin | Category::kSent, Level::kDebug, "parameters: ",
                    *request);
  const ngrpc::Status status = call.Execute(*request, response);
  if (!status.ok()) return CallFailed(status, logger);
  login::LogMessage(logger, Category::kLogin | Category::kReceived, Level::kDebug,
                    "queue response: ", response);
  return {};
}

// Last step of both logins: reads the serialized settings into details. It uses neither the
// channel nor the lock itself, but the bytes come from the caller's response, which must live
// until it returns. A parse failure is reported as an internal error, whatever status the parser
// gave.
LoginResult<> LocatorCommunicator::ParseSettings(
    pbio::lib::ByteSpan settings, const worker::c::Worker_ConnectionParameters& parameters,
    const Logger& logger, BridgeDetails details) {
  LogInfo(logger, "parsing protocol settings");
  auto parsed = ParseProtocolSettings(parameters, settings, details);
  if (!parsed.ok()) {
    LogError(logger, parsed.message());
    return parsed.convert_error(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  }
  LogInfo(logger, "successfully completed Locator flow");
  login::LogMessage(logger, Category::kLogin | Category::kReceived, Level::kDebug,
                    "protocol settings: ", details);
  return {};
}

// Logs in with the bearer token and a queue token for a named deployment. Success needs both an OK
// status and settings that parse, so details are complete only if the result is ok.
LoginResult<> LocatorCommunicator::Login(std::string_view deployment, std::string_view queue_token,
                                         const worker::c::Worker_ConnectionParameters& parameters,
                                         const Timeout& deadline, const Logger& logger,
                                         BridgeDetails details,
                                         const ngrpc::CancelSignal* cancel) {
  auto lock = LockWithin(deadline, cancel, logger);
  if (!lock.ok()) return lock.error();
  auto context = ConnectedClientContext(deadline, logger, cancel);
  if (!context.ok()) return context.error();
  auto call = channel_->MakeCall<locator::LocateService::LoginToDeployment>(*context);
  PbioRoot<locator::LoginToDeploymentRequest> request;
  PbioRoot<locator::LoginToDeploymentResponse> response;
  FillDeploymentId(project_, deployment, request->add_deployment_id());
  request->set_queue_token(queue_token);
  request->add_client().set_worker_type(TextOf(parameters.worker_type));
  auto capabilities = SerializeProtocolCapabilities(parameters);
  // Returns before anything of the login is sent; the channel stays open, as the fault lies in the
  // parameters.
  if (!capabilities.ok()) {
    return capabilities.convert_error(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  }
  request->set_protocol_capabilities(pbio::lib::ByteSpan(*capabilities));
  LogInfo(logger, "calling LocateService::LoginToDeployment");
  login::LogMessage(logger, Category::kLogin | Category::kSent, Level::kDebug, "parameters: ",
                    *request);
  const ngrpc::Status status = call.Execute(*request, *response);
  if (!status.ok()) return CallFailed(status, logger);
  return ParseSettings(response->protocol_settings(), parameters, logger, details);
}

// Logs in with a player identity token and a login token carried in the request. It therefore
// connects through EnsureConnected alone and builds a plain context: ConnectedClientContext would
// fail for want of a bearer token.
LoginResult<> LocatorCommunicator::LoginV2(const worker::c::Worker_ConnectionParameters& parameters,
                                           const Timeout& deadline, const Logger& logger,
                                           BridgeDetails details,
                                           const ngrpc::CancelSignal* cancel) {
  auto lock = LockWithin(deadline, cancel, logger);
  if (!lock.ok()) return lock.error();
  if (auto connected = EnsureConnected(deadline, logger, cancel); !connected.ok()) {
    LogError(logger, connected.message());
    return connected;
  }
  auto budget = CallBudget(deadline);
  if (!budget.ok()) {
    LogError(logger, budget.message());
    return budget.error();
  }
  ngrpc::ClientContext context;
  context.timeout = *budget;
  context.cancel = cancel;
  auto call = channel_->MakeCall<locator::LocateServiceV2::Login>(context);
  PbioRoot<locator::LoginRequest> request;
  PbioRoot<locator::LoginResponse> response;
  request->set_login_token(second_login_token_);
  request->set_player_identity_token(player_identity_token_);
  request->set_worker_type(TextOf(parameters.worker_type));
  auto capabilities = SerializeProtocolCapabilities(parameters);
  if (!capabilities.ok()) {
    return capabilities.convert_error(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  }
  request->set_protocol_capabilities(pbio::lib::ByteSpan(*capabilities));
  LogInfo(logger, "Calling LocateServiceV2::Login");
  login::LogMessage(logger, Category::kLogin | Category::kSent, Level::kDebug, "parameters: ",
                    *request);
  const ngrpc::Status status = call.Execute(*request, *response);
  // An OK status means only that a reply arrived; a refusal by the service comes inside the reply
  // and is handled below.
  if (!status.ok()) return CallFailed(status, logger);
  const auto failure = response->failure();
  // The failure record is parsed by the read above: one that did not parse
  // fails as a reply that did not parse.
  if (auto fault = response->GetError()) {
    // The code is INTERNAL, not UNAVAILABLE, so CallFailed keeps the channel. This must come
    // before the failure record is used, since a damaged record could give a wrong status.
    return CallFailed(ngrpc::Status{ngrpc::StatusCode::INTERNAL,
                                    "failed to parse response: " + qsl::string(*fault)},
                      logger);
  }
  if (failure) {
    // Status 3 with the description "too old" gives "code 3: too old". The description is the
    // peer's text, so it passes through CleanPeerText before it is logged or returned.
    qsl::string message = qsl::isprintf("code %d: ", failure->status());
    message.append(CleanPeerText(failure->description()));
    LogError(logger, message);
    // Built here and not by CallFailed: the call itself worked, so the channel is kept and the
    // status comes from the record's own number.
    return LoginError{LoginFailureStatus(failure->status()), std::move(message)};
  }
  return ParseSettings(response->protocol_settings(), parameters, logger, details);
}

}  // namespace quendalith
