/*
 * Sets up a shard's TCP connections and drives them from the poll loop. Other threads only queue
 * work in `pending_` or `assigned_` under `mutex_` and wake the shard thread, which takes both
 * queues over in Tick and moves their sockets into `pool_`. A pass of Process or ProcessOnce polls
 * that pool, then advances the negotiations, then serves the active connections. A client
 * negotiation waits for the clear response on all its streams, adds TLS when asked, and ends
 * either in `active_` or, reported as failed, in `closed_`. Sockets are not polled before a Tick
 * has taken their connection, so Tick and the passes have to alternate.
 */
#include "shunt/tcp/tcp_shard.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "foundations/monotonic_micros.h"
#include "foundations/openssl_setup.h"
#include "foundations/peer_text.h"
#include "foundations/spin_wait.h"
#include "foundations/ssl_context.h"
#include "shunt/tcp/convert_socket_error_code.h"
#include "shunt/tcp/tcp_metrics.h"
#include "shunt/tcp/tls_memory_bio.h"

namespace quendalith::shunt::connection {
namespace {

// A silent peer is given up after about six minutes: 60 s idle, then 5 unanswered probes 60 s
// apart, 60 + 5 * 60 = 360 s.
constexpr std::uint32_t kKeepaliveIdleMs = 60000;
constexpr std::uint32_t kKeepaliveIntervalMs = 60000;
constexpr std::uint32_t kKeepaliveProbes = 5;
// An acceptance is 2 bytes; a refusal's text is cut to 1 KiB anyway, so a
// longer response is refused before it is buffered whole.
constexpr std::uint64_t kMaxHandshakeResponse = 64 * 1024;

std::uint64_t NowMs() { return static_cast<std::uint64_t>(GetCurrentTimeMs()); }

}  // namespace

// The message size is clamped before the additions, so a huge `max_message_size` cannot wrap the
// sum. A size of 1000, if below kMaxFrameLength, gives 1000 plus the longest length prefix plus
// one read chunk.
std::size_t ReadLimitFor(std::uint64_t max_message_size) {
  const std::uint64_t frame = std::min<std::uint64_t>(max_message_size, kMaxFrameLength);
  return static_cast<std::size_t>(frame + kMaxVarint32Bytes + BufferedSocket::kReadChunk);
}

// Reads the sockets through `negotiating.connection`, so it must run before that pointer is moved
// out of `negotiating`.
qsl::string TcpShard::DescribeClient(std::string_view lead,
                                     const NegotiatingConnection& negotiating,
                                     std::string_view kind) {
  qsl::string text(lead);
  text.append(TcpOptionsToString(negotiating.security, negotiating.socket_count));
  text.append(kind);
  text.append(negotiating.address.string());
  text.append(" using identifier ");
  text.append(ClientIdToString(negotiating.identifier));
  text.append(" and local address(es): ");
  text.append(SocketListToAddressString(
      std::span<const PooledSocket>(negotiating.connection->pooled_sockets()), false));
  return text;
}

TcpShard::TcpShard(logging::Logger& logger, InternalMetrics& metrics,
                   std::uint64_t max_message_size)
    : logger_(logger), metrics_(metrics), max_message_size_(max_message_size) {
  EnableTcpShardMetrics(metrics_);
  EnsureSslIsInitialized();
  // The pool gets the descriptor only when the wake event has a valid one.
  if (wake_.valid()) pool_.set_wake_descriptor(wake_.descriptor());
}

// Members go in reverse order of declaration: the connection lists first, then the pool, then the
// wake event whose descriptor the pool polls.
TcpShard::~TcpShard() = default;

// Works on a local NegotiatingConnection and takes the lock just to queue it, so connecting does
// not hold up the shard thread. A set-up error is not returned: it is stored in `setup_result` and
// reaches the owner through OnConnectionFailure, at a Tick after the connection was initiated.
TcpConnection* TcpShard::CreateClientConnection(const netcore::Address& address,
                                                const ClientParameters& parameters) {
  NegotiatingConnection negotiating;
  negotiating.security = parameters.security;
  negotiating.trusted_certificate = parameters.trusted_certificate;
  negotiating.socket_count = parameters.socket_count == 0 ? 1 : parameters.socket_count;
  // The clock starts here, so time spent in `pending_` before the owner initiates counts against
  // the set-up timeout.
  negotiating.timeout.emplace(std::min(parameters.timeout_ms, kMaxTimeoutMs));
  negotiating.address = address;
  negotiating.connection = qsl::make_unique<TcpConnection>(metrics_);
  if (negotiating.connection == nullptr) throw std::bad_alloc();
  negotiating.connection->set_wake_event(&wake_);
  std::uint8_t random[8];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    // Sockets of one connection are grouped by this number: a predictable
    // or repeated one would join strangers' sockets.
    negotiating.setup_result = Status(MakeError(
        ErrorCode::TRANSPORT, "couldn't generate a random TCP connection identifier"));
  } else {
    // The first random byte ends up highest: starting from 0, the bytes 0x12 and 0x34 give 0x12
    // and then 0x1234, and so on until all 64 bits are filled.
    for (std::uint8_t byte : random) negotiating.identifier = (negotiating.identifier << 8) | byte;
    MakeClientSockets(negotiating);
  }
  // Counted even when the set-up above failed, because that failure is counted too once it is
  // reported.
  CountTcpEvent(metrics_, TcpCounter::kEstablishmentInitiations);
  // Taken before the move below, which leaves `negotiating.connection` empty. The object itself
  // stays where it is, so the pointer remains good for the caller.
  TcpConnection* connection = negotiating.connection.get();
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(negotiating));
  }
  // Woken after the lock is released, so the shard thread does not run straight into a held mutex.
  wake_.Wake();
  return connection;
}

// All or nothing: the sockets gather in a local vector and join the connection after the last one
// succeeded. On an early return the ones already made are destroyed with the vector, and the
// connection is left without streams.
void TcpShard::MakeClientSockets(NegotiatingConnection& negotiating) {
  qsl::vector<qsl::unique_ptr<BufferedSocket>> sockets;
  const TcpHandshakeRequest request{negotiating.security == 1, negotiating.socket_count,
                                    negotiating.identifier};
  for (unsigned i = 0; i < negotiating.socket_count; ++i) {
    auto created = netcore::TcpSocket::Create(negotiating.address.family());
    if (!created.ok()) {
      negotiating.setup_result =
          Status(transport::ConvertSocketError(created.error(), "couldn't create TCP socket"));
      return;
    }
    const netcore::TcpSocket& socket = created.value();
    (void)socket.SetReusePort(true);
    (void)socket.SetTcpNodelay(true);
    (void)socket.SetKeepalive(true, kKeepaliveIdleMs, kKeepaliveIntervalMs, kKeepaliveProbes);
    (void)socket.SetMode(netcore::SocketMode::NON_BLOCKING);
    // The socket is already non-blocking here, so this starts the connect without holding up the
    // calling thread. Whether it succeeds shows later as socket activity or an error.
    auto connected = socket.Connect(negotiating.address, 0);
    if (!connected.ok()) {
      negotiating.setup_result = Status(
          transport::ConvertSocketError(connected.error(), "couldn't begin TCP socket connection"));
      return;
    }
    auto buffered = qsl::make_unique<BufferedSocket>(std::move(created).value(), metrics_);
    if (buffered == nullptr) throw std::bad_alloc();
    buffered->read_limit = ReadLimitFor(max_message_size_);
    buffered->reading.store(true);
    // The request is buffered while the connect may still be under way; it leaves once the socket
    // is in the pool and can be written.
    AppendTcpHandshakeRequest(buffered->write_buffer(), request);
    sockets.push_back(std::move(buffered));
  }
  TcpConnection& connection = *negotiating.connection;
  for (auto& socket : sockets) {
    TcpConnection::Stream stream;
    // The stream keeps a plain pointer while `owned_sockets` takes the ownership two lines on.
    // Moving the unique_ptr does not move the socket, so the pointer stays valid.
    stream.socket = socket.get();
    connection.streams().push_back(std::move(stream));
    connection.owned_sockets().push_back(std::move(socket));
  }
}

// Just queues the connection; the next Tick pools its sockets and announces it on the shard
// thread.
void TcpShard::AssignServerConnection(passkey<TcpServer>,
                                      qsl::unique_ptr<TcpConnection> connection) {
  connection->set_wake_event(&wake_);
  {
    std::lock_guard lock(mutex_);
    assigned_.push_back(std::move(connection));
  }
  wake_.Wake();
}

void TcpShard::TakeIntoPool(TcpConnection& connection) {
  // Must come before the move into the pool, while the connection still lists the sockets as its
  // own. For client sockets this repeats the limit set at creation; server connections get the
  // shard's limit here.
  for (auto& socket : connection.owned_sockets()) {
    socket->read_limit = ReadLimitFor(max_message_size_);
  }
  connection.MoveSocketsInto(pool_);
}

void TcpShard::Tick() {
  // New connections come first, so OnTick already sees what this tick took over or failed.
  HandleNewConnections();
  if (callbacks_ != nullptr) callbacks_->OnTick();
}

// Sorts the queues under the lock and does the rest after releasing it. Callbacks may therefore
// create connections, which locks `mutex_` again; under the lock that would deadlock, since a
// std::mutex is not recursive.
void TcpShard::HandleNewConnections() {
  qsl::vector<qsl::unique_ptr<TcpConnection>> assigned;
  qsl::vector<NegotiatingConnection> taken;
  qsl::vector<NegotiatingConnection> abandoned;
  {
    std::lock_guard lock(mutex_);
    // Room everywhere a connection may go before any is moved: a move that
    // failed half way would free a connection its transport still points
    // to. Out of memory here, all stay pending until a later tick.
    qsl::vector<NegotiatingConnection> waiting;
    const std::size_t count = pending_.size();
    taken.reserve(count);
    abandoned.reserve(count);
    waiting.reserve(count);
    negotiating_.reserve(negotiating_.size() + count);
    // closed_ has room for every connection the shard holds: a disconnect
    // out of memory must not lose one.
    closed_.reserve(closed_.size() + negotiating_.size() + active_.size() + count +
                    assigned_.size());
    // active_ likewise for every connection that may become active.
    active_.reserve(active_.size() + negotiating_.size() + count + assigned_.size());
    assigned.swap(assigned_);
    for (auto& negotiating : pending_) {
      // Tested before killed(): a connection initiated and then killed still goes through `taken`,
      // and HandleNegotiatingConnections drops it if its set-up had succeeded.
      if (negotiating.connection->initiated()) {
        taken.push_back(std::move(negotiating));
      } else if (negotiating.connection->killed()) {
        // Its owner let go before initiating: nobody will ever initiate it.
        abandoned.push_back(std::move(negotiating));
      } else {
        waiting.push_back(std::move(negotiating));
      }
    }
    // Connections not yet initiated go back in their old order, to be looked at again next tick.
    pending_.swap(waiting);
  }
  // Destroyed outside the lock, so closing sockets does not block threads that want to queue
  // connections.
  abandoned.clear();
  AddActiveConnections(metrics_, static_cast<std::int64_t>(assigned.size()));
  for (auto& connection : assigned) {
    TakeIntoPool(*connection);
    TcpConnection* raw = connection.get();
    if (callbacks_ != nullptr) callbacks_->OnConnectionSuccess(raw);
    newly_established_.insert(raw);
    active_.push_back(std::move(connection));
  }
  for (auto& negotiating : taken) {
    // Reports an error recorded by CreateClientConnection, possibly on another thread, now that
    // the shard thread may call back. The connection is kept in `closed_` because its owner still
    // holds the pointer.
    if (negotiating.setup_result.has_error()) {
      const ErrorT<ErrorCode>& error = negotiating.setup_result.error();
      Log(logging::Level::kDebug, [&] {
        qsl::string text("couldn't initiate TCP connection to ");
        text.append(negotiating.address.string());
        text.append(": ");
        text.append(ErrorToString(error));
        return text;
      });
      CountTcpEvent(metrics_, TcpCounter::kEstablishmentFailures);
      if (callbacks_ != nullptr) callbacks_->OnConnectionFailure(negotiating.connection.get(), error);
      closed_.push_back(std::move(negotiating.connection));
      continue;
    }
    // Pooled before the log line, whose text reads pooled_sockets().
    TakeIntoPool(*negotiating.connection);
    Log(logging::Level::kInfo,
        [&] { return DescribeClient("establishing ", negotiating, " TCP connection to "); });
    // Uses the room reserved under the lock, so the vector does not have to grow while the pool
    // already holds these sockets.
    negotiating_.push_back(std::move(negotiating));
  }
}

void TcpShard::Process(std::uint64_t timeout_ms, std::uint8_t wait) {
  // Capped so that a timeout such as UINT64_MAX cannot wrap the sum into a deadline already past.
  const std::uint64_t deadline = NowMs() + std::min(timeout_ms, kMaxTimeoutMs);
  while (true) {
    // The select is kept short even when waiting, so the deadlines of connections and of this call
    // are checked again soon without socket activity. At least one pass runs, even with a timeout
    // of 0.
    Status polled = pool_.Select(wait != 0 ? 1 : 0);
    const bool idle = polled.has_error() && polled.error().code == ErrorCode::TIMEOUT;
    const bool failed = polled.has_error() && !idle;
    if (failed) {
      Log(logging::Level::kWarn,
          [&] { return FormatLog("TCP socket poll failed", polled.error()); });
    }
    // Also after an idle or failed poll: deadlines, cancellations and kills
    // must not wait for socket activity.
    HandleNegotiatingConnections();
    HandleActiveConnections();
    // Leaves after one pass rather than repeat a poll that may fail at once each time and spin
    // until the deadline.
    if (failed) return;
    if (idle && wait == 0) return;
    if (NowMs() >= deadline) return;
  }
}

bool TcpShard::ProcessOnce(std::uint64_t timeout_us, bool* active) {
  Status polled = pool_.SelectMicros(timeout_us);
  // Ends the wait opened by BeginWait right after the poll, before any connection is driven; the
  // result tells the caller that a Wake came.
  const bool woken = wake_.EndWait();
  const bool idle = polled.has_error() && polled.error().code == ErrorCode::TIMEOUT;
  // False after a failed poll as well as after an idle one.
  if (active != nullptr) *active = !polled.has_error();
  if (polled.has_error() && !idle) {
    Log(logging::Level::kWarn, [&] { return FormatLog("TCP socket poll failed", polled.error()); });
    // Out of memory for the poll's set, cancellations, shutdowns and the
    // errors already latched must still end their connections.
  }
  HandleNegotiatingConnections();
  HandleActiveConnections();
  return woken;
}

void TcpShard::PollAwakeUntil(std::int64_t until_us) {
  // Negative once the time has passed: `until_us` 500 at clock 700 gives -200, which the max below
  // turns into a wait of 0.
  const std::int64_t left = until_us - MonotonicMicros();
  (void)YieldUntil([this] { return pool_.AnyReady(); },
                   std::chrono::microseconds(std::max<std::int64_t>(0, left)));
}

std::uint64_t TcpShard::NextTickDelayMicros(std::uint64_t longest_us) {
  // With `longest_us` 5000 this is 1000; with 200 it stays 200. The checks below go through the
  // shard thread's own lists first and lock just for the two queues.
  const std::uint64_t every_pass = std::min<std::uint64_t>(longest_us, 1000);
  if (!negotiating_.empty()) return every_pass;
  for (const auto& connection : active_) {
    if (connection->pending_close.has_value()) return every_pass;
  }
  {
    std::lock_guard lock(mutex_);
    // A connection created but not yet initiated also keeps the passes short, until its owner
    // initiates or kills it.
    if (!pending_.empty() || !assigned_.empty()) return every_pass;
  }
  return callbacks_ != nullptr ? callbacks_->NextTickDelayMicros(longest_us) : every_pass;
}

void TcpShard::HandleNegotiatingConnections() {
  // `i` moves on only when the entry stays. Removing B at index 1 of A, B, C shifts C to index 1,
  // and an increment would skip it for this pass.
  for (std::size_t i = 0; i < negotiating_.size();) {
    NegotiatingConnection& negotiating = negotiating_[i];
    // Its owner has let go, so it is destroyed without a callback.
    if (negotiating.connection->killed()) {
      negotiating_.erase(negotiating_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    bool established = false;
    Status status = AdvanceNegotiation(negotiating, established);
    if (status.has_error()) {
      FailClient(i, status.error());
    } else if (established) {
      try {
        EstablishClient(i);
      } catch (const std::bad_alloc&) {
        // Still at `i`: it fails rather than be kept half established.
        FailClient(i, ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
      }
    } else {
      ++i;
    }
  }
}

// One step of a negotiation, repeated on later passes until it sets `established` or returns an
// error. When several causes meet, the later check wins: a timeout replaces a cancellation, and a
// stream's error replaces both.
Status TcpShard::AdvanceNegotiation(NegotiatingConnection& negotiating, bool& established) {
  TcpConnection& connection = *negotiating.connection;
  Status status;
  if (connection.shutdown_requested()) {
    status = Status(MakeError(ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled"));
  }
  if (negotiating.timeout->expired()) {
    status = Status(MakeError(ErrorCode::TIMEOUT, negotiating.state == 1
                                                      ? "timed out during TLS handshake"
                                                      : "timed out during TCP connection negotiation"));
  }
  std::uint8_t activity = 0;
  for (auto& stream : connection.streams()) {
    activity |= stream.socket->last_events.load();
    if (stream.socket->has_error()) {
      activity |= BufferedSocket::kError;
      status = stream.socket->check_status();
      // A response may have arrived before the socket failed, so the buffer is parsed once more.
      // In state 1 the clear responses are already consumed and the bytes belong to TLS, so they
      // are not read as a response.
      const ParsedResponse said =
          negotiating.state == 0
              ? ParseTcpHandshakeResponse(stream.socket->read_buf.span(), kMaxHandshakeResponse)
              : ParsedResponse{};
      if (said.status == ReadStatus::kOk && said.refused) {
        // The server refused, then closed: its refusal is the reason.
        status = Status(MakeError(ErrorCode::REMOTE_SHUTDOWN, CleanPeerText(said.error_text)));
      } else if (negotiating.state == 0 && status.error().code == ErrorCode::REMOTE_SHUTDOWN) {
        // Closed or refused before the server said anything: the host
        // could not be reached, which is no rejection by the runtime.
        qsl::string text("couldn't connect to ");
        text.append(negotiating.address.string());
        text.append(": ");
        text.append(status.error().message);
        status = Status(MakeError(ErrorCode::TRANSPORT, text));
      }
    }
  }
  // Cancellation and timeout are returned even when no socket did anything; without activity there
  // is nothing new to parse.
  if (activity == 0 || status.has_error()) return status;

  if (negotiating.state == 0) {
    // Nothing is consumed until all streams have a full response. If two of three are complete and
    // one is not, the next pass parses all three again from the start.
    bool complete = true;
    for (auto& stream : connection.streams()) {
      ParsedResponse response =
          ParseTcpHandshakeResponse(stream.socket->read_buf.span(), kMaxHandshakeResponse);
      if (response.status == ReadStatus::kIncomplete) {
        complete = false;
      } else if (response.status == ReadStatus::kInvalid) {
        status = Status(
            MakeError(ErrorCode::PAYLOAD, "server returned invalid handshake response"));
      } else if (response.refused) {
        // Sent in clear before any TLS: whoever is on the path chooses it.
        status = Status(MakeError(ErrorCode::REMOTE_SHUTDOWN, CleanPeerText(response.error_text)));
      }
    }
    if (status.has_error() || !complete) return status;
    for (auto& stream : connection.streams()) {
      ParsedResponse response =
          ParseTcpHandshakeResponse(stream.socket->read_buf.span(), kMaxHandshakeResponse);
      // Removes exactly the response. Bytes the server sent right behind it stay in the buffer for
      // TLS or the data path.
      stream.socket->read_buf.consume_front(response.record_length);
    }
    negotiating.state = 1;
    if (negotiating.security != 1) {
      established = true;
      return status;
    }
    Log(logging::Level::kDebug, [&] {
      qsl::string text("TCP connection using identifier ");
      text.append(ClientIdToString(negotiating.identifier));
      text.append(" established, performing TLS handshake");
      return text;
    });
    // Goes on to the first handshake step in the same pass: in TLS the client speaks first, and a
    // later pass would do nothing without socket activity.
    if (Status started = StartClientTls(negotiating); started.has_error()) return started;
  }

  bool finished = true;
  for (auto& stream : connection.streams()) {
    auto step = DoTlsHandshake(*stream.socket, stream.ssl->get());
    if (step.has_error()) return Status(step.error());
    // All streams are stepped, even after one was found unfinished, so their handshakes run side
    // by side. The connection is up once a single pass finds them all done.
    finished = finished && step.value();
  }
  established = finished;
  return status;
}

// Builds one context for the connection and one SSL object per stream. Options, trusted
// certificate and verify mode must be set before StartTlsHandshake, because an SSL object copies
// its settings from the context when it is created.
Status TcpShard::StartClientTls(NegotiatingConnection& negotiating) {
  auto context = CreateSslContext(TLS_client_method());
  if (!context.ok()) {
    return context.convert_error(ErrorCode::TRANSPORT, "couldn't create SSL context");
  }
  SSL_CTX* ctx = context->get();
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3);
  // Lets OpenSSL free the read and write buffers of idle streams, which saves memory per socket.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  auto certificate = ReadCertificate(negotiating.trusted_certificate.c_str());
  if (!certificate.ok()) {
    // Mostly TLS left at its default against a runtime that has none.
    ErrorT<ErrorCode> error = certificate.convert_error(ErrorCode::PAYLOAD);
    error.message +=
        " (the connection's security_type is TLS, the default: set it to "
        "WORKER_NETWORK_SECURITY_TYPE_INSECURE for a runtime without TLS, or give the "
        "runtime's certificate)";
    return error;
  }
  if (auto added = AddSslTrustedCertificate(ctx, certificate->get()); !added.ok()) {
    return added.convert_error(ErrorCode::TRANSPORT);
  }
  // A client does not insist on verification by default; with SSL_VERIFY_PEER the handshake fails
  // when the server's certificate does not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  auto objects = StartTlsHandshake(ctx, false, negotiating.socket_count);
  if (!objects.ok()) return Status(objects.error());
  auto& streams = negotiating.connection->streams();
  // Object i goes to stream i. The counts agree because MakeClientSockets attaches either
  // `socket_count` streams or none, and a connection with none does not get this far.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].ssl.emplace(std::move(objects.value()[i]));
    streams[i].ssl_mutex = qsl::make_unique<std::mutex>();
    if (streams[i].ssl_mutex == nullptr) throw std::bad_alloc();
    streams[i].plaintext.emplace();
  }
  return {};
}

void TcpShard::EstablishClient(std::size_t index) {
  TcpConnection* raw = negotiating_[index].connection.get();
  // The one step that may run out of memory, while the connection is
  // still negotiating and whole: its transport points to it, so it must
  // never be freed on the way (active_ has room: HandleNewConnections).
  newly_established_.insert(raw);
  NegotiatingConnection negotiating = std::move(negotiating_[index]);
  negotiating_.erase(negotiating_.begin() + static_cast<std::ptrdiff_t>(index));
  Log(logging::Level::kInfo, [&] {
    // Logged while `negotiating` still owns the connection, which the push below takes away.
    return DescribeClient("established ", negotiating, " TCP client connection to ");
  });
  CountTcpEvent(metrics_, TcpCounter::kEstablishmentSuccesses);
  AddActiveConnections(metrics_, 1);
  // Listed in `active_` before the callback, so an exception caught below cannot cost the
  // connection its owner.
  active_.push_back(std::move(negotiating.connection));
  try {
    if (callbacks_ != nullptr) callbacks_->OnConnectionSuccess(raw);
  } catch (const std::bad_alloc&) {
    // Unheard of, the owner's attempt ends at its deadline.
  }
}

// `error` must not live inside `negotiating_[index]`, since that entry is moved out and erased
// before the error is read. The callers pass a local status or a temporary.
void TcpShard::FailClient(std::size_t index, const ErrorT<ErrorCode>& error) {
  NegotiatingConnection negotiating = std::move(negotiating_[index]);
  negotiating_.erase(negotiating_.begin() + static_cast<std::ptrdiff_t>(index));
  Log(logging::Level::kDebug, [&] {
    qsl::string text("TCP client connection to ");
    text.append(negotiating.address.string());
    text.append(" using identifier ");
    text.append(ClientIdToString(negotiating.identifier));
    text.append(" failed: ");
    text.append(ErrorToString(error));
    return text;
  });
  CountTcpEvent(metrics_, TcpCounter::kEstablishmentFailures);
  // The owner hears of the failure while the sockets are still open; they are closed next, and the
  // object stays in `closed_` because the owner may still use its pointer.
  if (callbacks_ != nullptr) callbacks_->OnConnectionFailure(negotiating.connection.get(), error);
  negotiating.connection->CloseSockets();
  closed_.push_back(std::move(negotiating.connection));
}

}  // namespace quendalith::shunt::connection
