/*
 * Opens a plain TCP channel to the receptionist and makes one login call on it, whose reply ends
 * up as checked bridge details in the caller's message. Create and Login each turn the deadline
 * they are given into a budget just before their network work, so with a shared deadline the time
 * spent connecting shortens the login. Errors of the channel, the call and the translation are
 * brought to one error type and logged where they arise.
 */
#include "login/receptionist_communicator.h"

#include "foundations/isprintf.h"
#include "login/call_budget.h"
#include "login/login_log.h"
#include "login/protocol_capabilities.h"
#include "ngrpc/tcp.h"

namespace quendalith {
namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;
using login::Category;
using login::Level;

// Logs the error and hands it back, so a return statement does both. The error returns of Create
// and Login all pass through here; one that did not would be missing from the log.
LoginError Failed(const std::shared_ptr<logging::Logger>& logger, LoginError error) {
  login::Log(logger, Category::kLogin, Level::kError, error.message);
  return error;
}

// Building a string_view from a null pointer is undefined behaviour; a null worker type is sent as
// empty text instead.
std::string_view TextOf(const char* text) { return text == nullptr ? std::string_view() : text; }

}  // namespace

LoginResult<ReceptionistCommunicator> ReceptionistCommunicator::Create(
    const qsl::string& host, std::uint16_t port, const Timeout& deadline,
    std::shared_ptr<logging::Logger> logger, const ngrpc::CancelSignal* cancel) {
  // Refused before any look-up: neither names an address to connect to.
  if (host.empty()) {
    return Failed(logger, MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                                    "the receptionist hostname is empty"));
  }
  if (port == 0) {
    return Failed(logger, MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                                    "the receptionist port is 0"));
  }
  qsl::string line("connecting to ReceptionistService at ");
  line.append(host);
  line.append(qsl::isprintf(":%d", static_cast<int>(port)));
  // Logged before the budget is taken, so the log names the address even when the deadline is
  // already spent.
  login::Log(logger, Category::kLogin | Category::kNetStatus, Level::kInfo, line);
  auto budget = CallBudget(deadline);
  if (!budget.ok()) return Failed(logger, budget.error());
  auto channel = ChannelType::Create(host, port, ngrpc::CreateTcpTransport(*budget), cancel);
  if (!channel.ok()) {
    // The channel's error is repacked as a Status so that a failed connect goes through the same
    // translation as a failed call: UNAVAILABLE gives code 4 in both.
    return Failed(logger, NgrpcStatusToStatusError(
                              ngrpc::Status{channel.error().code, channel.error().message}));
  }
  return ReceptionistCommunicator(std::move(logger), std::move(channel.value()));
}

LoginResult<> ReceptionistCommunicator::Login(
    const qsl::string& worker_id, const worker::c::Worker_ConnectionParameters& parameters,
    const Timeout& deadline, runtime::BridgeConnectionDetails details,
    const ngrpc::CancelSignal* cancel) const {
  auto budget = CallBudget(deadline);
  if (!budget.ok()) return Failed(logger_, budget.error());
  ngrpc::ClientContext context;
  context.timeout = *budget;
  context.cancel = cancel;
  // The context is complete by now; timeout and cancel signal have to be set before it is handed
  // over.
  auto call = channel_->MakeCall<runtime::ReceptionistService::Login>(context);

  // Both roots end with this call, which is fine for `details`: ParseProtocolSettings copies the
  // bytes into the caller's root.
  pbio::lib::PbioRoot<runtime::LoginRequest> request;
  pbio::lib::PbioRoot<runtime::LoginResponse> response;
  request->set_worker_type(TextOf(parameters.worker_type));
  request->set_worker_id(worker_id);
  // The request carries the capabilities as encoded bytes, not as a nested message. The vector
  // lives until the function returns, so it outlasts Execute.
  auto capabilities = SerializeProtocolCapabilities(parameters);
  if (!capabilities.ok()) {
    return Failed(logger_, capabilities.convert_error(
                               worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR));
  }
  request->set_protocol_capabilities(pbio::lib::ByteSpan(*capabilities));

  login::Log(logger_, Category::kLogin | Category::kNetStatus, Level::kInfo,
             qsl::string("calling ReceptionistService::Login"));
  login::LogMessage(logger_, Category::kLogin | Category::kNet | Category::kSent, Level::kInfo,
                    "parameters: ", *request);
  const ngrpc::Status status = call.Execute(*request, *response);
  if (!status.ok()) return Failed(logger_, NgrpcStatusToStatusError(status));

  login::Log(logger_, Category::kLogin | Category::kNetStatus, Level::kInfo,
             qsl::string("parsing protocol settings"));
  // These errors are texts without a code, so convert_error below adds the internal error code.
  auto parsed = ParseProtocolSettings(parameters, response->protocol_settings(), details);
  if (!parsed.ok()) {
    return Failed(logger_,
                  parsed.convert_error(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR));
  }
  login::Log(logger_, Category::kLogin | Category::kNetStatus, Level::kInfo,
             qsl::string("successfully completed Receptionist flow"));
  login::LogMessage(logger_, Category::kLogin | Category::kNet | Category::kReceived,
                    Level::kInfo, "protocol settings: ", details);
  return {};
}

}  // namespace quendalith
