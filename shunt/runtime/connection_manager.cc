// The manager's records, states, tick, transport events and receive
// dispatch. Negotiation lives in connection_negotiation.cc, heartbeats and
// shutdown in connection_shutdown.cc.
#include "shunt/runtime/connection_manager.h"

#include <chrono>
#include <new>

#include "foundations/isprintf.h"
#include "foundations/metric_declaration.h"
#include "foundations/monotonic_micros.h"
#include "shunt/runtime/connection_manager_detail.h"
#include "shunt/runtime/port_unreachable_note.h"

namespace quendalith::shunt::connection {

using logging::Category;
using logging::Level;
using State = ConnectionManager::State;

namespace detail {

// The names given here are the ones under which the counts are published, so changing one breaks
// whatever reads the metric by name.
const RateAndGaugeMetric<ConnectionManager> kNegotiationInitiations{
    "connection_negotiation_initiations"};
const RateAndGaugeMetric<ConnectionManager> kNegotiationFailures{
    "connection_negotiation_failures"};
const RateAndGaugeMetric<ConnectionManager> kNegotiationSuccesses{
    "connection_negotiation_successes"};
// UpdateCounts moves these three gauges by differences rather than setting them, so the shares of
// several managers and of their coordinator add up when they report to the same metrics object.
const GaugeMetric<ConnectionManager> kActiveConnections{"connection_active_connections"};
const GaugeMetric<ConnectionManager> kTerminatingConnections{
    "connection_terminating_connections"};
const GaugeMetric<ConnectionManager> kNegotiatingConnections{
    "connection_negotiating_connections"};

// Takes the text by value and appends to it, so a caller can move its line in. A null error leaves
// the text as it is; otherwise "lost" becomes "lost: CODE: message".
qsl::string WithError(qsl::string text, const ErrorT<ErrorCode>* error) {
  if (error != nullptr) {
    text += ": ";
    text += ErrorCodeToString(error->code);
    text += ": ";
    text += error->message;
  }
  return text;
}

}  // namespace detail

namespace {

// Adds one record to the counts. The flag is only ever raised here, so one variable can gather the
// answer over several maps. Only kShuttingDown raises it: a record in kPeerShutdown or
// kFailedAwaitingTransport counts as terminating, yet does not hold up WaitForGracefulShutdown.
void CountState(State state, ConnectionManager::ConnectionCounts& counts, bool& shutting_down) {
  switch (state) {
    case State::kTransportPending:
    case State::kNegotiating: ++counts.negotiating; break;
    case State::kConnected: ++counts.active; break;
    case State::kShuttingDown:
      ++counts.terminating;
      shutting_down = true;
      break;
    case State::kPeerShutdown:
    case State::kFailedAwaitingTransport: ++counts.terminating; break;
    case State::kClosed: break;
  }
}

// A timer that was never set does not expire, so a record without a deadline is left alone by
// these checks.
bool Expired(const std::optional<Timeout>& timer) { return timer && timer->expired(); }

}  // namespace

// --- Handle

void ConnectionManager::Connection::Flush() {
  if (core_) core_->Flush();
}

void ConnectionManager::Connection::SendRaw(std::span<const std::uint8_t> bytes,
                                            std::uint64_t stream, bool blocking) {
  if (core_) core_->SendRawMessage(bytes, stream, blocking);
}

void ConnectionManager::Connection::SendRawBatch(std::span<const RawSend> messages,
                                                 bool blocking) {
  if (core_) core_->SendRawMessages(messages, blocking);
}

std::optional<qsl::small_devector<std::uint8_t>> ConnectionManager::Connection::ReceiveRaw() {
  // A handle without a core answers as one with nothing to read, so callers need no separate
  // check.
  if (!core_) return std::nullopt;
  return core_->ReceiveRaw();
}

std::size_t ConnectionManager::Connection::ReceiveRawBatch(
    qsl::vector<qsl::small_devector<std::uint8_t>>& out, std::size_t max) {
  return core_ ? core_->ReceiveRawMessages(out, max) : 0;
}

bool ConnectionManager::Connection::ReceiveRawViews(qsl::vector<std::span<const std::uint8_t>>& out,
                                                    std::size_t max) {
  return core_ ? core_->ReceiveRawViews(out, max) : false;
}

void ConnectionManager::Connection::ReleaseViews() {
  if (core_) core_->ReleaseViews();
}

void ConnectionManager::Connection::RequestShutdown() {
  // Also run by the destructor: without memory for the text the code alone
  // goes.
  ErrorT<ErrorCode> reason{ErrorCode::LOCAL_SHUTDOWN, {}};
  try {
    reason.message = "connection shut down locally";
  } catch (const std::bad_alloc&) {
  }
  RequestShutdown(reason);
}

void ConnectionManager::Connection::RequestShutdown(const ErrorT<ErrorCode>& reason) {
  if (core_) core_->RequestShutdown(reason);
}

void ConnectionManager::Connection::AbortTransport() {
  // Goes to the transport directly, without a shutdown request to the core. A core that has no
  // transport yet, such as one just announced by a server, is left as it is.
  if (core_ && core_->transport()) core_->transport()->Cancel();
}

// --- Log texts

qsl::string ConnectionManager::ConnectionData::FormatLog(std::string_view text,
                                                         const ErrorT<ErrorCode>* error) const {
  // Names the peer by the best identity at hand: the worker id once its configuration is known,
  // else the transport's description, else nothing more than "unknown worker". With id w1 and an
  // error the line reads "worker w1 transport disconnected: CODE: message".
  qsl::string line;
  if (worker_configuration) {
    line = "worker ";
    line += worker_configuration->worker_id;
  } else if (connection && connection->transport()) {
    line = "unknown worker (";
    line += connection->transport()->description();
    line += ")";
  } else {
    line = "unknown worker";
  }
  line += " ";
  line += text;
  return detail::WithError(std::move(line), error);
}

void ConnectionManager::ConnectionData::LogStatus(Level level, std::string_view text,
                                                  const ErrorT<ErrorCode>* error) const {
  // Losing a log line is preferred to losing the step after it: OnTransportFailed and
  // OnTransportDisconnected log before they tell the core and close the record, and an exception
  // escaping from here would skip both.
  try {
    connection->logger().LogComputed(Category::kNetStatus, level,
                                     [&] { return FormatLog(text, error); });
  } catch (const std::bad_alloc&) {
  }
}

void ConnectionManager::ConnectionData::LogControl(bool sent, std::string_view text) const {
  // The line carries both its direction and kNet, so that a sink's filter can select by either
  // category.
  const logging::Categories categories =
      logging::Categories(sent ? Category::kSent : Category::kReceived) | Category::kNet;
  try {
    connection->logger().LogComputed(categories, Level::kDebug, [&] { return FormatLog(text); });
  } catch (const std::bad_alloc&) {
  }
}

const ProtocolSettings& ConnectionManager::ConnectionData::settings_or_empty() const {
  // The empty settings have static lifetime because a reference to them is returned. A reference
  // to the record's own settings is good only as long as the record keeps them.
  static const ProtocolSettings kEmpty;
  return settings ? *settings : kEmpty;
}

qsl::string ConnectionManager::NegotiationData::FormatLog(std::string_view text,
                                                          const ErrorT<ErrorCode>* error) const {
  qsl::string line("unknown worker (");
  if (transport) line += transport->description();
  line += ") ";
  line += text;
  return detail::WithError(std::move(line), error);
}

// --- Construction

ConnectionManager::ConnectionManager(ConnectionProtocolFactory& protocol_factory,
                                     const ProtocolReconciliator* reconciliator,
                                     ShardCoordinator& coordinator,
                                     qsl::unique_ptr<TransportConnector> connector,
                                     logging::Logger& logger, InternalMetrics& metrics)
    : protocol_factory_(protocol_factory),
      reconciliator_(reconciliator),
      coordinator_(coordinator),
      connector_(std::move(connector)),
      logger_(logger),
      metrics_(metrics),
      shard_id_(coordinator.shard_count_.fetch_add(1)) {
  // A manager may be built without a connector, hence the null checks here and in
  // AllowNewIncomingConnections. The shard id above comes from an atomic increment, so managers
  // built at the same time on one coordinator still get different ids.
  if (connector_ != nullptr) connector_->SetEvents(*this);
  metrics_.EnableFor<ConnectionManager>();
}

ConnectionManager::~ConnectionManager() {
  // The records are destroyed in the body, while the other members of the manager are still alive.
  // Left to the implicit member destruction, their order would depend on the order of declaration
  // in the header.
  new_connections_.clear();
  negotiations_.clear();
  connections_.clear();
}

void ConnectionManager::AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) {
  // Stored before the connector is told, so a transport it accepts as a result finds the new
  // value. Disallowing stores 0 whatever timeout was passed: (false, 5000) stores 0.
  incoming_negotiation_timeout_ms_.store(allow ? timeout_ms : 0);
  if (connector_ != nullptr) connector_->AllowNewIncomingConnections(allow, timeout_ms);
  WakeShard();
}

// Blocks until InternalTick has twice found no record in kShuttingDown, or returns false once the
// time is up. It must not run on the thread that ticks, which would then block the very tick it
// waits for.
bool ConnectionManager::WaitForGracefulShutdown(std::uint64_t timeout_ms) {
  // The timeout is capped before it enters the clock arithmetic, where a value such as the 64-bit
  // maximum would overflow. The one deadline covers both rounds together.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
  std::unique_lock<std::mutex> lock(shutdown_mutex_);
  // Two rounds: the second idle signal comes from a tick that began after
  // this call.
  for (int round = 0; round < 2; ++round) {
    // Cleared under the mutex and before the wake-up. The tick needs the same mutex to set the
    // flag, so it can do so only once the wait below has let go of it, and no signal is lost in
    // between.
    shutdown_idle_ = false;
    // A shard waiting for its sockets ticks at once.
    WakeShard();
    if (!shutdown_cv_.wait_until(lock, deadline, [this] { return shutdown_idle_; })) return false;
  }
  return true;
}

// Starts from longest_us and only ever lowers it, so the result lies between 0 and longest_us.
// With longest_us at 50000, a deadline 20 ms away gives 20000, and a core update due in 3000 us
// then gives 3000. Work that has no timer to ask, such as a queued connection or a cancelled
// attempt, is polled at most 1000 us apart instead.
std::uint64_t ConnectionManager::NextTickDelayMicros(std::uint64_t longest_us) {
  constexpr std::uint64_t kEveryTick = 1000;
  std::uint64_t wait = longest_us;
  {
    // This lock ends with its block, before the coordinator's mutex is tried, so the two are never
    // held together here.
    std::lock_guard<std::mutex> lock(new_connections_mutex_);
    if (!new_connections_.empty()) return std::min(wait, kEveryTick);
  }
  if (!negotiations_.empty()) return std::min(wait, kEveryTick);
  {
    // The shard must not stall behind another holder of the coordinator's mutex. If the lock is
    // not to be had, the pending servers are unknown, and the answer is the same short delay as if
    // there were some.
    std::unique_lock<std::mutex> lock(coordinator_.mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !coordinator_.pending_server_connections_.empty()) {
      return std::min(wait, kEveryTick);
    }
  }
  const std::int64_t now = MonotonicMicros();
  const auto until = [&wait](std::uint64_t remaining_us) { wait = std::min(wait, remaining_us); };
  for (const auto& [key, record] : connections_) {
    // Records that are being set up or wound down depend on checks made in TickRecord, such as a
    // cancelled attempt, so one of them is enough to ask for the short delay.
    if (record->state != State::kConnected) return std::min(wait, kEveryTick);
    const ConnectionImpl& core = *record->connection;
    if (!core.CheckStatus()) return 0;  // shuts down at the next tick
    if (const auto next = core.next_update_us()) {
      // An update already due must give 0: the difference would be negative and turn into a huge
      // unsigned delay. With now at 5000, a next update at 5600 gives 600 and one at 4200 gives 0.
      until(*next > now ? static_cast<std::uint64_t>(*next - now) : 0);
    }
    // The timers count in milliseconds and the delay in microseconds.
    if (record->deadline) until(record->deadline->time_remaining_ms() * 1000);
    if (record->repeat_timer) until(record->repeat_timer->time_remaining_ms() * 1000);
  }
  return wait;
}

// --- Transport events

bool ConnectionManager::OnTransportConnected(const void* key) {
  // The return value tells the caller whether the key belongs to a record of this manager; an
  // unknown key changes nothing.
  auto found = connections_.find(key);
  if (found == connections_.end()) return false;
  OnClientTransportSuccess(*found->second);
  return true;
}

bool ConnectionManager::OnTransportFailed(const void* key, const ErrorT<ErrorCode>& error) {
  auto found = connections_.find(key);
  if (found == connections_.end()) {
    // An incoming transport still negotiating ends with its record here.
    return negotiations_.erase(key) != 0;
  }
  ConnectionData& record = *found->second;
  if (record.state == State::kTransportPending || record.state == State::kNegotiating) {
    record.FailNegotiation(error, false);
  } else if (record.state != State::kFailedAwaitingTransport && record.state != State::kClosed) {
    // An established transport that fails (a DTLS peer's close, a layer's
    // fatal error) ends its connection as a disconnect does.
    record.LogStatus(Level::kError, "transport disconnected", &error);
    record.connection->OnDisconnect(error);
  }
  // Closed whatever branch ran, including a record in kFailedAwaitingTransport. The record is only
  // marked; InternalTick erases it, so references to it further up the call stack stay valid.
  record.state = State::kClosed;
  return true;
}

void ConnectionManager::OnTransportReceived(const void* key, std::span<const std::uint8_t> message,
                                            std::uint64_t stream) {
  // The null pointer says that the bytes are merely lent for this call, so whatever has to outlive
  // it is copied.
  Receive(key, message, nullptr, stream);
}

void ConnectionManager::OnTransportReceivedOwned(const void* key,
                                                 qsl::small_devector<std::uint8_t>&& message,
                                                 std::uint64_t stream) {
  // The span and the pointer name the same block. Once the block has been moved from, the span
  // must not be used any more.
  Receive(key, message.span(), &message, stream);
}

void ConnectionManager::Receive(const void* key, std::span<const std::uint8_t> message,
                                qsl::small_devector<std::uint8_t>* owned, std::uint64_t stream) {
  // Everything but a connected peer's data is kept in a block of its own:
  // the one handed over, or a copy.
  const auto kept = [&] {
    // A lambda, so that the copy is made only on the path that needs it. It may run once at most,
    // since it moves the handed-over block away.
    return owned != nullptr ? std::move(*owned) : qsl::small_devector<std::uint8_t>(message);
  };
  // Established records are looked up first, then incoming transports still negotiating. A message
  // whose key is in neither map is dropped without a word.
  if (auto found = connections_.find(key); found != connections_.end()) {
    ConnectionData& record = *found->second;
    try {
      ReceiveFor(record, message, owned, stream);
    } catch (const std::bad_alloc&) {
      // Running out of memory costs the one connection whose message was being handled; the
      // exception does not reach the shard, and the other records go on.
      record.FailOutOfMemory();
    }
  } else if (auto pending = negotiations_.find(key); pending != negotiations_.end()) {
    // A transport without a record yet: without memory its message is
    // dropped, and its negotiation deadline ends it.
    try {
      OnReceiveConnectionPayload(nullptr, pending->second.get(), kept(), stream);
    } catch (const std::bad_alloc&) {
    }
  }
}

void ConnectionManager::ReceiveFor(ConnectionData& record, std::span<const std::uint8_t> message,
                                 qsl::small_devector<std::uint8_t>* owned, std::uint64_t stream) {
  // The data of a connected peer goes to its protocol straight from the
  // shard's buffer, or in the block the shard handed over.
  if (record.state == State::kConnected) {
    // Parses in place, without a copy. Anything but a payload falls through to
    // OnReceiveConnectionPayload, which parses it again from a block of its own.
    auto parsed = ParseConnectionMessage(message);
    if (parsed && parsed->message.type == ConnectionMessage::Type::kPayload) {
      // Arriving data proves that the peer is alive, so its deadline starts over. This comes after
      // the parse, so malformed bytes do not extend it.
      if (record.deadline) record.deadline->reset_timeout();
      const PayloadType type = parsed->message.payload_type;
      if (owned == nullptr) {
        // Only the bytes behind the header go on: a message of 100 bytes with a header of 3 gives
        // the protocol 97. The view is valid only as long as the shard's buffer is.
        record.connection->ReceivePayloadView(message.subspan(parsed->header_size), stream, type);
      } else {
        owned->consume_front(parsed->header_size);
        record.connection->ReceivePayload(std::move(*owned), stream, type);
      }
      return;
    }
  }
  OnReceiveConnectionPayload(&record, nullptr,
                             owned != nullptr ? std::move(*owned)
                                              : qsl::small_devector<std::uint8_t>(message),
                             stream);
}

void ConnectionManager::OnTransportDisconnected(const void* key, const ErrorT<ErrorCode>& error) {
  if (negotiations_.erase(key) != 0) return;
  auto found = connections_.find(key);
  if (found == connections_.end()) return;
  ConnectionData& record = *found->second;
  // Here FailNegotiation alone settles the state, whereas OnTransportFailed closes the record
  // after calling it.
  if (record.state == State::kNegotiating) {
    record.FailNegotiation(error, false);
    return;
  }
  record.LogStatus(Level::kError, "transport disconnected", &error);
  record.connection->OnDisconnect(error);
  record.state = State::kClosed;
}

// --- Tick

void ConnectionManager::UpdateCounts(ConnectionCounts& stored, const ConnectionCounts& fresh) {
  // Moves the gauge by the change since the last call and remembers the new value. With 3 stored,
  // a fresh 5 adds 2, and a fresh 1 after that subtracts 4. The values are unsigned, so each
  // direction has its own branch to keep the difference from wrapping.
  const auto apply = [this](const GaugeMetric<ConnectionManager>& gauge, std::uint64_t& old_value,
                            std::uint64_t new_value) {
    if (new_value > old_value) gauge.Add(metrics_, new_value - old_value);
    if (new_value < old_value) gauge.Subtract(metrics_, old_value - new_value);
    old_value = new_value;
  };
  apply(detail::kActiveConnections, stored.active, fresh.active);
  apply(detail::kTerminatingConnections, stored.terminating, fresh.terminating);
  apply(detail::kNegotiatingConnections, stored.negotiating, fresh.negotiating);
}

// One pass of the shard: new connections, incoming transports, announced servers, then the
// manager's own records. The idle signal has to come last, because shutting_down is gathered over
// both the announced servers and the records.
void ConnectionManager::InternalTick() {
  InternalHandleNewConnections();

  // Incoming transports that never negotiated.
  for (auto it = negotiations_.begin(); it != negotiations_.end();) {
    NegotiationData& negotiation = *it->second;
    if (Expired(negotiation.deadline)) {
      // A negotiation that already logged its failure ends quietly, so one attempt does not leave
      // two lines. The line is built before the erase, as it reads the negotiation.
      if (!negotiation.failure_logged) {
        logger_.LogComputed(Category::kNetStatus, Level::kDebug, [&] {
          return negotiation.FormatLog("timed out during protocol negotiation");
        });
      }
      it = negotiations_.erase(it);
    } else {
      ++it;
    }
  }

  bool shutting_down = false;
  {
    // The announced servers are shared by the managers of one coordinator. If the mutex is taken,
    // this pass skips them and leaves their counts as stored; a later tick looks again.
    std::unique_lock<std::mutex> lock(coordinator_.mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      ConnectionCounts pending_counts;
      auto& pending = coordinator_.pending_server_connections_;
      for (auto it = pending.begin(); it != pending.end();) {
        ConnectionData& record = *it->second;
        // Each test below reads the state anew, because the step before may have changed it. A
        // record can thus time out, close and be erased in a single pass, and one that has just
        // failed is not failed again as cancelled.
        if (record.state == State::kTransportPending && Expired(record.deadline)) {
          record.FailNegotiation({ErrorCode::TIMEOUT, "timed out waiting for client to appear"},
                                 false);
        }
        if (record.state == State::kTransportPending && !record.connection->CheckStatus()) {
          record.FailNegotiation({ErrorCode::LOCAL_SHUTDOWN, "server connection cancelled"},
                                 false);
        }
        if (record.state == State::kFailedAwaitingTransport && Expired(record.deadline)) {
          record.state = State::kClosed;
        }
        if (record.state == State::kClosed) {
          it = pending.erase(it);
          continue;
        }
        CountState(record.state, pending_counts, shutting_down);
        ++it;
      }
      // Still under the coordinator's mutex: these stored counts belong to the coordinator and not
      // to this manager, whose own are updated below.
      UpdateCounts(coordinator_.counts_, pending_counts);
    }
  }

  ConnectionCounts fresh;
  for (auto it = connections_.begin(); it != connections_.end();) {
    ConnectionData& record = *it->second;
    try {
      TickRecord(record);
    } catch (const std::bad_alloc&) {
      record.FailOutOfMemory();
    }
    // Counted after its tick, so the gauges show the state the record is in now. A closed record
    // adds to no count and is erased right after.
    CountState(record.state, fresh, shutting_down);
    if (record.state == State::kClosed) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  UpdateCounts(counts_, fresh);

  if (!shutting_down) {
    {
      // The flag is set under the mutex so that a waiter cannot miss it between testing it and
      // going to sleep. The notification follows once the mutex is free, so the waiter does not
      // wake only to block on it.
      std::lock_guard<std::mutex> lock(shutdown_mutex_);
      shutdown_idle_ = true;
    }
    shutdown_cv_.notify_all();
  }
}

// The steps run in order and each tests the state afresh, so a record that changes state in one
// step is picked up by a later one in the same call. For example, one that TickConnected moves to
// kShuttingDown goes straight on to TickShuttingDown.
void ConnectionManager::TickRecord(ConnectionData& record) {
  if (record.state == State::kTransportPending || record.state == State::kNegotiating) {
    if (Expired(record.deadline)) {
      ErrorT<ErrorCode> timed_out{ErrorCode::TIMEOUT, "timed out during protocol negotiation"};
      // The transport never came up because nothing listens at the port.
      const auto& transport = record.connection->transport();
      // Asked only while the transport is still pending: once negotiation has begun, the transport
      // did come up and the note would mislead. With it the message reads "timed out during
      // protocol negotiation; " followed by the note.
      if (record.state == State::kTransportPending && transport && transport->PeerPortUnreachable()) {
        timed_out.message.append("; ");
        timed_out.message.append(datagram::kPortUnreachableNote);
      }
      record.FailNegotiation(timed_out, true);
    }
    if ((record.state == State::kTransportPending || record.state == State::kNegotiating) &&
        !record.connection->CheckStatus()) {
      record.FailNegotiation({ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled"}, true);
    }
    // The request is repeated while no answer has settled the negotiation. The state is tested
    // again so that an attempt failed just above does not send another one.
    if (record.state == State::kNegotiating && Expired(record.repeat_timer)) {
      InternalSendNegotiationRequest(record);
    }
  }
  if (record.state == State::kConnected) TickConnected(record);
  if (record.state == State::kShuttingDown) TickShuttingDown(record);
  // In these states the deadline limits how long the record waits for its end. Only a shutdown
  // begun on this side is worth a warning when it runs out. InternalTick erases the closed record
  // in the same pass.
  if ((record.state == State::kShuttingDown || record.state == State::kPeerShutdown ||
       record.state == State::kFailedAwaitingTransport) &&
      Expired(record.deadline)) {
    if (record.state == State::kShuttingDown) record.LogStatus(Level::kWarn, "shutdown timed out");
    record.state = State::kClosed;
  }
}

// --- Receiving

void ConnectionManager::OnReceiveConnectionPayload(ConnectionData* record,
                                                   NegotiationData* negotiation,
                                                   qsl::small_devector<std::uint8_t>&& buffer,
                                                   std::uint64_t stream) {
  // Either record or negotiation must be given: without a record, the negotiation is dereferenced
  // unchecked. The buffer belongs to this call, so payloads can be moved on from it without a
  // copy.
  if (record != nullptr && record->state == State::kClosed) return;
  auto parsed = ParseConnectionMessage(buffer);
  if (!parsed) return;  // malformed: dropped, never an error
  const ConnectionMessage& message = parsed->message;
  const ConnectionMessage::Type type = *message.type;

  if (type == ConnectionMessage::Type::kNegotiationFragment) {
    if (record == nullptr) {
      // Once the request is assembled, further fragments are not fed in; they only lead to the
      // request being handled again. A fragment that does not fit is answered with the error,
      // unlike malformed bytes, which are dropped above.
      if (!negotiation->message) {
        auto fed = negotiation->defragmenter.InputFragment(message.fragment);
        if (!fed) {
          InternalSendNegotiationResponse(*negotiation, nullptr, fed.forward_error());
          return;
        }
      }
      // Also reached after a fragment that did not complete the request. Nothing here checks for
      // that, so the handler has to.
      InternalReceiveNegotiationRequest(*negotiation, nullptr);
    } else if (record->is_server) {
      // The fragment itself is not read here; the handler works from the negotiation kept in the
      // record.
      InternalReceiveNegotiationRequest(*record->negotiation, record);
    } else {
      if (!record->negotiation->message) {
        // A response that cannot be assembled is dropped; the connect
        // deadline ends the attempt.
        (void)record->negotiation->defragmenter.InputFragment(message.fragment);
      }
      InternalReceiveNegotiationResponse(*record);
    }
    return;
  }

  if (record == nullptr) {
    // A client whose request was refused before it got a record shuts
    // down gracefully; acknowledging spares it its whole shutdown deadline.
    if (type == ConnectionMessage::Type::kGracefulShutdown && negotiation->transport) {
      negotiation->transport->Send(detail::GracefulShutdownAckMessage(), 0);
    }
    return;
  }
  // Any well-formed message from a connected peer counts as a sign of life, except negotiation
  // fragments, which have returned above.
  if (record->state == State::kConnected && record->deadline) record->deadline->reset_timeout();
  if (type == ConnectionMessage::Type::kPayload) {
    if (record->state == State::kConnected) {
      const PayloadType payload_type = message.payload_type;
      buffer.consume_front(parsed->header_size);
      record->connection->ReceivePayload(std::move(buffer), stream, payload_type);
    } else if (!record->is_server) {
      record->pending_payload_bytes += buffer.size();
      // The byte total already includes this message, header and all, and may reach the limit
      // exactly. The number is tested before storing, so with a limit of N payloads the first N
      // are kept and the next one fails the attempt.
      if (record->pending_payload_bytes > kMaxPendingPayloadBytes ||
          record->pending_payloads.size() >= kMaxPendingPayloads) {
        record->FailNegotiation(
            {ErrorCode::PAYLOAD, qsl::isprintf("the peer sent more than %llu bytes or %llu payloads "
                                               "before its negotiation response",
                                               static_cast<unsigned long long>(kMaxPendingPayloadBytes),
                                               static_cast<unsigned long long>(kMaxPendingPayloads))},
            true);
        return;
      }
      // Kept in order of arrival with its stream, and with the header still in front, so whoever
      // takes it out has to skip the header.
      record->pending_payloads.emplace_back(stream, std::move(buffer));
    }
    return;
  }
  OnReceiveControl(*record, message);
}

// --- Server announcements

Result<ConnectionManager::Connection, ErrorCode>
ConnectionManager::ShardCoordinator::AnnounceServerConnection(
    const qsl::string& session_token, const WorkerConfiguration& worker_configuration,
    const BridgeConfiguration& bridge_configuration, Callbacks& callbacks,
    std::shared_ptr<logging::Logger> logger, std::shared_ptr<InternalMetrics> connection_metrics,
    std::uint64_t timeout_ms) {
  if (session_token.empty()) {
    return ErrorT<ErrorCode>{ErrorCode::INVALID_ARGUMENT, "missing session token"};
  }
  // The record and its core are built before the mutex is taken, so that other users of the
  // coordinator wait only for the insertion into the map.
  auto record = qsl::make_unique<ConnectionData>(metrics_);
  record->session_token = session_token;
  record->worker_configuration = worker_configuration;
  record->bridge_configuration = bridge_configuration;
  record->negotiation = qsl::make_unique<NegotiationData>();
  record->is_server = true;
  record->deadline.emplace(timeout_ms);
  record->connection = qsl::make_shared<ConnectionImpl>(std::move(logger),
                                                        std::move(connection_metrics), metrics_,
                                                        true, callbacks, global_protocol_state_);
  // The handle shares the core with the record. It is declared before the lock, so when the token
  // is refused it is destroyed after the mutex has been released, and the shutdown request its
  // destructor makes runs without the mutex.
  Connection handle(record->connection);
  std::lock_guard<std::mutex> lock(mutex_);
  // Inserts an empty slot first, so a duplicate token leaves the earlier announcement untouched.
  // The slot must be filled before the mutex is released, because InternalTick dereferences each
  // entry without a null check.
  auto [it, inserted] = pending_server_connections_.try_emplace(session_token, nullptr);
  if (!inserted) {
    return ErrorT<ErrorCode>{ErrorCode::INVALID_ARGUMENT, "session token already announced"};
  }
  it->second = std::move(record);
  return handle;
}

}  // namespace quendalith::shunt::connection
