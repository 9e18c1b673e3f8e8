#include "shunt/runtime/connection_impl.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "foundations/basic_timeout.h"
#include "foundations/coarse_steady_clock.h"
#include "foundations/metric_declaration.h"
#include "foundations/monotonic_micros.h"
#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/settings_codec.h"
#include "foundations/spin_wait.h"

namespace quendalith::shunt::connection {
namespace {

using logging::Category;
using logging::Categories;
using logging::Level;

const RateAndGaugeMetric<ConnectionImpl> kEgressPayloads{"protocol_egress_payloads"};
const RateAndGaugeMetric<ConnectionImpl> kEgressBytes{"protocol_egress_bytes"};
const RateAndGaugeMetric<ConnectionImpl> kIngressPayloads{"protocol_ingress_payloads"};
const RateAndGaugeMetric<ConnectionImpl> kIngressBytes{"protocol_ingress_bytes"};
const RateAndGaugeMetric<ConnectionImpl> kEgressMessages{"protocol_egress_messages"};
const RateAndGaugeMetric<ConnectionImpl> kIngressMessages{"protocol_ingress_messages"};
const RateAndGaugeMetric<ConnectionManager> kConnectionEgressMessages{"connection_egress_messages"};
const RateAndGaugeMetric<ConnectionManager> kConnectionIngressMessages{
    "connection_ingress_messages"};
const RateAndGaugeMetric<ConnectionManager> kConnectionDisconnects{"connection_disconnects"};

template <typename Envelope>
qsl::string Describe(std::span<const std::uint8_t> bytes) {
  pbio::lib::PbioRoot<Envelope> root;
  Result<> parsed = root->MergeFrom(bytes);
  if (!parsed) return parsed.message();
  qsl::string text = root->DebugString();
  // Rendering parses the nested records: one that did not parse shows
  // only the fields before its fault, and the log says so.
  if (auto fault = root->GetError()) text += " [malformed: " + qsl::string(*fault) + "]";
  return text;
}

// Takes `mutex` on the streaming paths: the receiving thread holds it
// while it unpacks a payload, the taking thread while it takes a run (some
// microseconds each). One that slept on the other would cost it a wake-up
// call on release and itself the scheduler's latency, so it first waits
// awake, for a bounded time.
std::unique_lock<std::mutex> LockAwake(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  constexpr std::chrono::microseconds kAwakeWait{50};
  const auto end = std::chrono::steady_clock::now() + kAwakeWait;
  do {
    for (int round = 0; round < 64; ++round) {
      CpuPause();
    }
    if (lock.try_lock()) return lock;
  } while (std::chrono::steady_clock::now() < end);
  lock.lock();
  return lock;
}

}  // namespace

// --- ProtocolInterface: reached only from protocol calls made under the
// connection's mutex, so nothing here locks.

bool ProtocolInterface::is_server() const { return connection_->is_server_; }

const logging::Logger& ProtocolInterface::logger() const { return *connection_->logger_; }

InternalMetrics& ProtocolInterface::metrics() const { return *connection_->connection_metrics_; }

std::uint64_t ProtocolInterface::payload_mtu() const {
  const auto& transport = connection_->transport_;
  const std::uint64_t mtu = transport ? transport->payload_mtu() : 0;
  return mtu == 0 ? 0 : mtu - 1;
}

void ProtocolInterface::ScheduleUpdate(std::uint64_t delay_ms) {
  ScheduleUpdateMicros(std::min<std::uint64_t>(delay_ms, kMaxTimeoutMs) * 1000);
}

void ProtocolInterface::ScheduleUpdateMicros(std::uint64_t delay_us) {
  const std::int64_t deadline =
      MonotonicMicros() +
      static_cast<std::int64_t>(std::min<std::uint64_t>(delay_us, kMaxTimeoutMs * 1000));
  auto& next = connection_->next_update_;
  if (next.load(std::memory_order_relaxed) <= deadline) return;
  next.store(deadline, std::memory_order_release);
  // An earlier deadline than the one the shard may be waiting for.
  connection_->WakeShard();
}

void ProtocolInterface::Disconnect(const ErrorT<ErrorCode>& error) {
  ConnectionImpl& c = *connection_;
  if (c.shutdown_requested_.load(std::memory_order_seq_cst)) return;
  c.status_ = error;
  c.shutdown_requested_.store(true, std::memory_order_seq_cst);
  c.WakeShard();
  c.logger_->LogComputed(Category::kNetStatus, Level::kError, [&] {
    qsl::string text("protocol disconnected: ");
    text += error.message;
    return text;
  });
}

void ProtocolInterface::SendPayload(qsl::small_devector<std::uint8_t> payload, PayloadType type,
                                    std::uint64_t stream) {
  ConnectionImpl& c = *connection_;
  if (c.ended_ || !c.transport_) return;
  (void)Prepend(payload, ConnectionMessage::Payload(type));  // a valid header cannot fail
  c.sent_recently_.store(true);
  if (c.uncounted_egress_ != 0) {
    kConnectionEgressMessages.Add(c.manager_metrics_, c.uncounted_egress_);
    kEgressMessages.Add(*c.connection_metrics_, c.uncounted_egress_);
    c.uncounted_egress_ = 0;
  }
  if (c.send_scope_depth_ != 0) {
    // Counted when the scope closes, before the mutex is let go.
    ++c.uncounted_payloads_;
    c.uncounted_bytes_ += payload.size();
  } else {
    kEgressPayloads.Add(*c.connection_metrics_);
    kEgressBytes.Add(*c.connection_metrics_, payload.size());
  }
  c.transport_->Send(std::move(payload), stream);
}

ReceivedBlocks& ProtocolInterface::received_blocks() const { return connection_->received_blocks_; }

void ProtocolInterface::HandOnPayloads() {
  if (connection_->transport_) connection_->transport_->HandOnBatch();
}

// --- ConnectionImpl

ConnectionImpl::SendScope::SendScope(ConnectionImpl& connection)
    : connection_(connection), batch_(connection.transport_.get()) {
  ++connection_.send_scope_depth_;
}

ConnectionImpl::SendScope::~SendScope() {
  if (--connection_.send_scope_depth_ != 0 || connection_.uncounted_payloads_ == 0) return;
  kEgressPayloads.Add(*connection_.connection_metrics_, connection_.uncounted_payloads_);
  kEgressBytes.Add(*connection_.connection_metrics_, connection_.uncounted_bytes_);
  connection_.uncounted_payloads_ = 0;
  connection_.uncounted_bytes_ = 0;
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<logging::Logger> logger,
                               std::shared_ptr<InternalMetrics> connection_metrics,
                               InternalMetrics& manager_metrics, bool is_server,
                               ConnectionManagerCallbacks& callbacks,
                               GlobalProtocolState& global_state,
                               const BinaryLoggerParameters& protocol_log)
    : logger_(std::move(logger)),
      protocol_log_(protocol_log, logger_.get()),
      connection_metrics_(std::move(connection_metrics)),
      manager_metrics_(manager_metrics),
      is_server_(is_server),
      callbacks_(callbacks),
      global_state_(global_state),
      interface_(this) {
  connection_metrics_->EnableFor<ConnectionImpl>();
}

ConnectionImpl::~ConnectionImpl() = default;

void ConnectionImpl::InstallTransport(qsl::unique_ptr<Transport> transport) {
  std::unique_lock<std::mutex> lock(mutex_);
  transport_.swap(transport);
  lock.unlock();
}

ConnectionStatus ConnectionImpl::InstantiateProtocol(ConnectionProtocolFactory& factory,
                                                     const ProtocolSettings& settings,
                                                     const InternalSettings& internal_settings) {
  logger_->LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    qsl::string text("instantiating protocol with negotiated settings:\n");
    text += ProtocolSettingsToString(settings);
    return text;
  });
  std::lock_guard<std::mutex> lock(mutex_);
  ProtocolResult created =
      is_server_ ? factory.InstantiateServerProtocol(interface_, settings, internal_settings)
                 : factory.InstantiateClientProtocol(interface_, settings, internal_settings);
  if (!created) return created.error();
  protocol_ = std::move(*created);
  return {};
}

bool ConnectionImpl::EnvelopeLogging(bool sent) const {
  return logger_->IsEnabled(Categories(sent ? Category::kSent : Category::kReceived) | Category::kNet,
                            Level::kInfo);
}

void ConnectionImpl::LogEnvelope(std::span<const std::uint8_t> bytes, bool sent,
                                 logging::DeferredLog& log) const {
  const Categories categories =
      Categories(sent ? Category::kSent : Category::kReceived) | Category::kNet;
  // A client sends FromWorker and receives ToWorker; a server the opposite.
  const bool from_worker = sent != is_server_;
  log.Add(categories, Level::kInfo,
          from_worker ? Describe<pbio_temporary::quendalith::protocol::FromWorker>(bytes)
                      : Describe<pbio_temporary::quendalith::protocol::ToWorker>(bytes));
}

void ConnectionImpl::SendRawMessage(std::span<const std::uint8_t> bytes, std::uint64_t stream,
                                    bool blocking) {
  const RawSend message{bytes, stream};
  SendRawMessages({&message, 1}, blocking);
}

void ConnectionImpl::SendRawMessages(std::span<const RawSend> messages, bool blocking) {
  // Whether anything logs the messages is asked once per run, before the
  // lock: the filters are the user's. The lines wait in `envelopes` until
  // the mutex is let go.
  const bool log_envelopes = EnvelopeLogging(true);
  logging::DeferredLog envelopes(*logger_);
  std::unique_lock<std::mutex> lock(mutex_);
  // The direction of travel: a client sends toward the server.
  const auto direction =
      is_server_ ? replay::RawMessageType::kServerToClient : replay::RawMessageType::kClientToServer;
  const bool log_protocol = protocol_log_.enabled();
  std::size_t next = 0;
  while (next < messages.size()) {
    // Offers messages from `next` until one finds no room; true when all
    // were taken. The transport batch is closed before the mutex is let go.
    bool all_taken = true;
    // Set when the protocol handed on a flush the transport holds: it
    // leaves before the next messages are packed.
    bool handed_on = false;
    {
      SendScope batch(*this);
      if (transport_) transport_->DeferBatchSends();
      while (next < messages.size()) {
        // A protocol failure during the batch drops the rest, as it would
        // drop each later single send.
        if (StoppedOrEnded() || !protocol_) {
          next = messages.size();
          break;
        }
        const RawSend& raw = messages[next];
        if (log_envelopes) LogEnvelope(raw.bytes, true, envelopes);
        if (log_protocol) protocol_log_.LogSent(raw.bytes, raw.stream, direction);
        // Counted with the payload that carries it (see SendPayload).
        ++uncounted_egress_;
        ConnectionProtocol::SendMessageT message{raw.stream, 1, raw.bytes};
        if (!protocol_->SendMessage(message)) {
          all_taken = false;
          break;
        }
        ++next;
        if (transport_ && transport_->HeldOutputReady()) {
          handed_on = true;
          break;
        }
      }
    }
    bool let_go = SendHeldOutput(lock, envelopes);
    if (handed_on) continue;
    if (all_taken) break;
    const RawSend& raw = messages[next];
    if (!blocking) {
      if (ended_) break;
      lock.unlock();
      envelopes.Flush();
      qsl::string text("non-blocking attempt to send message to ");
      text += is_server_ ? "client" : "server";
      text += " with no available space in receive window, terminating";
      RequestShutdown(MakeError(ErrorCode::TRANSPORT, text));
      return;
    }
    // Waits for room for this message. A shutdown request alone does not
    // end the wait; only the end does, which drops the rest. Room that came
    // while the held output left without the mutex notified no one yet.
    if (log_envelopes) {
      // The lines so far are written before a wait of unknown length.
      lock.unlock();
      envelopes.Flush();
      lock.lock();
      let_go = true;  // room may have come meanwhile
    }
    bool taken = false;
    bool look = let_go;
    while (!ended_ && !taken) {
      if (!std::exchange(look, false)) cv_.wait(lock);
      if (ended_) break;
      SendScope batch(*this);
      ConnectionProtocol::SendMessageT message{raw.stream, 1, raw.bytes};
      taken = protocol_->SendMessage(message);
    }
    if (!taken) break;
    ++next;
  }
}

bool ConnectionImpl::SendHeldOutput(std::unique_lock<std::mutex>& lock,
                                    logging::DeferredLog& envelopes) {
  Transport* transport = transport_.get();
  if (transport == nullptr || !transport->TakeHeldOutput()) return false;
  // The transport outlives this call (it lives as long as the connection);
  // its send turn keeps later output behind this.
  lock.unlock();
  envelopes.Flush();
  transport->SendTakenOutput();
  lock.lock();
  return true;
}

std::optional<qsl::small_devector<std::uint8_t>> ConnectionImpl::ReceiveRaw() {
  const bool log_envelopes = EnvelopeLogging(false);  // asked without the lock
  logging::DeferredLog envelopes(*logger_);  // written once the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  if (StoppedOrEnded() || !protocol_) return std::nullopt;
  std::optional<qsl::small_devector<std::uint8_t>> message;
  {
    SendScope batch(*this);  // credit returned to the peer
    message = protocol_->Receive();
  }
  if (!message) return std::nullopt;
  kConnectionIngressMessages.Add(manager_metrics_);
  kIngressMessages.Add(*connection_metrics_);
  LogReceived(message->span(), log_envelopes, envelopes);
  return message;
}

template <typename Take, typename Out>
std::size_t ConnectionImpl::TakeRun(Take&& take, Out& out, std::size_t max, bool log_envelopes,
                                    logging::DeferredLog& envelopes) {
  std::size_t taken = 0;
  const bool logged = log_envelopes || protocol_log_.enabled();
  {
    // Credit owed for the whole run leaves in one transport batch.
    SendScope batch(*this);
    while (taken < max) {
      const std::size_t first = out.size();
      const std::size_t got = take(out, max - taken);
      if (got == 0) break;
      if (logged) {
        for (std::size_t i = first; i < out.size(); ++i) {
          LogReceived(std::span<const std::uint8_t>(out[i].data(), out[i].size()), log_envelopes,
                      envelopes);
        }
      }
      taken += got;
      // A credit write may have failed the protocol; what it queued stays.
      if (StoppedOrEnded()) break;
    }
  }
  if (taken != 0) {
    kConnectionIngressMessages.Add(manager_metrics_, taken);
    kIngressMessages.Add(*connection_metrics_, taken);
  }
  return taken;
}

std::size_t ConnectionImpl::ReceiveRawMessages(qsl::vector<qsl::small_devector<std::uint8_t>>& out,
                                               std::size_t max) {
  // Whether anything logs the messages is asked once per run, before the
  // lock: the filters are the user's. The lines are written after it.
  const bool log_envelopes = EnvelopeLogging(false);
  logging::DeferredLog envelopes(*logger_);
  const std::unique_lock<std::mutex> lock = LockAwake(mutex_);
  if (StoppedOrEnded() || !protocol_) return 0;
  return TakeRun(
      [this](auto& into, std::size_t) -> std::size_t {
        auto message = protocol_->Receive();
        if (!message) return 0;
        into.push_back(std::move(*message));
        return 1;
      },
      out, max, log_envelopes, envelopes);
}

bool ConnectionImpl::ReceiveRawViews(qsl::vector<std::span<const std::uint8_t>>& out,
                                     std::size_t max) {
  const bool log_envelopes = EnvelopeLogging(false);  // as in ReceiveRawMessages
  logging::DeferredLog envelopes(*logger_);
  const std::unique_lock<std::mutex> lock = LockAwake(mutex_);
  if (!protocol_) return true;
  if (!protocol_->SupportsViews()) return false;
  if (StoppedOrEnded()) return true;
  TakeRun([this](auto& into, std::size_t room) { return protocol_->ReceiveViews(into, room); },
          out, max, log_envelopes, envelopes);
  return true;
}

void ConnectionImpl::ReleaseViews() {
  // Also after the end: the blocks the views lie in are freed here.
  const std::unique_lock<std::mutex> lock = LockAwake(mutex_);
  if (protocol_) protocol_->ReleaseViews();
}

void ConnectionImpl::LogReceived(std::span<const std::uint8_t> bytes, bool log_envelope,
                                 logging::DeferredLog& envelopes) {
  if (log_envelope) LogEnvelope(bytes, false, envelopes);
  protocol_log_.LogReceived(bytes, is_server_ ? replay::RawMessageType::kClientToServer
                                              : replay::RawMessageType::kServerToClient);
}

void ConnectionImpl::ReceivePayload(qsl::small_devector<std::uint8_t> payload,
                                    std::uint64_t stream, PayloadType type) {
  InputToProtocol(payload.size(), [&] { protocol_->InputPayload(std::move(payload), stream, type); });
}

void ConnectionImpl::ReceivePayloadView(std::span<const std::uint8_t> payload, std::uint64_t stream,
                                        PayloadType type) {
  // An uncompressed payload is copied whole into a block of its own either
  // way: here that happens before the lock, which the dispatch thread needs
  // meanwhile to take and release its runs. A compressed one is read in
  // place by its decompression. A large one goes into a block an earlier
  // payload left, whose pages are already there.
  constexpr PayloadType kCompressed = 1;
  if ((type & kCompressed) == 0) {
    qsl::small_devector<std::uint8_t> owned = received_blocks_.Take(payload.size());
    try {
      if (owned.capacity() >= payload.size()) {
        owned.append(payload);
      } else {
        owned = qsl::small_devector<std::uint8_t>(payload.data(), payload.size());
      }
    } catch (const std::bad_alloc&) {
      owned = {};
    }
    if (owned.size() == payload.size()) {
      ReceivePayload(std::move(owned), stream, type);
      return;
    }
  }
  InputToProtocol(payload.size(), [&] { protocol_->InputPayloadView(payload, stream, type); });
}

template <typename Input>
void ConnectionImpl::InputToProtocol(std::size_t size, Input&& input) {
  std::unique_lock<std::mutex> lock = LockAwake(mutex_);
  if (StoppedOrEnded() || !protocol_) return;
  kIngressPayloads.Add(*connection_metrics_);
  kIngressBytes.Add(*connection_metrics_, size);
  const std::uint64_t before = protocol_->ReceiveQueueSize();
  {
    SendScope batch(*this);
    input();
  }
  const std::uint64_t after = protocol_->ReceiveQueueSize();
  lock.unlock();
  cv_.notify_all();
  if (before < after) callbacks_.OnDataReady();
}

void ConnectionImpl::Tick() {
  // Most passes find nothing due, without the lock.
  if (MonotonicMicros() < next_update_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const std::int64_t next = next_update_.load(std::memory_order_relaxed);
  if (StoppedOrEnded() || !protocol_ || next == kNoUpdate || MonotonicMicros() < next) return;
  // Cleared first so that Update can schedule the next one.
  next_update_.store(kNoUpdate, std::memory_order_relaxed);
  const std::uint64_t before = protocol_->ReceiveQueueSize();
  {
    SendScope batch(*this);
    protocol_->Update();
  }
  const std::uint64_t after = protocol_->ReceiveQueueSize();
  lock.unlock();
  cv_.notify_all();
  if (before < after) callbacks_.OnDataReady();
}

void ConnectionImpl::Flush() {
  protocol_log_.LogFlush();
  std::lock_guard<std::mutex> lock(mutex_);
  SendScope batch(*this);
  if (protocol_) protocol_->Flush();
}

ConnectionStatus ConnectionImpl::CheckStatus() const {
  if (!shutdown_requested_.load(std::memory_order_seq_cst)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void ConnectionImpl::RequestShutdown(const ErrorT<ErrorCode>& error) {
  if (shutdown_requested_.load(std::memory_order_seq_cst)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_requested_.load(std::memory_order_seq_cst)) return;
    // Destructors request shutdowns too: out of memory, the text is what
    // is lost, never the request.
    try {
      status_ = error;
    } catch (const std::bad_alloc&) {
      status_ = ErrorT<ErrorCode>{error.code, {}};
    }
    shutdown_requested_.store(true, std::memory_order_seq_cst);
  }
  WakeShard();
  const Level level = error.code == ErrorCode::LOCAL_SHUTDOWN    ? Level::kInfo
                      : error.code == ErrorCode::REMOTE_SHUTDOWN ? Level::kWarn
                                                                 : Level::kError;
  try {
    logger_->LogComputed(Category::kNetStatus, level, [&] {
      qsl::string text("shutdown requested: ");
      text += error.message;
      return text;
    });
  } catch (const std::bad_alloc&) {
  }
}

bool ConnectionImpl::HasSentRecently() { return sent_recently_.exchange(false); }

void ConnectionImpl::OnConnectionSuccess(const WorkerConfiguration& configuration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
  }
  callbacks_.OnConnectionSuccess(configuration, shard_id_.value_or(0));
}

void ConnectionImpl::OnConnectionFailure(const ErrorT<ErrorCode>& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
  }
  callbacks_.OnConnectionFailure(error);
  MarkEnded();
}

void ConnectionImpl::OnDisconnect(const ErrorT<ErrorCode>& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
  }
  kConnectionDisconnects.Add(manager_metrics_);
  callbacks_.OnDisconnect(error);
  MarkEnded();
}

void ConnectionImpl::MarkEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
  received_blocks_.Close();
}

std::optional<std::int64_t> ConnectionImpl::next_update() const {
  const auto next = next_update_us();
  if (!next) return std::nullopt;
  // On the coarse clock, rounded up: a due update reads as now or earlier.
  const std::int64_t remaining = std::max<std::int64_t>(0, *next - MonotonicMicros());
  return GetCurrentTimeMs() + (remaining + 999) / 1000;
}

std::optional<std::int64_t> ConnectionImpl::next_update_us() const {
  const std::int64_t next = next_update_.load(std::memory_order_acquire);
  if (next == kNoUpdate) return std::nullopt;
  return next;
}

}  // namespace quendalith::shunt::connection
