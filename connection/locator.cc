/*
 * Creates locators, fetches deployment lists on a thread of their own, and builds the login steps
 * for connect attempts, either a direct V2 login or queueing followed by a login. Background work
 * holds shared pointers to the locator's communicator and parameters, not the locator itself. A
 * list future is filled by its thread and read only after its result is ready, so the two sides
 * need no lock. Connect attempts are handed to StartLoginAttempt together with a step that does
 * the locator's part. The functions that create an object return null when memory runs out.
 */
#include "connection/locator.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "connection/connection_parameters.h"
#include "connection/logsink_parameters.h"
#include "foundations/async_thread.h"
#include "foundations/qsl_memory.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith {
namespace {

namespace locator_messages = pbio_temporary::quendalith::platform::locator;
using worker::c::Worker_Connection;
using worker::c::Worker_ConnectionFuture;
using worker::c::Worker_DeploymentListFuture;
using worker::c::Worker_Locator;

// Used both when the deadline has already passed and when the next retry would not fit before it.
constexpr const char* kQueueTimeoutText =
    "Timeout reached while trying to establish a connection through the locator";
constexpr const char* kQueueCancelledText = "Log in via locator failed: queuing cancelled";

// The list thread's body: fills the future's list and returns it.
const worker::c::Worker_DeploymentList* FetchList(
    const std::shared_ptr<LocatorCommunicator>& communicator, Worker_DeploymentListFuture& future) {
  // The clock starts here, on the list thread, so time spent starting the thread does not count
  // against the limit.
  const Timeout deadline(kDeploymentListTimeoutMs);
  pbio::lib::PbioRoot<locator_messages::ListDeploymentsResponse> response;
  auto listed = communicator->ListDeployments(deadline, *response);
  if (!listed.ok()) {
    future.error_text = "Listing deployments failed: ";
    future.error_text.append(listed.message());
    // The list borrows the future's string, so error_text must not change once this pointer is
    // set. Count and entries keep their zero values from the list's initialiser.
    future.list.error_text = future.error_text.c_str();
    return &future.list;
  }
  const std::uint32_t count = response->deployments_size();
  // Room for every text first: the list points into them, so none may move.
  future.texts.reserve(3 * static_cast<std::size_t>(count));
  // Each deployment keeps at most three texts (name, assembly, description), so 4 deployments
  // reserve 12 slots. Another text per deployment needs a larger factor above, or a growing vector
  // would move strings already pointed to.
  future.entries.reserve(count);
  const auto keep = [&future](std::string_view text) {
    future.texts.emplace_back(CleanPeerText(text));
    return future.texts.back().c_str();
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto deployment = response->deployments(i);
    // Zeroed first, so a deployment without an id is still listed, with a null name.
    worker::c::Worker_DeploymentInfo info{};
    if (const auto id = deployment.deployment_id()) info.name = keep(id->name());
    info.assembly = keep(deployment.assembly_name());
    info.description = keep(deployment.description());
    info.users_connected = static_cast<std::uint32_t>(deployment.users_logged());
    info.users_capacity = static_cast<std::uint32_t>(deployment.users_capacity());
    future.entries.push_back(info);
  }
  // The deployment records are parsed by the reads above: a record that did
  // not parse fails the list, as a reply that did not parse does.
  if (auto fault = response->GetError()) {
    // The list's count and entries are set only after this check, so a failure here hands out an
    // empty list with an error text and no partial one.
    future.entries.clear();
    future.error_text = "Listing deployments failed: failed to parse response: ";
    future.error_text.append(*fault);
    future.list.error_text = future.error_text.c_str();
    return &future.list;
  }
  future.list.count = count;
  // An empty reply is a success: null entries, count 0 and no error text, which tells it apart
  // from a failed listing.
  future.list.entries = count == 0 ? nullptr : future.entries.data();
  return &future.list;
}

// Keeps the inner status code, so a timeout or cancellation stays recognisable and only the
// message grows.
LoginError Prefixed(const char* prefix, const LoginError& inner) {
  return LoginError{inner.code, result_detail::PrefixMessage(prefix, inner.message)};
}

// The queue loop, the login and the last hand-over of a queueing attempt.
LoginResult<> QueueAndLogIn(LocatorCommunicator& communicator, const qsl::string& deployment,
                            Worker_Connection& connection, Worker_ConnectionFuture& future,
                            const Timeout& deadline, BridgeDetails details) {
  // Only builds the result. It does not finish the queueing on the future, so a path that needs
  // that calls FinishQueueing itself.
  const auto cancelled = [] {
    return MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_CANCELLED, kQueueCancelledText);
  };
  // Ends the queueing with the error's text before the same error is returned as the attempt's
  // result.
  const auto fail = [&future](LoginError error) {
    future.FinishQueueing(error.message);
    return error;
  };
  // Empty on the first queue call; afterwards each call sends the token from the previous reply,
  // and the login uses the last one.
  qsl::string token;
  // Lives outside the loop because each reply is local to one round, and the hand-over after the
  // login needs the last position again.
  std::uint32_t position = 0;
  for (;;) {
    if (deadline.expired()) {
      return fail(MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_TIMEOUT, kQueueTimeoutText));
    }
    pbio::lib::PbioRoot<locator_messages::QueueForDeploymentResponse> reply;
    auto queued = communicator.Queue(deployment, token, deadline, connection.logger, *reply,
                                     &future.login_cancel);
    if (!queued.ok()) return fail(Prefixed("Log in via locator failed", queued.error()));
    position = static_cast<std::uint32_t>(reply->queue_position());
    if (!future.HandOverQueueState(position)) return cancelled();
    // Must come before the status test: the reply that ends the queueing also carries the token
    // the login uses.
    token.assign(reply->queue_token());
    if (reply->status() != 0) break;
    // The server's interval, at least kMinQueueRetryMs (a server that says
    // "retry in 0 s" must not draw a stream of calls), but never past the
    // attempt's deadline, and ended at once by destroying the future.
    const std::int64_t retry = std::clamp<std::int64_t>(reply->retry_in_seconds(), 0, 604800);
    // The clamp turns a negative interval into 0 and caps it at 604800 s, one week, so the
    // multiplication cannot overflow. A reply of 0 gives 100 ms, and 5 gives 5000 ms.
    const std::uint64_t interval_ms =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(retry) * 1000, kMinQueueRetryMs);
    const std::uint64_t remaining_ms = deadline.time_remaining_ms();
    const std::uint64_t wait_ms = std::min(interval_ms, remaining_ms);
    if (future.WaitUnlessDestroyed(std::chrono::milliseconds(wait_ms))) {
      future.FinishQueueing({});
      return cancelled();
    }
    // A retry the server put past the deadline is never made: the
    // deadline's coarse clock may still read a few milliseconds short after
    // the wait, which would send one more request at the last moment.
    if (interval_ms >= remaining_ms) {
      // With an interval of 5000 ms and 3000 ms remaining, the wait lasts 3000 ms and the attempt
      // then times out here without another queue call.
      return fail(MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_TIMEOUT, kQueueTimeoutText));
    }
  }
  auto login = communicator.Login(deployment, token, future.parameters, deadline,
                                  connection.logger, details, &future.login_cancel);
  if (!login.ok()) return fail(Prefixed("Log in via locator failed", login.error()));
  // A hand-over refused here makes the attempt cancelled even though the login itself succeeded.
  if (!future.HandOverQueueState(position)) return cancelled();
  return {};
}

}  // namespace

// Works on its by-value copy, so the caller's record is untouched. The fallbacks are filled
// whether or not protocol logging is enabled, and a second pass changes nothing.
worker::c::Worker_LocatorParameters SanitizeLocatorParameters(
    worker::c::Worker_LocatorParameters parameters) {
  auto& logging = parameters.protocol_logging;
  if (logging.log_prefix == nullptr) logging.log_prefix = kDefaultLocatorLogPrefix;
  if (logging.max_log_files == 0) logging.max_log_files = kDefaultMaxLogFiles;
  if (logging.max_log_file_size_bytes == 0) logging.max_log_file_size_bytes = kDefaultMaxLogFileSizeBytes;
  return parameters;
}

Worker_Locator* CreateLocator(std::string_view host, std::uint16_t port,
                              const worker::c::Worker_LocatorParameters& given) {
  try {
    const worker::c::Worker_LocatorParameters parameters = SanitizeLocatorParameters(given);
    auto logger = CreateLoggerFromParameters(parameters.logsinks, parameters.logsink_count);
    if (!logger.ok()) return nullptr;
    // The protocol sink joins the logger before the communicator receives it. If it cannot be
    // added, no locator is made.
    if (parameters.enable_protocol_logging != 0) {
      auto added = AddLegacyProtocolLoggingLogsink(
          *logger, qsl::string(parameters.protocol_logging.log_prefix), parameters.protocol_logging);
      if (!added.ok()) return nullptr;
    }
    auto locator = qsl::make_unique<Worker_Locator>();
    if (locator == nullptr) return nullptr;
    // A null project becomes an empty view, since a string_view must not be built from a null
    // pointer.
    locator->communicator = std::allocate_shared<LocatorCommunicator>(
        qsl::allocator<LocatorCommunicator>(), host, port,
        parameters.project == nullptr ? std::string_view() : std::string_view(parameters.project),
        parameters.insecure != 0, parameters.credential_kind, parameters.login_token_credentials,
        parameters.steam_credentials, parameters.player_identity_credentials, *logger);
    // Starts as a full copy, then every pointer into the caller's memory is cleared.
    // LocatorConnectAsync later reads credential_kind from it, so that field must survive.
    worker::c::Worker_LocatorParameters kept = parameters;
    // The caller's texts are not kept past this call.
    kept.project = nullptr;
    kept.login_token_credentials = {};
    kept.steam_credentials = {};
    kept.player_identity_credentials = {};
    kept.protocol_logging.log_prefix = nullptr;
    kept.logsinks = nullptr;
    kept.logsink_count = 0;
    locator->parameters = std::allocate_shared<const worker::c::Worker_LocatorParameters>(
        qsl::allocator<worker::c::Worker_LocatorParameters>(), kept);
    return locator.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Worker_DeploymentListFuture* GetDeploymentListAsync(Worker_Locator& locator) {
  try {
    auto future = qsl::make_unique<Worker_DeploymentListFuture>();
    if (future == nullptr) return nullptr;
    // The thread gets a plain pointer to the future, which therefore has to outlive it;
    // DestroyDeploymentListFuture waits for that. The communicator is captured by shared pointer,
    // so the locator may go first.
    future->result = qsl::async_thread(
        [communicator = locator.communicator, target = future.get()] {
          return FetchList(communicator, *target);
        });
    return future.release();
  } catch (const std::bad_alloc&) {
    // Reached when the thread cannot be started as well as in the handler above; the unique
    // pointer frees the future either way.
    return nullptr;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Delivers the list at most once. A null timeout waits until the thread is done, and 0 only polls.
// A wait that runs out leaves the future untaken, so a later call can still get the list.
void GetDeploymentList(Worker_DeploymentListFuture& future, const std::uint32_t* timeout_millis,
                       void* user_data, worker::c::Worker_DeploymentListCallback* callback) {
  if (future.taken || !future.result.valid()) return;
  if (timeout_millis != nullptr &&
      future.result.wait_for(std::chrono::milliseconds(*timeout_millis)) !=
          std::future_status::ready) {
    return;
  }
  // Set before the callback runs, so a nested call on the same future returns at once.
  future.taken = true;
  const worker::c::Worker_DeploymentList* list = nullptr;
  try {
    list = future.result.get();
  } catch (...) {
    future.error_text = "Listing deployments failed: the list thread ended without a result";
    // Drops whatever the thread had put in the list before it threw. Writing here is possible
    // because get() has returned, so the thread no longer fills the future.
    future.list = {};
    future.list.error_text = future.error_text.c_str();
    list = &future.list;
  }
  if (callback != nullptr) callback(user_data, list);
}

void DestroyDeploymentListFuture(Worker_DeploymentListFuture* future) {
  if (future == nullptr) return;
  // Waits for the thread without a time limit and discards the list, because the thread writes
  // into the memory freed next.
  if (!future->taken) GetDeploymentList(*future, nullptr, nullptr, nullptr);
  qsl::detail::DefaultDelete<Worker_DeploymentListFuture>{}(future);
}

// The credential check sits inside the login step, so wrong credentials surface as the attempt's
// INVALID_ARGUMENT result and not as a null future.
worker::c::Worker_ConnectionFuture* LocatorConnectAsync(
    Worker_Locator& locator, const worker::c::Worker_ConnectionParameters& parameters,
    ModularConnectorFactory factory) {
  try {
    auto future = qsl::make_unique<Worker_ConnectionFuture>(false, nullptr, nullptr);
    if (future == nullptr) return nullptr;
    future->SetAndPinConnectionParameters(parameters);
    LoginStep step = [communicator = locator.communicator, kept = locator.parameters](
                         Worker_Connection& connection, Worker_ConnectionFuture& pinned,
                         const Timeout& deadline, BridgeDetails details) -> LoginResult<> {
      if (kept->credential_kind != worker::c::WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS) {
        return MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                         "ConnectAsync requires PlayerIdentity credentials to be provided.");
      }
      auto login = communicator->LoginV2(pinned.parameters, deadline, connection.logger,
                                         details, &pinned.login_cancel);
      if (!login.ok()) return login.forward_error("Log in via locator failed");
      return {};
    };
    return StartLoginAttempt(std::move(future), std::move(step), std::move(factory));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

worker::c::Worker_ConnectionFuture* LocatorConnectAndQueueAsync(
    Worker_Locator& locator, std::string_view deployment,
    const worker::c::Worker_ConnectionParameters& parameters, void* user_data,
    worker::c::Worker_QueueStateCallback* callback, ModularConnectorFactory factory) {
  try {
    auto future = qsl::make_unique<Worker_ConnectionFuture>(true, callback, user_data);
    if (future == nullptr) return nullptr;
    future->SetAndPinConnectionParameters(parameters);
    // The deployment name is copied into the step, because the caller's view need not outlive this
    // call while the step may run later.
    LoginStep step = [communicator = locator.communicator, deployment = qsl::string(deployment)](
                         Worker_Connection& connection, Worker_ConnectionFuture& attempt_future,
                         const Timeout& deadline, BridgeDetails details) {
      return QueueAndLogIn(*communicator, deployment, connection, attempt_future, deadline,
                           details);
    };
    return StartLoginAttempt(std::move(future), std::move(step), std::move(factory));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quendalith
