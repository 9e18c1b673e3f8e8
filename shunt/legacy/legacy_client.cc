/*
 * Opens one session to a bridge over the chosen transport and then passes raw messages through it.
 * ConnectRaw builds the session, publishes it in connecting_ so that another thread can cancel it,
 * runs the blocking steps, and moves it into state_ only on success; until then sending and
 * receiving are refused. connect_mutex_ guards the cancel flag and that hand-over, and is not held
 * by ConnectRaw while the steps run. The session refers to the logger and metrics in state_, so it
 * must be gone before they are.
 */
#include "shunt/legacy/legacy_client.h"

#include <algorithm>
#include <climits>
#include <new>

#include "foundations/basic_timeout.h"
#include "foundations/coarse_steady_clock.h"
#include "foundations/isprintf.h"
#include "foundations/resolve_address.h"
#include "shunt/legacy/kcp_transport_factory.h"
#include "shunt/legacy/raknet.h"
#include "shunt/legacy/stream_marks.h"

namespace quendalith::shunt {
namespace {

// In bytes, 8 * 1024 * 1024. Of the transports built here, only TCP is given this limit.
constexpr std::uint64_t kMaxIncomingMessageSize = 8388608;

// Shared by both cancel checks in ConnectRaw, so callers see the same code and text whether the
// cancel came before or during the steps.
ErrorT<ErrorCode> Cancelled() {
  return MakeError(ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled");
}

}  // namespace

LegacyConnectionBase::LegacyConnectionBase(std::shared_ptr<logging::Logger> logger)
    : state_(qsl::make_unique<State>()) {
  if (state_ == nullptr) throw std::bad_alloc();  // the attempt fails as a whole
  state_->logger = std::move(logger);
  // Starting point for the first sample; left at 0, the first interval would reach back to the
  // clock's zero.
  state_->last_sample_ms = GetCurrentTimeMs();
}

LegacyConnectionBase::~LegacyConnectionBase() = default;

legacy::Status LegacyConnectionBase::SendRaw(const std::uint8_t* data, std::uint64_t length,
                                             std::uint64_t stream) {
  if (state_->connection == nullptr) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "Send() called before connected");
  }
  return state_->connection->Send(data, length, stream);
}

legacy::Status LegacyConnectionBase::SendRawBatch(std::span<const RawSend> messages) {
  if (state_->connection == nullptr) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "Send() called before connected");
  }
  return state_->connection->SendBatch(messages);
}

void LegacyConnectionBase::Shutdown() {
  // Reaches only a session that ConnectRaw has finished; an attempt still under way is ended
  // through CancelConnect.
  if (state_->connection != nullptr) state_->connection->Shutdown();
}

InternalMetrics::MetricSamples LegacyConnectionBase::GetMetricSamples() {
  const std::int64_t now = GetCurrentTimeMs();
  // Clamped because the result is cast to unsigned below: with a last sample at 1000 and a clock
  // now at 990, the interval is 0 instead of a huge number.
  const std::int64_t interval = now > state_->last_sample_ms ? now - state_->last_sample_ms : 0;
  state_->last_sample_ms = now;
  return state_->metrics.GetMetricSamples(static_cast<std::uint64_t>(interval));
}

LegacyClient::LegacyClient(std::shared_ptr<logging::Logger> logger)
    : LegacyConnectionBase(std::move(logger)) {}

LegacyClient::~LegacyClient() {
  // The session goes before the metrics and the logger it refers to.
  state_->connection.reset();
}

Result<qsl::vector<std::uint8_t>, ErrorCode> LegacyClient::ConnectRaw(const Parameters& parameters,
                                                                      const qsl::string& host,
                                                                      std::uint16_t port,
                                                                      std::uint64_t timeout_ms) {
  // The session stays in place after Shutdown and goes only with the client, so a client that has
  // connected once cannot connect again. A failed attempt leaves it null.
  if (state_->connection != nullptr) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "client already connected");
  }
  // One deadline for all the steps, each of which is given what remains: of 5000 ms, a look-up
  // that takes 1200 leaves 3800 for the connect and the first message together.
  const Timeout deadline(timeout_ms);
  parameters_ = parameters;
  // The pointer, not the length, says whether there is a token: a non-null pointer with length 0
  // stores an empty vector, which ConnectSteps keeps apart from no token.
  if (parameters.session_token != nullptr) {
    state_->session_token.emplace(parameters.session_token,
                                  parameters.session_token + parameters.session_token_length);
  }
  // The views are the caller's; nothing keeps them after this call.
  parameters_.session_token = nullptr;
  parameters_.session_token_length = 0;
  parameters_.deployment_certificate = {};
  const logging::Logger& logger = *state_->logger;
  // Takes the caller's parameters, not parameters_, whose certificate view has just been cleared;
  // the KCP factory reads the certificate during this call.
  auto created = CreateLegacyConnection(legacy::ConnectionType::kClient, parameters, logger,
                                        state_->metrics, parameters.binary_logger,
                                        parameters.use_external_host != 0);
  if (!created.ok()) return created.forward_error();
  qsl::unique_ptr<legacy::Connection> connection = std::move(created.value());
  // Until the session is up, shutting it down (on failure, time-out or
  // cancel) must not wait for the peer past the deadline.
  connection->LimitShutdown(deadline);
  {
    std::lock_guard lock(connect_mutex_);
    // Checked under the same lock that publishes the session. A cancel that came earlier is seen
    // here, and one that comes later finds connecting_ set, so none falls between.
    if (connect_cancelled_) return Cancelled();
    connecting_ = connection.get();
  }
  // Runs without connect_mutex_: CancelConnect needs it to interrupt the steps, and the look-up's
  // callback takes it too, so holding it here would deadlock.
  auto first = ConnectSteps(*connection, parameters, host, port, deadline);
  // Released before a failed `connection` goes (locals end in reverse).
  std::lock_guard lock(connect_mutex_);
  // Cleared on success and failure alike, so that a later cancel cannot reach through this pointer
  // to a session that is being destroyed.
  connecting_ = nullptr;
  // A step that failed because the attempt was cancelled says so.
  if (connect_cancelled_) return Cancelled();
  // The cancel check comes first, so even a first message that did arrive is dropped if the
  // attempt was cancelled meanwhile.
  if (!first.ok()) return first.forward_error();
  // The connect deadline must not cut short the later shutdown of a working session.
  connection->LimitShutdown(std::nullopt);
  // Still under the lock, so a cancel finds the session either in connecting_ or here, with no
  // moment in which it is in neither.
  state_->connection = std::move(connection);
  return std::move(first.value().payload);
}

Result<legacy::Message, ErrorCode> LegacyClient::ConnectSteps(legacy::Connection& connection,
                                                             const Parameters& parameters,
                                                             const qsl::string& host,
                                                             std::uint16_t port,
                                                             const Timeout& deadline) {
  // In-process needs no host name: an empty one is accepted, and whatever was given is replaced by
  // an empty string for the look-up.
  const bool in_process = parameters.transport_type == 0;
  if (host.empty() && !in_process) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "address of host to connect to must not be empty");
  }
  auto address = ResolveAddress(in_process ? qsl::string() : host, port,
                                deadline.time_remaining_ms(), qsl::function<bool()>([this] {
                                  // The look-up asks this while ConnectRaw waits, so the flag is
                                  // read under its lock, and ConnectSteps must not be entered with
                                  // that lock held.
                                  std::lock_guard lock(connect_mutex_);
                                  return connect_cancelled_;
                                }));
  if (!address.ok()) return address.forward_error();
  if (auto connected = connection.Connect(address.value(), deadline.time_remaining_ms());
      !connected.ok()) {
    return connected.forward_error();
  }
  // An empty token is still a token: its pointer must not be null, which an
  // empty vector's data() may be.
  static constexpr std::uint8_t kEmptyToken[1] = {0};
  const auto& token = state_->session_token;
  // Three cases: no token gives null and size 0, an empty token gives a non-null pointer and size
  // 0, and any other gives its own bytes. The pointer alone separates the first two.
  const std::uint8_t* token_bytes = !token ? nullptr : token->empty() ? kEmptyToken : token->data();
  auto first = connection.WaitForWorkerInitialConfiguration(
      token_bytes, token ? token->size() : 0, deadline.time_remaining_ms());
  // A peer that closes before its first message has not refused the worker
  // (a refusal says so): the connection failed, as on every other stack.
  if (!first.ok() && first.error().code == ErrorCode::REMOTE_SHUTDOWN) {
    // Only the code is replaced; the text of the original error is kept.
    return MakeError(ErrorCode::TRANSPORT, first.error().message);
  }
  return first;
}

void LegacyClient::CancelConnect() {
  std::lock_guard lock(connect_mutex_);
  // Set even when no attempt is running, and never cleared, so each later ConnectRaw on this
  // client ends as cancelled too.
  connect_cancelled_ = true;
  // A cancel that came just after the session was up ends it the same way.
  legacy::Connection* session =
      connecting_ != nullptr ? connecting_ : state_->connection.get();
  if (session == nullptr) return;
  // The zero limit has to be set before Shutdown, which would otherwise wait for the peer. The
  // lock is held through both calls, so ConnectRaw cannot take back and destroy the session in
  // between.
  session->LimitShutdown(Timeout(0));
  session->Shutdown();
}

Result<qsl::vector<std::uint8_t>, ErrorCode> LegacyClient::RecvRaw() {
  if (state_->connection == nullptr) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "Recv() called before connected");
  }
  auto received = state_->connection->Recv();
  if (!received.ok()) return received.forward_error();
  // The end marker comes as a successful receive, so without this check the caller would take it
  // for an ordinary message.
  if (received.value().eof) {
    return MakeError(ErrorCode::PAYLOAD, "unexpected EOF received on client");
  }
  return std::move(received.value().payload);
}

Result<qsl::unique_ptr<legacy::Connection>, ErrorCode> CreateLegacyConnection(
    legacy::ConnectionType role, const LegacyCommonParameters& parameters,
    const logging::Logger& logger, InternalMetrics& metrics,
    const BinaryLoggerParameters& binary_logger, bool use_external_host) {
  legacy::TransportFactory factory;
  // Each branch stores a way to make transports, not a transport. The factories copy their
  // settings but hold the logger, and where used the metrics, by reference, so both must outlive
  // the returned session.
  switch (parameters.transport_type) {
    case 0:
      factory = [settings = parameters.in_process, &logger]() -> qsl::unique_ptr<transport::Transport> {
        return qsl::make_unique<transport::InProcess>(settings, logger);
      };
      break;
    case 2: {
      // The client's messages go as they are (no insert function); the
      // server marks each message's stream in channel_id.
      transport::InsertFunction insert;
      if (role == legacy::ConnectionType::kServer) insert = legacy::LegacyServerInsertFunction;
      factory = [settings = parameters.tcp, affinity = parameters.thread_affinity, &logger,
                 insert]() -> qsl::unique_ptr<transport::Transport> {
        return qsl::make_unique<transport::Tcp>(settings, affinity, kMaxIncomingMessageSize, logger,
                                                insert);
      };
      break;
    }
    case 1: {
      // End markers travel marked (stream_marks.h), so neither side takes
      // one for an empty message.
      const bool server = role == legacy::ConnectionType::kServer;
      // Insert and extract are chosen together by role: what one side's insert function marks, the
      // other side's extract function has to read, so a change to one needs its counterpart.
      transport::InsertFunction insert = server ? legacy::LegacyServerInsertFunction
                                                : legacy::LegacyClientInsertFunction;
      transport::ExtractFunction extract = server ? legacy::LegacyServerExtractFunction
                                                  : legacy::LegacyClientExtractFunction;
      transport::RakNetParameters settings;
      // RakNet's time-out has 32 bits. Clamping turns 4294967301 ms into 4294967295, where a bare
      // cast would leave 5.
      settings.connection_timeout_ms = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(parameters.raknet.connection_timeout_ms, UINT32_MAX));
      settings.polling_sleep_ms = parameters.raknet.polling_sleep_ms;
      factory = [settings, affinity = parameters.thread_affinity, &logger, &metrics, insert,
                 extract]() -> qsl::unique_ptr<transport::Transport> {
        return qsl::make_unique<transport::RakNet>(settings, affinity, logger, metrics, insert,
                                                   extract);
      };
      break;
    }
    case 3:
      factory = MakeKcpTransportFactory(parameters, logger, metrics);
      break;
    default:
      // Returned before a session exists, so the caller has nothing to shut down.
      return MakeError(ErrorCode::INVALID_ARGUMENT,
                       qsl::isprintf("invalid legacy transport type %u",
                                     static_cast<unsigned>(parameters.transport_type)));
  }
  legacy::ConnectionParameters connection_parameters;
  connection_parameters.connection_type = role;
  connection_parameters.use_external_host = use_external_host;
  // This is the parameters' own budget, not the connect deadline, which ConnectRaw applies from
  // outside through LimitShutdown and the remaining times.
  connection_parameters.timeout_ms = parameters.timeout_ms;
  auto connection = qsl::make_unique<legacy::Connection>(connection_parameters,
                                                         parameters.thread_affinity, logger, metrics,
                                                         binary_logger, std::move(factory));
  if (connection == nullptr) throw std::bad_alloc();  // the connect fails as a whole
  return connection;
}

}  // namespace quendalith::shunt
