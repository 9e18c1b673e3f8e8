#include "connection/login_attempt.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "foundations/openssl_setup.h"
#include "foundations/qsl_memory.h"
#include "login/receptionist_communicator.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith {
namespace {

using worker::c::Worker_Connection;
using worker::c::Worker_ConnectionFuture;

struct LoginAttempt {
  Worker_ConnectionFuture* future;
  LoginStep step;
  ModularConnectorFactory factory;
};

void RunLoginAttempt(LoginAttempt attempt) {
  Worker_ConnectionFuture& future = *attempt.future;
  Worker_Connection* handed = nullptr;
  try {
    const Timeout deadline(future.parameters.network.connection_timeout_millis);
    auto connection = qsl::make_unique<Worker_Connection>(future.parameters);
    if (connection == nullptr) throw std::bad_alloc();
    if (future.queueing) future.SetAttemptLogger(connection->logger);
    worker::c::SetupConnectionVtable(*connection, future.parameters);
    pbio::lib::PbioRoot<BridgeDetails> details;
    auto login = attempt.step(*connection, future, deadline, *details);
    if (!login.ok()) {
      // The login has finished any queueing itself; the pinned copies stay
      // with the future.
      worker::c::SetConnectionFailure(*connection, login.error());
    } else {
      SetupNetworkLayer(*connection, ToConnectionDetails(*details), deadline, attempt.factory,
                        &future.attempt_cancelled);
      if (future.queueing) future.FinishQueueing({});
      connection->pinned_storage = std::move(future.pinned_storage);
    }
    handed = connection.release();
  } catch (const std::bad_alloc&) {
    // No connection could be built: Get returns null.
    if (future.queueing) future.FinishQueueing("out of memory");
  } catch (...) {
    // E.g. a thread of the connection could not be started. Nothing may
    // escape: this is the thread's outermost frame.
    if (future.queueing) future.FinishQueueing("start-up failed");
  }
  // The captures go before the future learns of the end, so nothing of the
  // attempt outlives a Destroy that waited for it.
  attempt.step = nullptr;
  attempt.factory = nullptr;
  // Nobody waits for this thread to end: its OpenSSL state goes now, or a
  // process that ends right after the attempt loses it.
  ReleaseThreadSslState();
  future.Fulfil(handed);
}

std::string_view BytesText(pbio::lib::ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

ConnectionDetails ToConnectionDetails(const BridgeDetails& details) {
  ConnectionDetails out;
  out.internal_host.assign(details.internal_host());
  out.external_host.assign(details.external_host());
  out.internal_port = static_cast<std::uint32_t>(details.internal_port());
  if (details.has_external_port()) {
    out.external_port = static_cast<std::uint32_t>(details.external_port());
  }
  if (const auto session = details.session()) {
    out.session_token.emplace(BytesText(session->token()));
  }
  out.deployment_certificate.assign(BytesText(details.deployment_certificate()));
  return out;
}

Worker_ConnectionFuture* StartLoginAttempt(qsl::unique_ptr<Worker_ConnectionFuture> future,
                                           LoginStep step, ModularConnectorFactory factory) {
  try {
    std::thread(RunLoginAttempt, LoginAttempt{future.get(), std::move(step), std::move(factory)})
        .detach();
    return future.release();
  } catch (const std::system_error&) {
    return nullptr;  // no thread could be started
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Worker_ConnectionFuture* ConnectViaReceptionistAsync(
    std::string_view host, std::uint16_t port, std::string_view worker_id,
    const worker::c::Worker_ConnectionParameters& parameters, ModularConnectorFactory factory) {
  try {
    auto future = qsl::make_unique<Worker_ConnectionFuture>(false, nullptr, nullptr);
    if (future == nullptr) return nullptr;
    future->SetAndPinConnectionParameters(parameters);
    LoginStep step = [host = qsl::string(host), port, worker_id = qsl::string(worker_id)](
                         Worker_Connection& connection, Worker_ConnectionFuture& pinned,
                         const Timeout& deadline, BridgeDetails details) -> LoginResult<> {
      // The future's pinned parameters: the connection keeps no worker type.
      auto receptionist = ReceptionistCommunicator::Create(host, port, deadline,
                                                           connection.logger, &pinned.login_cancel);
      if (!receptionist.ok()) {
        return receptionist.forward_error("Failed to connect to the receptionist");
      }
      auto login = receptionist->Login(worker_id, pinned.parameters, deadline, details,
                                       &pinned.login_cancel);
      if (!login.ok()) return login.forward_error("Log in via receptionist failed");
      return {};
    };
    return StartLoginAttempt(std::move(future), std::move(step), std::move(factory));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quendalith
