// The negotiation exchange of the connection manager: the client's request
// and its resends, the response, success and failure; and the server's
// answer to an incoming request.
#include <new>

#include "foundations/logger.h"
#include "shunt/negotiation/granted_settings.h"
#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/negotiation/settings_codec.h"
#include "shunt/runtime/connection_manager.h"
#include "shunt/runtime/connection_manager_detail.h"

namespace quendalith::shunt::connection {

using logging::Category;
using logging::Level;
using State = ConnectionManager::State;

namespace {

// Largest request an incoming connection may assemble.
constexpr std::uint64_t kMaxNegotiationPayload = 1048576;

const char* Side(bool is_server) { return is_server ? "on server" : "on client"; }

// Each fragment travels behind a one-byte connection header, so the fragmenter gets one byte less
// than the transport's limit: an mtu of 1200 leaves 1199 for index and data. The zero check keeps
// the unsigned subtraction from wrapping to a huge size. Nothing is sent when the fragmenter
// returns no pieces.
void SendNegotiationPayload(Transport& transport, std::span<const std::uint8_t> bytes) {
  const std::uint64_t mtu = transport.payload_mtu();
  if (mtu == 0) return;
  for (const datagram::SimpleFragment& fragment :
       datagram::SimpleFragmenterSplitFragments(bytes, mtu - 1)) {
    qsl::small_devector<std::uint8_t> buffer;
    if (!Prepend(buffer, ConnectionMessage::Fragment(fragment))) continue;
    transport.Send(std::move(buffer), 0);
  }
}

}  // namespace

// Only prepares and queues the attempt; the transport is created later by HandleNewConnection on
// the shard. The returned handle shares the connection object with the queued record, so the
// caller can hold it before any of that has happened.
ConnectionManager::Connection ConnectionManager::InitiateClientConnection(
    const netcore::Address& address, const ClientConnectionParameters& parameters,
    Callbacks& callbacks, std::shared_ptr<logging::Logger> logger,
    std::shared_ptr<InternalMetrics> connection_metrics, const BinaryLoggerParameters& protocol_log) {
  auto record = qsl::make_unique<ConnectionData>(metrics_);
  if (record == nullptr) throw std::bad_alloc();  // the caller's connect fails as a whole
  record->deadline.emplace(parameters.connection_timeout_ms);
  detail::kNegotiationInitiations.Add(metrics_);
  record->connection =
      qsl::make_shared<ConnectionImpl>(std::move(logger), std::move(connection_metrics), metrics_,
                                       false, callbacks, coordinator_.global_protocol_state_,
                                       protocol_log);
  record->connection->set_shard_id(shard_id_);
  record->connection->set_wake_event(shard_wake_event());
  // Taken before the record is moved into the queue, because from then on the shard owns the
  // record and may already be working on it.
  Connection handle(record->connection);
  {
    // The lock ends before the shard is woken, so the shard does not wake up only to wait for this
    // mutex.
    std::lock_guard<std::mutex> lock(new_connections_mutex_);
    new_connections_.push_back(NewConnection{parameters, address, std::move(record)});
  }
  // The shard takes the request at its next tick.
  WakeShard();
  return handle;
}

// Swapping the whole list out keeps the lock short: connecting threads are not held up while
// transports are created, and requests queued meanwhile wait for the next call.
void ConnectionManager::InternalHandleNewConnections() {
  qsl::vector<NewConnection> taken;
  {
    std::lock_guard<std::mutex> lock(new_connections_mutex_);
    taken.swap(new_connections_);
  }
  for (NewConnection& request : taken) {
    // The shard's thread may not throw: a connection it runs out of memory
    // for fails on its own.
    ConnectionData* const pending = request.connection_data.get();
    try {
      HandleNewConnection(request);
    } catch (const std::bad_alloc&) {
      // The raw pointer is still good whichever step threw: the record is owned either by the
      // request, and then dies with the local list, or by connections_, where it remains as
      // closed.
      pending->FailOutOfMemory();
      if (request.connection_data == nullptr) pending->state = State::kClosed;
    }
  }
}

// Fills the record, installs a transport, registers the record under the transport's key and only
// then starts the transport. A bad_alloc thrown on the way is caught by
// InternalHandleNewConnections and fails this attempt alone.
void ConnectionManager::HandleNewConnection(NewConnection& request) {
  {
    ConnectionData& record = *request.connection_data;
    const ClientConnectionParameters& parameters = request.parameters;
    record.negotiation_resend_interval_ms = parameters.negotiation_resend_interval_ms;
    record.session_token = parameters.session_token;
    record.settings = parameters.requested_settings;
    record.negotiation = qsl::make_unique<NegotiationData>();
    if (record.negotiation == nullptr) throw std::bad_alloc();
    if (connector_ != nullptr && connector_->Carries(parameters.requested_settings)) {
      record.connection->InstallTransport(connector_->Connect(request.address, parameters));
    } else {
      record.FailNegotiation({ErrorCode::INVALID_ARGUMENT, "unsupported transport"}, false);
      return;  // destroyed with the request
    }
    // A connector that returns no transport is treated like an allocation failure.
    if (record.connection->transport() == nullptr) throw std::bad_alloc();
    const void* key = record.connection->transport()->key();
    record.LogStatus(Level::kInfo, [&] {
      qsl::string text("initiating connection to ");
      text += request.address.string();
      text += " with settings:\n";
      text += ProtocolSettingsToString(*record.settings);
      return text;
    }());
    // Taken before the record changes owner on the next line; the transport itself does not move,
    // so the reference holds. Starting it after registration means the record can already be found
    // by key when the transport reports back.
    Transport& transport = *record.connection->transport();
    connections_[key] = std::move(request.connection_data);
    transport.Initiate();
  }
}

void ConnectionManager::OnClientTransportSuccess(ConnectionData& record) {
  // The attempt failed while the transport was still connecting, so its arrival only completes the
  // close.
  if (record.state == State::kFailedAwaitingTransport) {
    record.state = State::kClosed;
    return;
  }
  // A repeated success report finds another state and is dropped, so it cannot send a second
  // request.
  if (record.state != State::kTransportPending) return;
  // Set before sending: if encoding fails, FailNegotiation must see a transport that is already up
  // and close at once instead of waiting for it.
  record.state = State::kNegotiating;
  record.LogStatus(Level::kDebug, "negotiating protocol");
  InternalSendNegotiationRequest(record);
}

void ConnectionManager::InternalSendNegotiationRequest(ConnectionData& record) {
  NegotiationRequest request;
  request.session_token = record.session_token;
  request.requested_settings = record.settings_or_empty();
  request.internal_settings = InternalSettings::ShuntBinaryInternalSettings();
  record.LogControl(true, NegotiationRequestToString(request));
  auto encoded = EncodeNegotiationRequest(request);
  if (!encoded) {
    record.FailNegotiation(encoded.error(), false);
    return;
  }
  Transport& transport = *record.connection->transport();
  SendNegotiationPayload(transport, *encoded);
  // An unreliable transport may lose fragments, so the timer is armed for a resend. A reliable one
  // needs none, and a request that failed to encode has returned above without arming it.
  if (!transport.is_reliable()) record.repeat_timer.emplace(record.negotiation_resend_interval_ms);
}

void ConnectionManager::InternalReceiveNegotiationResponse(ConnectionData& record) {
  NegotiationData& negotiation = *record.negotiation;
  if (!negotiation.message) {
    // The defragmenter gives the message out once, so it is kept in the negotiation data, and a
    // return without one simply waits for more fragments.
    negotiation.message = negotiation.defragmenter.GetDefragmentedMessage();
    if (!negotiation.message) return;
  }
  // A response that arrives after the attempt was settled or shut down is ignored here.
  if (record.state != State::kNegotiating) return;
  // Any complete response ends the resends, even one that turns out to be undecodable or a
  // refusal.
  record.repeat_timer.reset();
  auto response = DecodeNegotiationResponse(*negotiation.message);
  record.LogControl(false, NegotiationResponseToString(response));
  if (!response) {
    // The failure is graceful from here on, because the server may already count itself connected
    // by the time its response is sent and should be told.
    record.FailNegotiation(response.error(), true);
    return;
  }
  // Rebuilds what was asked so that the server's grant can be checked against it. This works
  // because record.settings holds the requested settings until SucceedNegotiation replaces them
  // with the determined ones.
  NegotiationRequest asked;
  asked.requested_settings = record.settings_or_empty();
  asked.internal_settings = InternalSettings::ShuntBinaryInternalSettings();
  if (CodecResult granted = CheckGrantedSettings(asked, *response); !granted.ok()) {
    record.FailNegotiation(granted.error(), true);
    return;
  }
  // Must be set before SucceedNegotiation, which dereferences it when it reports success.
  record.worker_configuration = response->initial_configuration;
  if (auto failed = record.SucceedNegotiation(protocol_factory_, response->determined_settings,
                                              response->internal_settings)) {
    record.FailNegotiation(*failed, true);
    return;
  }
  // Payloads that overtook the response, in arrival order.
  auto pending = std::move(record.pending_payloads);
  // A moved-from container has no guaranteed content, so it is cleared explicitly. With the list
  // held locally, handling a payload cannot disturb the iteration below.
  record.pending_payloads.clear();
  record.pending_payload_bytes = 0;
  for (auto& [stream, buffer] : pending) {
    OnReceiveConnectionPayload(&record, nullptr, std::move(buffer), stream);
  }
}

std::optional<ErrorT<ErrorCode>> ConnectionManager::ConnectionData::SucceedNegotiation(
    ConnectionProtocolFactory& factory, const ProtocolSettings& determined,
    const InternalSettings& internal) {
  // Returns no error when the attempt is already settled, so a repeated request to a connected
  // server passes through without a second success callback.
  if (state != State::kTransportPending && state != State::kNegotiating) return std::nullopt;
  Transport& transport = *connection->transport();
  transport.ApplyProtocolSettings(is_server, determined);
  transport.ApplyMaxMessageSize(internal.max_message_size_bytes);
  auto instantiated = connection->InstantiateProtocol(factory, determined, internal);
  // The state is still unchanged here, which lets the caller pass the error to FailNegotiation and
  // have it take effect.
  if (!instantiated) return instantiated.forward_error("protocol instantiation failed");
  // What may run out of memory comes before the state changes: thrown
  // after it, the attempt would be neither connected nor failed.
  settings = determined;
  // Both timers belonged to the negotiation. Once connected they are reused for heartbeats: the
  // repeat timer paces sending and the deadline watches for the peer's silence.
  deadline.reset();
  repeat_timer.reset();
  state = State::kConnected;
  // Downstream runs from server to client. A downstream interval therefore sets the server's
  // repeat timer, while the downstream timeout sets the client's deadline.
  const auto& send_group = is_server ? determined.heartbeating_downstream
                                     : determined.heartbeating_upstream;
  const auto& receive_group = is_server ? determined.heartbeating_upstream
                                        : determined.heartbeating_downstream;
  if (send_group) repeat_timer.emplace(send_group->interval_ms);
  if (receive_group) deadline.emplace(receive_group->timeout_ms);
  // The connection already counts as connected, so running out of memory for a log line must not
  // escape and undo that.
  try {
    LogStatus(Level::kInfo, [&] {
      qsl::string text("(");
      text += transport.description();
      text += ") negotiation successful ";
      text += Side(is_server);
      return text;
    }());
  } catch (const std::bad_alloc&) {
  }
  connection->OnConnectionSuccess(*worker_configuration);
  detail::kNegotiationSuccesses.Add(metrics);
  return std::nullopt;
}

// Ends in kClosed on every path, overriding whatever state FailNegotiation chose. It cannot throw,
// so the callbacks are tried once and a further allocation failure inside them is swallowed.
void ConnectionManager::ConnectionData::FailOutOfMemory() noexcept {
  // Short enough to need no allocation.
  const ErrorT<ErrorCode> error{ErrorCode::PAYLOAD, "out of memory"};
  try {
    if (state == State::kTransportPending || state == State::kNegotiating) {
      FailNegotiation(error, false);
    } else if (state == State::kConnected) {
      connection->OnDisconnect(error);
    }
  } catch (const std::bad_alloc&) {
  }
  // Memory can run out before a transport was installed, hence the null check.
  if (connection->transport() != nullptr) connection->transport()->Cancel();
  pending_payloads.clear();
  state = State::kClosed;
}

// Acts only while an attempt is pending, so a connection that is already connected, closed or
// failed is not reported as failed again.
void ConnectionManager::ConnectionData::FailNegotiation(const ErrorT<ErrorCode>& error,
                                                        bool graceful) {
  if (state != State::kTransportPending && state != State::kNegotiating) return;
  deadline.reset();
  repeat_timer.reset();
  // Copying the error's text may need memory. The fallback keeps the code with an empty text, so a
  // reason is always stored; later answers dereference it.
  try {
    shutdown_reason = error;
  } catch (const std::bad_alloc&) {
    shutdown_reason = ErrorT<ErrorCode>{error.code, {}};
  }
  if (state == State::kNegotiating) {
    if (graceful) {
      StartGracefulShutdown(error);
    } else {
      state = State::kClosed;
    }
  } else {
    state = State::kFailedAwaitingTransport;
    // The server keeps the failed record for up to 30 seconds, during which a repeated request
    // that reaches it is answered with the stored reason. The client has nobody to answer and
    // cancels its transport.
    if (is_server) {
      deadline.emplace(30000);
    } else if (connection->transport()) {
      connection->transport()->Cancel();
    }
  }
  try {
    qsl::string text("negotiation failed ");
    text += Side(is_server);
    LogStatus(Level::kError, text, &error);
  } catch (const std::bad_alloc&) {
  }
  detail::kNegotiationFailures.Add(metrics);
  connection->OnConnectionFailure(error);
  // No protocol will ever take these payloads, so they are freed along with their byte count.
  pending_payloads.clear();
  pending_payload_bytes = 0;
}

// --- Server role

void ConnectionManager::OnIncomingTransport(qsl::unique_ptr<Transport> transport) {
  const std::uint64_t timeout_ms = incoming_negotiation_timeout_ms_.load();
  if (transport == nullptr) return;
  if (timeout_ms == 0 || reconciliator_ == nullptr) return;  // destroying it kills the connection
  auto negotiation = qsl::make_unique<NegotiationData>();
  if (negotiation == nullptr) return;  // out of memory: likewise
  // Limits how long a client may hold a transport without completing a request, since no
  // connection record with its own deadline is attached yet.
  negotiation->deadline.emplace(timeout_ms);
  negotiation->transport = std::move(transport);
  logger_.LogComputed(Category::kNetStatus, Level::kDebug,
                      [&] { return negotiation->FormatLog("awaiting protocol negotiation"); });
  const void* key = negotiation->transport->key();
  negotiations_[key] = std::move(negotiation);
}

// Runs with a null record until a session token has matched one. The assembled message stays
// stored, so a resent request is decoded again and answered again.
void ConnectionManager::InternalReceiveNegotiationRequest(NegotiationData& negotiation,
                                                          ConnectionData* record) {
  if (!negotiation.message) {
    negotiation.message = negotiation.defragmenter.GetDefragmentedMessage();
    if (!negotiation.message) {
      if (negotiation.defragmenter.current_allocated_size() > kMaxNegotiationPayload) {
        InternalSendNegotiationResponse(
            negotiation, record,
            ErrorT<ErrorCode>{ErrorCode::PAYLOAD,
                              "negotiation payload exceeded size limit (1048576 bytes)"});
      }
      return;
    }
  }
  auto request = DecodeNegotiationRequest(*negotiation.message);
  if (!request) {
    InternalSendNegotiationResponse(negotiation, record, request.error());
    return;
  }
  if (record == nullptr) {
    qsl::unique_ptr<ConnectionData> found;
    {
      // Lookup and removal happen under one lock on the shared coordinator, so a pending
      // connection can be claimed only once. A record that is no longer waiting for a transport is
      // answered like an unknown token.
      std::lock_guard<std::mutex> lock(coordinator_.mutex_);
      auto& pending = coordinator_.pending_server_connections_;
      auto it = pending.find(request->session_token);
      if (it != pending.end() && it->second->state == State::kTransportPending) {
        found = std::move(it->second);
        pending.erase(it);
      }
    }
    if (!found) {
      InternalSendNegotiationResponse(
          negotiation, nullptr, ErrorT<ErrorCode>{ErrorCode::INVALID_ARGUMENT, "unknown session token"});
      return;
    }
    // The record takes the transport and the assembled request.
    const void* key = negotiation.transport->key();
    // Ownership moves to the record but the object stays in place, so the negotiation reference
    // remains valid. Its transport pointer is emptied by the move below, which is why the key is
    // read beforehand.
    auto entry = negotiations_.find(key);
    found->negotiation = std::move(entry->second);
    negotiations_.erase(entry);
    found->connection->InstallTransport(std::move(found->negotiation->transport));
    found->connection->set_shard_id(shard_id_);
    // Sends, updates and shutdowns from the runtime's threads must end a
    // sleeping shard's wait, as they do for client connections.
    found->connection->set_wake_event(shard_wake_event());
    record = found.get();
    connections_[key] = std::move(found);
  }
  // A connection that failed or is shutting down repeats its stored reason, and one the peer left
  // or that is closed stays silent. A connected one falls through and gets its response again, in
  // case the first was lost.
  switch (record->state) {
    case State::kShuttingDown:
    case State::kFailedAwaitingTransport:
      InternalSendNegotiationResponse(*record->negotiation, record, *record->shutdown_reason);
      return;
    case State::kPeerShutdown:
    case State::kClosed: return;
    default: break;
  }
  auto reconciled = reconciliator_->DoReconciliation(
      *request, record->bridge_configuration.value_or(BridgeConfiguration{}));
  if (!reconciled) {
    InternalSendNegotiationResponse(*record->negotiation, record,
                                    reconciled.forward_error("protocol reconciliation failed"));
    return;
  }
  InternalSendNegotiationResponse(*record->negotiation, record, std::move(reconciled));
}

// Settles the connection before encoding, because SucceedNegotiation can still fail and the client
// must then receive that error instead of a grant.
void ConnectionManager::InternalSendNegotiationResponse(
    NegotiationData& negotiation, ConnectionData* record,
    Result<NegotiationResponse, ErrorCode> result) {
  if (result && record != nullptr) {
    result->initial_configuration = record->worker_configuration.value_or(WorkerConfiguration{});
    if (auto failed = record->SucceedNegotiation(protocol_factory_, result->determined_settings,
                                                 result->internal_settings)) {
      result = *failed;
    }
  }
  auto encoded = EncodeNegotiationResponse(result);
  // Once a record exists its connection owns the transport, and the pointer in the negotiation
  // data is empty.
  Transport* transport =
      record != nullptr ? record->connection->transport().get() : negotiation.transport.get();
  if (encoded && transport != nullptr) SendNegotiationPayload(*transport, *encoded);
  // The failure below is recorded only after the response has been handed to the transport.
  // Repeating a stored reason does not notify twice, since FailNegotiation ignores settled
  // attempts.
  if (result) return;
  if (record != nullptr) {
    record->FailNegotiation(result.error(), false);
  } else if (!negotiation.failure_logged) {
    // Without a record there is no state to stop repeats, so this flag limits the warning to one
    // per transport however many requests arrive.
    negotiation.failure_logged = true;
    logger_.LogComputed(Category::kNetStatus, Level::kWarn, [&] {
      return negotiation.FormatLog("negotiation failed", &result.error());
    });
  }
}

}  // namespace quendalith::shunt::connection
