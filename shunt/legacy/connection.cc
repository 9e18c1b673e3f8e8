/*
 * Carries worker messages between a client and a server over a replaceable transport, handling the
 * protocol's own messages on the way. A client calls Connect, then
 * WaitForWorkerInitialConfiguration; a server calls Listen, Accept and WaitForWorkerReady; after
 * that both use Send and Recv. Each message is first scanned at wire level and, where possible,
 * passed through untouched; updates of delta-encoded components are rewritten through an
 * instance's send and receive caches. During a migration the client sends on the new instance
 * while still reading the old one. Lock order is the connection's mutex, then the instance's.
 */
#include "shunt/legacy/connection.h"

#include <chrono>
#include <new>
#include <optional>

#include "foundations/isprintf.h"
#include "foundations/metric_declaration.h"
#include "foundations/thread_affinity.h"
#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"
#include "schema_object/pbio_wire.h"
#include "protocol/component_diff_format.h"
#include "shunt/negotiation/negotiation_client.h"

namespace quendalith::shunt::legacy {
namespace {

using logging::Category;
using logging::Level;
using pbio::lib::PbioRoot;
using pbio_temporary::quendalith::protocol::FromWorker;
using pbio_temporary::quendalith::protocol::ToWorker;

const RateAndGaugeMetric<Connection> kEgressBytes{"connection_egress_bytes"};
const RateAndGaugeMetric<Connection> kIngressBytes{"connection_ingress_bytes"};

constexpr logging::Categories kSentLines = Category::kSent | Category::kNet;
constexpr logging::Categories kReceivedLines = Category::kReceived | Category::kNet;

ErrorT<ErrorCode> Payload(std::string_view text) { return MakeError(ErrorCode::PAYLOAD, text); }
ErrorT<ErrorCode> PayloadWithInner(std::string_view text, std::string_view inner) {
  qsl::string message(text);
  message += ": ";
  message += inner;
  return MakeError(ErrorCode::PAYLOAD, message);
}

// The session token of a worker-ready envelope is a credential: logs show
// that there is one, never what it is, as the login and negotiation logs
// do. True when there was one to replace.
bool RedactSessionToken(const FromWorker& envelope) {
  // The accessors return handles into the envelope, so setting the token below changes the
  // envelope itself even though it is passed as const.
  auto ready = envelope.worker_ready();
  if (!ready) return false;
  auto session = ready->session();
  if (!session || !session->has_token()) return false;
  const std::string_view marker = connection::kRedactedSessionToken;
  session->set_token(pbio::lib::ByteSpan(reinterpret_cast<const std::uint8_t*>(marker.data()),
                                         marker.size()));
  return true;
}

// The envelope's compact JSON; what parsed is rendered even when the rest
// does not. The received envelope's channel id is ours, not the runtime's.
template <typename Envelope>
qsl::string Render(std::span<const std::uint8_t> bytes, bool clear_channel_id) {
  PbioRoot<Envelope> root;
  (void)root->MergeFrom(bytes);
  // Only FromWorker needs redacting, since its worker-ready record is where the token travels; for
  // that type `clear_channel_id` has no effect.
  if constexpr (std::is_same_v<Envelope, ToWorker>) {
    if (clear_channel_id) root->clear_channel_id();
  } else {
    (void)RedactSessionToken(*root);
  }
  return root->DebugString();
}

// What the protocol log records of a worker-ready envelope: the same
// envelope with the session token's bytes replaced by the marker, so a
// reader still parses it. Null when it does not parse or the copy cannot
// be made: then nothing is recorded rather than the token.
std::optional<qsl::vector<std::uint8_t>> RecordedWorkerReady(std::span<const std::uint8_t> bytes) {
  PbioRoot<FromWorker> root;
  if (!root->MergeFrom(bytes).ok()) return std::nullopt;
  // With no token to hide, the bytes are recorded exactly as they were, without going through the
  // serializer.
  if (!RedactSessionToken(*root)) return qsl::vector<std::uint8_t>(bytes.begin(), bytes.end());
  auto serialized = root->Serialize();
  if (!serialized.ok()) return std::nullopt;
  return std::move(serialized.value());
}

// Whether an update's component travels as diffs, and the whole check of
// an incoming update in the receiving direction (steps shared by both roles).
Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> DecodeIncomingUpdate(
    protocol::DiffedUpdateReceiveCache& cache,
    const pbio_temporary::quendalith::protocol::OpaqueComponentUpdate& update,
    const pbio::lib::PbioProtoBase& envelope) {
  using Replacement = std::optional<qsl::vector<std::uint8_t>>;
  // An empty result means the received payload can be handed on as it is; a value is the decoded
  // envelope that takes its place.
  const std::uint32_t component_id = update.component_id();
  if (cache.RequiresProcessing(component_id)) {
    // ProcessUpdate decodes into `update` itself, which is part of `envelope`. That is why the
    // whole envelope is serialized afterwards rather than the update alone.
    if (auto decoded = cache.ProcessUpdate(update); !decoded.ok()) {
      return PayloadWithInner("error delta-decoding incoming update", decoded.message());
    }
    auto bytes = envelope.Serialize();
    if (!bytes.ok()) {
      return PayloadWithInner("failed to serialize delta-decoded message", bytes.message());
    }
    return Replacement(std::move(bytes.value()));
  }
  // Diffs for a component that is not delta-encoded cannot be applied and must not reach the
  // caller as if they were plain data, so the message is refused.
  if (update.field_diffs_size() != 0) {
    return Payload(qsl::isprintf(
        "received delta-encoded update for component ID %u that should not be encoded",
        component_id));
  }
  return Replacement();
}

// The top-level fields of an envelope, read from the wire without building
// objects: most messages need nothing rewritten or consumed, and only those
// that do are parsed.
struct WireFields {
  bool well_formed = true;
  std::uint64_t present = 0;  // bit n: field n (< 64) occurs
  std::uint32_t component_id = 0;  // of the update field, if any (last wins)
  bool update_has_diffs = false;   // the update holds field_diffs (4)
  // Valid for numbers below 64 only, as a wider shift is undefined. The callers ask for 2, 3, 4,
  // 8, 11 and 12.
  bool has(std::uint32_t number) const { return ((present >> number) & 1) != 0; }
};

// Steps over one value whose key has already been read. `at` moves only on success. `bytes`, if
// given, receives the contents of a length-delimited value and is left alone for the other wire
// types.
bool SkipField(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t wire_type,
               std::span<const std::uint8_t>* bytes) {
  switch (wire_type) {
    case 0: {
      const auto read = ::pbio::ReadVarintAt(at, end);
      if (read.next == nullptr) return false;
      at = read.next;
      return true;
    }
    case 1:
    case 5: {
      const std::ptrdiff_t width = wire_type == 1 ? 8 : 4;
      if (end - at < width) return false;
      at += width;
      return true;
    }
    case 2: {
      const auto length = ::pbio::ReadVarintAt(at, end);
      // The length is compared with what remains instead of being added to the pointer first, so a
      // huge value cannot run past the end: with 5 bytes left, a length of 6 fails here.
      if (length.next == nullptr || length.value > static_cast<std::uint64_t>(end - length.next)) {
        return false;
      }
      if (bytes != nullptr) *bytes = std::span<const std::uint8_t>(length.next, length.value);
      at = length.next + length.value;
      return true;
    }
    // Group markers (wire types 3 and 4) and the undefined types end the scan. The callers then
    // leave the message to the full parser.
    default: return false;
  }
}

// `update_field`: the envelope's OpaqueComponentUpdate field, whose
// component_id (field 2) is read too.
WireFields ScanFields(std::span<const std::uint8_t> message, std::uint32_t update_field) {
  WireFields fields;
  const std::uint8_t* at = message.data();
  const std::uint8_t* const end = at + message.size();
  while (at < end) {
    const auto key = ::pbio::ReadVarintAt(at, end);
    if (key.next == nullptr) return WireFields{false};
    at = key.next;
    // A key holds the field number above three bits of wire type: 0x22 is field 4 (0x22 >> 3) with
    // type 2 (0x22 & 7), a length-delimited value.
    const std::uint64_t number = key.value >> 3;
    std::span<const std::uint8_t> nested;
    if (!SkipField(at, end, key.value & 7, &nested)) return WireFields{false};
    // Higher fields are skipped like others but leave no trace, because the mask has no bit for
    // them.
    if (number < 64) fields.present |= std::uint64_t{1} << number;
    // Only a length-delimited value can hold the nested update. The field still counts as present
    // when it comes with another wire type.
    if (number != update_field || (key.value & 7) != 2) continue;
    const std::uint8_t* inner = nested.data();
    const std::uint8_t* const inner_end = inner + nested.size();
    while (inner < inner_end) {
      const auto inner_key = ::pbio::ReadVarintAt(inner, inner_end);
      if (inner_key.next == nullptr) return WireFields{false};
      inner = inner_key.next;
      // This is field 2 as a varint, key byte 16. A field 2 of another wire type is stepped over
      // below and does not set the id.
      if (inner_key.value == ((2u << 3) | 0u)) {
        const auto id = ::pbio::ReadVarintAt(inner, inner_end);
        if (id.next == nullptr) return WireFields{false};
        fields.component_id = static_cast<std::uint32_t>(id.value);
        inner = id.next;
      } else if (!SkipField(inner, inner_end, inner_key.value & 7, nullptr)) {
        return WireFields{false};
      } else if ((inner_key.value >> 3) == 4) {
        // Stays set across repeated update fields: one with diffs is enough to keep the message
        // off the fast path.
        fields.update_has_diffs = true;
      }
    }
  }
  return fields;
}

}  // namespace

// Used at both ends: the client reads the configuration it receives, and the server reads the same
// message on its way out, so the two derive their delta settings from identical bytes.
Result<ProtocolSettings_DeltaEncoding, ErrorCode> ParseInitialConfiguration(
    std::span<const std::uint8_t> bytes) {
  PbioRoot<ToWorker> root;
  if (!root->MergeFrom(bytes).ok()) return Payload("couldn't parse ToWorker message");
  auto configuration = root->configuration_update();
  if (!configuration) return Payload("missing configuration update");
  ProtocolSettings_DeltaEncoding settings;
  auto default_format = configuration->component_diff_default();
  // An unset default arrives as 0 and is taken as format 1. The per-component entries below are
  // converted as they stand.
  if (static_cast<int>(default_format) == 0) {
    default_format =
        static_cast<pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format>(1);
  }
  settings.default_setting = ComponentDiffFormatFromProto(default_format);
  for (const auto& [component_id, format] : configuration->component_diff_settings_as_map()) {
    settings.component_settings.emplace(component_id, ComponentDiffFormatFromProto(format));
  }
  // The configuration's records are parsed by the reads above.
  if (auto fault = root->GetError()) {
    return PayloadWithInner("couldn't parse ToWorker message", *fault);
  }
  return settings;
}

// Both directions get the same settings. If the receive cache fails, the send cache has already
// been enabled, so callers must treat an error as fatal to the instance.
Status Connection::Instance::SetupAndEnableCaches(const ProtocolSettings_DeltaEncoding& settings) {
  if (auto sent = caches.send.SetupAndEnable(settings); !sent.ok()) {
    return PayloadWithInner("error applying component diff settings", sent.message());
  }
  if (auto received = caches.receive.SetupAndEnable(settings); !received.ok()) {
    return PayloadWithInner("error applying component diff settings", received.message());
  }
  return {};
}

Connection::Connection(const ConnectionParameters& parameters,
                       const ThreadAffinityParameters& affinity, const logging::Logger& logger,
                       InternalMetrics& metrics, const BinaryLoggerParameters& binary_logger,
                       TransportFactory factory)
    : parameters_(parameters),
      thread_affinity_(affinity),
      logger_(logger),
      binary_logger_(binary_logger, &logger),
      metrics_(metrics),
      transport_factory_(std::move(factory)) {
  metrics_.EnableFor<Connection>();
  // A transport the factory had no memory for fails the connect.
  qsl::unique_ptr<transport::Transport> transport = transport_factory_();
  if (transport == nullptr) throw std::bad_alloc();
  instance_ = std::make_shared<Instance>(metrics_, std::move(transport));
  (void)migration_complete_.get_and_set();
}

Connection::~Connection() {
  // Transports are shut down and the completion flag is set before the join, so that a migration
  // thread blocked on either can finish; joining first could wait forever.
  Shutdown();
  (void)migration_complete_.get_and_set();
  if (migration_thread_ && migration_thread_->joinable()) migration_thread_->join();
}

// Returns a shared reference taken under the mutex, so the instance stays alive for the caller
// even if the connection moves on to another one.
std::shared_ptr<Connection::Instance> Connection::current_instance() const {
  std::lock_guard lock(mutex_);
  return instance_;
}

ErrorT<ErrorCode> Connection::LogError(ErrorT<ErrorCode> error) const {
  return transport::LogTransportError(logger_, std::move(error));
}

// Call only once MigrationFailed() is true, since it reads the error out of the stored result.
ErrorT<ErrorCode> Connection::MigrationError() const {
  std::lock_guard lock(mutex_);
  return migration_result_.error();
}

void Connection::LogSentMessage(std::span<const std::uint8_t> bytes, Level level) const {
  logger_.LogComputed(kSentLines, level, [&] {
    // The role decides the envelope type: a client sends FromWorker and receives ToWorker, and a
    // server the reverse.
    return IsClient() ? Render<FromWorker>(bytes, false) : Render<ToWorker>(bytes, false);
  });
}

void Connection::LogReceivedMessage(std::span<const std::uint8_t> bytes, Level level) const {
  logger_.LogComputed(kReceivedLines, level, [&] {
    return IsClient() ? Render<ToWorker>(bytes, true) : Render<FromWorker>(bytes, false);
  });
}

Status Connection::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  if (!IsClient()) {
    return LogError(
        MakeError(ErrorCode::INVALID_ARGUMENT, "only the client-side should call Connect()"));
  }
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::string("legacy client connecting to ") + address.string();
  });
  if (auto connected = instance_->transport->Connect(address, timeout_ms); !connected.ok()) {
    return connected;
  }
  logger_.Log(Category::kNetStatus, Level::kInfo, "client established connection");
  return {};
}

Result<Message, ErrorCode> Connection::WaitForWorkerInitialConfiguration(
    const std::uint8_t* token, std::uint64_t token_length, std::uint64_t timeout_ms) {
  if (!IsClient()) {
    return LogError(MakeError(ErrorCode::INVALID_ARGUMENT,
                              "only the client-side should call WaitForWorkerInitialConfiguration()"));
  }
  // The receive takes no time limit, so a second thread enforces it: when the limit passes, it
  // shuts the connection down, which makes the blocked receive return.
  concurrency::flag done;
  std::thread watchdog([this, &done, timeout_ms] {
    detail::SetCurrentThreadAffinityMask(thread_affinity_.temporary_threads_affinity_mask);
    // Capped at 604800000 ms, seven days, so that a caller passing the largest 64-bit value for
    // "no limit" does not overflow the clock arithmetic.
    const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 604800000));
    // `done` settles the race between the two threads. get_and_set returns the previous value, so
    // exactly one of them finds it unset. If the receive finishes first, the watchdog does
    // nothing; if the watchdog gets there first, the call ends in a time-out even when a message
    // arrived at the last moment.
    if (!done.wait_for(limit) && !done.get_and_set()) {
      try {
        Shutdown();
      } catch (const std::bad_alloc&) {
        // The receive below ends at its own time-out instead.
      }
    }
  });
  // Optional so that it can be filled inside the try block and read after it.
  std::optional<Result<transport::Message, ErrorCode>> outcome;
  try {
    outcome.emplace(RecvInternal(*instance_->transport));
  } catch (...) {
    // The watchdog ends before the error leaves.
    (void)done.get_and_set();
    // Destroying a thread that is still joinable terminates the process, so the error path has to
    // join as well.
    watchdog.join();
    throw;
  }
  Result<transport::Message, ErrorCode>& received = *outcome;
  const bool watchdog_fired = done.get_and_set();
  // The watchdog uses `done`, a local of this frame, and must be gone before the function can
  // return.
  watchdog.join();
  if (watchdog_fired) {
    // Repeated here because the watchdog's own attempt may have been cut short by a failed
    // allocation.
    Shutdown();
    return LogError(MakeError(ErrorCode::TIMEOUT, "timeout while waiting for initial configuration"));
  }
  if (!received.ok()) return received.forward_error();
  const std::span<const std::uint8_t> first(received.value().payload);
  LogReceivedMessage(first, Level::kInfo);
  auto settings = ParseInitialConfiguration(first);
  if (!settings.ok()) {
    Shutdown();
    return LogError(settings.forward_error());
  }
  delta_encoding_ = settings.value();
  // Both caches are enabled before worker-ready is sent, so this end can already handle encoded
  // updates when the bridge learns that the worker is ready.
  if (auto enabled = instance_->SetupAndEnableCaches(*delta_encoding_); !enabled.ok()) {
    return LogError(enabled.forward_error());
  }
  PbioRoot<FromWorker> ready;
  auto worker_ready = ready->add_worker_ready();
  // A null token sends no session record at all, while a non-null one of length zero sends a
  // session with an empty token. WaitForWorkerReady keeps the two apart as no value and an empty
  // vector.
  if (token != nullptr) {
    worker_ready.add_session().set_token(
        pbio::lib::ByteSpan(token, static_cast<std::size_t>(token_length)));
  }
  auto bytes = ready->Serialize();
  if (!bytes.ok()) {
    return LogError(PayloadWithInner("failed to serialize worker ready message", bytes.message()));
  }
  LogSentMessage(bytes.value(), Level::kDebug);
  // A transport that cannot send shows its error at the next Send or Recv.
  (void)SendInternal(*instance_->transport, bytes.value().data(), bytes.value().size(), 0,
                     /*worker_ready=*/true);
  // The configuration is also returned to the caller, unchanged. Moving its payload comes last
  // because `first` is a view into it.
  Message message;
  message.payload = std::move(received.value().payload);
  return message;
}

Status Connection::Listen(const netcore::Address& address) {
  if (IsClient()) {
    return LogError(MakeError(ErrorCode::INVALID_ARGUMENT, "only the server-side should call Listen()"));
  }
  return instance_->transport->Listen(address);
}

Status Connection::Accept(std::uint64_t timeout_ms) {
  if (IsClient()) {
    return LogError(MakeError(ErrorCode::INVALID_ARGUMENT, "only the server-side should call Accept()"));
  }
  return instance_->transport->Accept(timeout_ms);
}

Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> Connection::WaitForWorkerReady() {
  if (IsClient()) {
    return LogError(
        MakeError(ErrorCode::INVALID_ARGUMENT, "only the server-side should call WaitForWorkerReady()"));
  }
  // The flag tells RecvInternal that this message may hold a token, so the binary log gets the
  // redacted copy.
  auto received = RecvInternal(*instance_->transport, /*worker_ready=*/true);
  if (!received.ok()) return received.forward_error();
  LogReceivedMessage(received.value().payload, Level::kDebug);
  PbioRoot<FromWorker> root;
  if (auto parsed = root->MergeFrom(received.value().payload); !parsed.ok()) {
    return LogError(PayloadWithInner("failed to parse incoming message", parsed.message()));
  }
  auto ready = root->worker_ready();
  if (!ready) return LogError(Payload("expected worker ready message"));
  std::optional<qsl::vector<std::uint8_t>> token;
  // Copied out, as the token's bytes belong to `root`, which ends with this function.
  if (auto session = ready->session()) {
    const auto bytes = session->token();
    token.emplace(bytes.begin(), bytes.end());
  }
  // Checked after the reads above, because nested records are parsed on access and a fault inside
  // them only shows then.
  if (auto fault = root->GetError()) {
    return LogError(PayloadWithInner("failed to parse incoming message", *fault));
  }
  return token;
}

Status Connection::SendInternal(transport::Transport& transport, const std::uint8_t* data,
                                std::uint64_t length, std::uint64_t stream, bool worker_ready) {
  // Counted before the transport is asked, so a send that fails is included. SendMessages does its
  // own counting and recording, once per batch, and does not come through here.
  kEgressBytes.Add(metrics_, length);
  const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(length));
  const auto type = IsClient() ? replay::RawMessageType::kClientToServer
                               : replay::RawMessageType::kServerToClient;
  if (!worker_ready) {
    binary_logger_.LogSent(bytes, stream, type);
  } else if (binary_logger_.enabled()) {
    if (auto recorded = RecordedWorkerReady(bytes)) binary_logger_.LogSent(*recorded, stream, type);
  }
  return transport.Send(data, length, stream);
}

Result<transport::Message, ErrorCode> Connection::RecvInternal(transport::Transport& transport,
                                                               bool worker_ready) {
  auto received = transport.Recv();
  // Only messages that arrived are recorded and counted; a transport error passes straight through
  // to the caller.
  if (received.ok()) {
    const std::span<const std::uint8_t> bytes(received.value().payload);
    const auto type = IsClient() ? replay::RawMessageType::kServerToClient
                                 : replay::RawMessageType::kClientToServer;
    if (!worker_ready) {
      binary_logger_.LogReceived(bytes, type);
    } else if (binary_logger_.enabled()) {
      if (auto recorded = RecordedWorkerReady(bytes)) binary_logger_.LogReceived(*recorded, type);
    }
    kIngressBytes.Add(metrics_, received.value().payload.size());
  }
  return received;
}

Status Connection::Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream) {
  // A single message is a batch of one, so both entry points share the same locking, encoding and
  // error handling.
  const RawSend message{std::span<const std::uint8_t>(data, static_cast<std::size_t>(length)), stream};
  return SendMessages(std::span(&message, 1));
}

Status Connection::SendBatch(std::span<const RawSend> messages) {
  // Returns before the migration check, so an empty batch succeeds even after a failed migration.
  if (messages.empty()) return {};
  return SendMessages(messages);
}

Status Connection::SendMessages(std::span<const RawSend> messages) {
  if (MigrationFailed()) return MigrationError();
  std::shared_ptr<Instance> instance;
  std::unique_lock<std::mutex> instance_lock;
  if (IsClient()) {
    std::lock_guard lock(mutex_);
    // Once a migration has produced a new instance, everything sent goes there, while Recv keeps
    // reading `instance_`.
    instance = new_instance_ != nullptr ? new_instance_ : instance_;
    // Taken while the connection's mutex is still held, so no other sender can slip in between
    // choosing the instance and locking it. It is then kept for the whole batch: updates must
    // leave in the order in which the send cache encoded them, or the peer would apply diffs to
    // the wrong base.
    instance_lock = std::unique_lock(instance->mutex);
  } else {
    instance = instance_;
  }
  transport::Transport& transport = *instance->transport;
  // Asked once per batch: each look is a load of shared state, and the
  // byte count is one locked add per batch, not two per message.
  const bool traced = logger_.IsEnabled(kSentLines, Level::kDebug);
  // Debug logging implies the Info line as well. Both answers are fixed for the batch, which keeps
  // Begin and End paired even if the log level changes halfway.
  const bool rendered = traced || logger_.IsEnabled(kSentLines, Level::kInfo);
  const bool recorded = binary_logger_.enabled();
  const auto record_type = IsClient() ? replay::RawMessageType::kClientToServer
                                      : replay::RawMessageType::kServerToClient;
  std::uint64_t egress = 0;
  Status sent;
  for (const RawSend& message : messages) {
    const std::uint8_t* data = message.bytes.data();
    std::uint64_t length = message.bytes.size();
    // Begin and End bracket the log lines of one message, so each way out of the iteration has to
    // call End.
    if (traced) logger_.Begin();
    // Logs the message as the caller gave it; an encoded version is logged separately, at Debug,
    // by the processing step.
    if (rendered) LogSentMessage(message.bytes, Level::kInfo);
    // When the message was rewritten, `data` points into `processed`, so this result has to live
    // until the transport has taken the bytes.
    auto processed = ProcessOutgoingMessage(*instance, data, length);
    if (!processed.ok()) {
      if (traced) logger_.End();
      // Earlier messages of the batch have already been sent and still need counting; the one that
      // failed to process is left out.
      kEgressBytes.Add(metrics_, egress);
      // Shutdown takes the connection mutex: never while holding the
      // instance's (lock order).
      if (instance_lock.owns_lock()) instance_lock.unlock();
      Shutdown();
      return processed.forward_error();
    }
    if (processed.value()) {
      data = processed.value()->data();
      length = processed.value()->size();
    }
    // Counts the length after encoding: a 1000-byte update reduced to a 40-byte envelope adds 40.
    egress += length;
    if (recorded) {
      binary_logger_.LogSent(std::span<const std::uint8_t>(data, static_cast<std::size_t>(length)),
                             message.stream, record_type);
    }
    sent = transport.Send(data, length, message.stream);
    if (traced) logger_.End();
    // A transport error ends the batch: messages before this one have been sent, those after it
    // have not, and the caller gets the error without a shutdown from here.
    if (!sent.ok()) break;
  }
  kEgressBytes.Add(metrics_, egress);
  return sent;
}

Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> Connection::ProcessOutgoingMessage(
    Instance& instance, const std::uint8_t* data, std::uint64_t length) {
  const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(length));
  return IsClient() ? ProcessOutgoingMessageClient(instance, bytes)
                    : ProcessOutgoingMessageServer(instance, bytes);
}

Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> Connection::ProcessOutgoingMessageClient(
    Instance& instance, std::span<const std::uint8_t> bytes) {
  using Replacement = std::optional<qsl::vector<std::uint8_t>>;
  // Most messages need nothing rewritten: decide from the wire fields and
  // build objects only for an update that travels as diffs (or for a
  // message the scan cannot read, which the parser then reports).
  const WireFields fields = ScanFields(bytes, 4);
  if (fields.well_formed) {
    // Fields 2 and 8 are worker_ready and last_msg_to_old_bridge, which only the connection itself
    // may send.
    if (fields.has(2) || fields.has(8)) {
      return LogError(Payload("outgoing message uses reserved internal field ID"));
    }
    // The component id counts only if there is an update; without one it would be the default 0.
    if (!fields.has(4) || !instance.caches.send.RequiresProcessing(fields.component_id)) {
      return Replacement();
    }
  }
  PbioRoot<FromWorker> root;
  if (auto parsed = root->MergeFrom(bytes); !parsed.ok()) {
    return LogError(PayloadWithInner("failed to parse outgoing message", parsed.message()));
  }
  // The same rule as in the scan above, needed again because a message the scan could not read
  // arrives here unchecked.
  if (root->has_last_msg_to_old_bridge() || root->has_worker_ready()) {
    return LogError(Payload("outgoing message uses reserved internal field ID"));
  }
  auto update = root->component_update();
  if (!update || !instance.caches.send.RequiresProcessing(update->component_id())) {
    return Replacement();
  }
  // Rewrites the update inside `root` and moves the send cache forward, so from here on the
  // message must either be sent or end the connection. SendMessages shuts down if this step or the
  // serialization fails.
  if (auto encoded = instance.caches.send.ProcessUpdate(*update); !encoded.ok()) {
    return LogError(PayloadWithInner("error delta-encoding outgoing update", encoded.message()));
  }
  auto serialized = root->Serialize();
  if (!serialized.ok()) {
    return LogError(PayloadWithInner("failed to serialize delta-encoded message", serialized.message()));
  }
  LogSentMessage(serialized.value(), Level::kDebug);
  return Replacement(std::move(serialized.value()));
}

Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> Connection::ProcessOutgoingMessageServer(
    Instance& instance, std::span<const std::uint8_t> bytes) {
  using Replacement = std::optional<qsl::vector<std::uint8_t>>;
  // The server parses in full without a scan, since it also has to act on configuration updates
  // and entity removals.
  PbioRoot<ToWorker> root;
  if (auto parsed = root->MergeFrom(bytes); !parsed.ok()) {
    return LogError(PayloadWithInner("failed to parse outgoing message", parsed.message()));
  }
  if (root->has_change_bridge() || root->has_last_msg_from_old_bridge()) {
    return LogError(Payload("outgoing message uses reserved internal field ID"));
  }
  if (root->has_configuration_update()) {
    // The bridge's configuration names the delta settings both ends use.
    auto settings = ParseInitialConfiguration(bytes);
    if (!settings.ok()) return LogError(settings.forward_error());
    // Applied before the configuration leaves, so that updates sent after it are encoded by the
    // settings the worker will have read from it.
    if (auto enabled = instance.SetupAndEnableCaches(settings.value()); !enabled.ok()) {
      return LogError(enabled.forward_error());
    }
  }
  if (auto removed = root->remove_entity()) {
    // The worker forgets the entity in both directions when it receives
    // this message; do the same here, before anything later is encoded.
    instance.caches.PurgeEntity(removed->entity_id());
  }
  auto update = root->component_update();
  // An update outside delta encoding goes out as the caller's original bytes, and so does a
  // message whose configuration or removal was acted on above.
  if (!update || !instance.caches.send.RequiresProcessing(update->component_id())) {
    return Replacement();
  }
  if (auto encoded = instance.caches.send.ProcessUpdate(*update); !encoded.ok()) {
    return LogError(PayloadWithInner("error delta-encoding outgoing update", encoded.message()));
  }
  auto serialized = root->Serialize();
  if (!serialized.ok()) {
    return LogError(PayloadWithInner("failed to serialize delta-encoded message", serialized.message()));
  }
  LogSentMessage(serialized.value(), Level::kDebug);
  return Replacement(std::move(serialized.value()));
}

Result<Message, ErrorCode> Connection::Recv() {
  // Loops because some messages belong to the connection itself and produce nothing for the
  // caller; only a message, an end of file or an error leaves the loop.
  for (;;) {
    if (MigrationFailed()) return MigrationError();
    if (!IsClient() && eof_received_) {
      return LogError(MakeError(ErrorCode::INVALID_ARGUMENT, "Recv() called after EOF"));
    }
    const bool traced = logger_.IsEnabled(kReceivedLines, Level::kDebug);
    if (traced) logger_.Begin();
    auto received = RecvInternal(*instance_->transport);
    // Checked again because a migration can fail while the receive is blocked. Its error is then
    // reported in place of whatever the receive returned.
    if (MigrationFailed()) {
      if (traced) logger_.End();
      return MigrationError();
    }
    if (!received.ok()) {
      if (traced) logger_.End();
      // After a failed receive or a message that cannot be processed the caches may no longer
      // match the peer's, so the connection is closed rather than continued.
      Shutdown();
      return received.forward_error();
    }
    auto processed = IsClient() ? ProcessIncomingMessageClient(std::move(received.value()))
                                : ProcessIncomingMessageServer(std::move(received.value()));
    if (!processed.ok()) {
      if (traced) logger_.End();
      Shutdown();
      return processed.forward_error();
    }
    // Empty means the message was consumed here, for example as a migration step.
    if (!processed.value()) {
      if (traced) logger_.End();
      continue;
    }
    Message message = std::move(*processed.value());
    // An end of file has no payload to render, so a fixed marker is logged instead.
    if (message.eof) {
      logger_.Log(kReceivedLines, Level::kInfo, "[EOF]");
    } else {
      LogReceivedMessage(message.payload, Level::kInfo);
    }
    if (traced) logger_.End();
    return message;
  }
}

Result<std::optional<Message>, ErrorCode> Connection::ProcessIncomingMessageClient(
    transport::Message&& received) {
  // change_bridge (11), last_msg_from_old_bridge (12), remove_entity (3)
  // and component_update (8) are ours to handle; anything else passes.
  const WireFields fields = ScanFields(received.payload, 8);
  // An update is plain only if it carries no diffs and its component is not delta-encoded. Diffs
  // for a component that should have none therefore take the slow path, where DecodeIncomingUpdate
  // refuses them.
  const bool plain_update = !fields.has(8) || (!fields.update_has_diffs &&
                                               !instance_->caches.receive.RequiresProcessing(
                                                   fields.component_id));
  // A message the scan could not read goes to the parser below, which supplies the error text.
  if (fields.well_formed && !fields.has(11) && !fields.has(12) && !fields.has(3) && plain_update) {
    Message message;
    message.payload = std::move(received.payload);
    return std::optional<Message>(std::move(message));
  }
  PbioRoot<ToWorker> root;
  if (auto parsed = root->MergeFrom(received.payload); !parsed.ok()) {
    return LogError(PayloadWithInner("failed to parse incoming message", parsed.message()));
  }
  // Nested records are parsed as they are read below; each read is
  // checked before anything acts on it.
  const auto nested_fault = [this, &root]() -> std::optional<ErrorT<ErrorCode>> {
    if (auto fault = root->GetError()) {
      return LogError(PayloadWithInner("failed to parse incoming message", *fault));
    }
    return std::nullopt;
  };
  auto change = root->change_bridge();
  if (auto fault = nested_fault()) return *fault;
  // A bridge change is consumed whole: the caller never sees it, and other fields in the same
  // message are not looked at.
  if (change) {
    LogReceivedMessage(received.payload, Level::kDebug);
    if (auto started = ClientInitiateMigration(*change); !started.ok()) return started.forward_error();
    return std::optional<Message>();
  }
  if (root->has_last_msg_from_old_bridge()) {
    LogReceivedMessage(received.payload, Level::kDebug);
    if (auto counted = CountLastMessageFromOldBridge(); !counted.ok()) return counted.forward_error();
    return std::optional<Message>();
  }
  Instance& instance = *instance_;
  auto removed = root->remove_entity();
  if (auto fault = nested_fault()) return *fault;
  if (removed) {
    // The receive cache is purged on the receiving path that uses it. The send cache is shared
    // with SendMessages, which encodes under the instance's mutex, so its purge below takes that
    // lock.
    instance.caches.receive.PurgeEntity(removed->entity_id());
    // The bridge forgets what it received for the entity too: a diff
    // against bytes cached before would not apply there.
    std::lock_guard lock(instance.mutex);
    instance.caches.send.PurgeEntity(removed->entity_id());
  }
  Message message;
  auto update = root->component_update();
  if (auto fault = nested_fault()) return *fault;
  if (update) {
    auto decoded = DecodeIncomingUpdate(instance.caches.receive, *update, *root);
    // Asked before looking at `decoded`, so that a malformed record is reported as a parse failure
    // and not as the decoding error it may have caused.
    if (auto fault = nested_fault()) return *fault;
    if (!decoded.ok()) return LogError(decoded.forward_error());
    if (decoded.value()) {
      message.payload = std::move(*decoded.value());
      return std::optional<Message>(std::move(message));
    }
  }
  // Reached by plain updates and entity removals alike; the caller still receives the removal,
  // byte for byte.
  message.payload = std::move(received.payload);
  return std::optional<Message>(std::move(message));
}

Result<std::optional<Message>, ErrorCode> Connection::ProcessIncomingMessageServer(
    transport::Message&& received) {
  // worker_ready (2), last_msg_to_old_bridge (8) and component_update (4)
  // are ours to handle; an update needs decoding only for its format.
  const WireFields fields = ScanFields(received.payload, 4);
  const bool plain_update = !fields.has(4) || (!fields.update_has_diffs &&
                                               !instance_->caches.receive.RequiresProcessing(
                                                   fields.component_id));
  // The same shortcut as on the client, with the fields a worker may send: 2 and 8 are reserved, 4
  // is the update.
  if (fields.well_formed && !fields.has(2) && !fields.has(8) && plain_update) {
    Message message;
    message.payload = std::move(received.payload);
    return std::optional<Message>(std::move(message));
  }
  PbioRoot<FromWorker> root;
  if (auto parsed = root->MergeFrom(received.payload); !parsed.ok()) {
    return LogError(PayloadWithInner("failed to parse incoming message", parsed.message()));
  }
  // The only legitimate worker-ready message is read by WaitForWorkerReady, before Recv is used.
  if (root->has_worker_ready()) return LogError(Payload("received unexpected worker ready message"));
  if (root->has_last_msg_to_old_bridge()) {
    LogReceivedMessage(received.payload, Level::kDebug);
    std::unique_lock lock(mutex_);
    if (migration_ == nullptr) {
      lock.unlock();  // logged without the lock: a log sink is the user's
      return LogError(Payload("received unexpected last message to old bridge"));
    }
    // The client's last message comes once per stream, and streams may finish in any order, so the
    // old bridge is done only when all have reported. With 4 streams, the first three are
    // swallowed and the fourth becomes the end of file.
    if (++migration_->last_messages_received < instance_->transport->StreamCount()) {
      return std::optional<Message>();
    }
    // Makes the next Recv fail at its start instead of waiting for messages that will not come.
    eof_received_ = true;
    (void)migration_complete_.get_and_set();
    Message eof;
    eof.eof = true;
    return std::optional<Message>(std::move(eof));
  }
  Message message;
  auto update = root->component_update();
  if (auto fault = root->GetError()) {
    return LogError(PayloadWithInner("failed to parse incoming message", *fault));
  }
  if (update) {
    auto decoded = DecodeIncomingUpdate(instance_->caches.receive, *update, *root);
    // As on the client, a parse fault found while decoding takes precedence over the decoding
    // error.
    if (auto fault = root->GetError()) {
      return LogError(PayloadWithInner("failed to parse incoming message", *fault));
    }
    if (!decoded.ok()) return LogError(decoded.forward_error());
    if (decoded.value()) {
      message.payload = std::move(*decoded.value());
      return std::optional<Message>(std::move(message));
    }
  }
  message.payload = std::move(received.payload);
  return std::optional<Message>(std::move(message));
}

void Connection::Shutdown() {
  logger_.Log(Category::kNetStatus, Level::kInfo, "shutting down connection");
  // The server has a single transport to close and returns without taking the mutex.
  if (!IsClient()) {
    ShutDownTransport(*instance_->transport);
    return;
  }
  // Held so that the migration cannot swap or add transports while they are being closed. Callers
  // must therefore hold neither this mutex nor an instance's.
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  ShutDownTransport(*instance_->transport);
  // A client in the middle of a migration can have up to three transports: the current one, one
  // still connecting and the new instance's. Each is closed, or a thread blocked on it would stay
  // there.
  if (migration_ != nullptr && migration_->connecting_transport != nullptr) {
    ShutDownTransport(*migration_->connecting_transport);
  }
  if (new_instance_ != nullptr) ShutDownTransport(*new_instance_->transport);
}

void Connection::ShutDownTransport(transport::Transport& transport) noexcept {
  // Run by destructors: what a transport cannot do for want of memory
  // (a log line, its end markers) is left out.
  try {
    // Only a failed allocation is absorbed; as the function is noexcept, any other exception would
    // terminate the program.
    transport.Shutdown(transport::ShutdownType::kBoth);
  } catch (const std::bad_alloc&) {
  }
}

void Connection::LimitShutdown(std::optional<Timeout> deadline) {
  // `instance_` is read under the mutex, as in current_instance.
  std::lock_guard lock(mutex_);
  instance_->transport->LimitShutdown(deadline);
}

}  // namespace quendalith::shunt::legacy
