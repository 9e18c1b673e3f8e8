/*
 * Accepts TCP streams, reads a handshake request from each, groups streams by the identifier they
 * send, and passes finished connections to the shards in turn. Process drives this: a poll of the
 * pool, then accepting, then HandleConnections, which moves streams from incoming_ to negotiating_
 * and ready groups on to Establish. Sockets belong to the pool until Establish moves them into a
 * TcpConnection. Create runs StartServer before it returns a server, so Process and local_address
 * find a listening socket.
 */
#include "shunt/tcp/tcp_server.h"

#include <sys/socket.h>

#include <algorithm>

#include "foundations/openssl_setup.h"
#include "shunt/tcp/convert_socket_error_code.h"
#include "shunt/tcp/tcp_metrics.h"
#include "shunt/tcp/tls_memory_bio.h"

namespace quendalith::shunt::connection {
namespace {

// Streams in their handshake need little input: an 11-byte request, then
// TLS handshake flights that are passed on as they come.
constexpr std::size_t kHandshakeReadLimit = 65536;
// Connections are accepted only while Process runs, so the queue of waiting ones is asked to be as
// long as the system constant allows.
constexpr std::uint32_t kListenBacklog = SOMAXCONN;

std::uint64_t NowMs() { return static_cast<std::uint64_t>(GetCurrentTimeMs()); }

}  // namespace

// Returns a server that is already listening, or the error after logging it; a server that failed
// to start is destroyed here.
Result<qsl::unique_ptr<TcpServer>, ErrorCode> TcpServer::Create(
    const ServerParameters& parameters, const netcore::Address& bind_address,
    const qsl::vector<TcpShard*>& shards, logging::Logger& logger, InternalMetrics& metrics,
    std::uint64_t max_message_size) {
  // Establish indexes the shard list and takes a remainder by its size, so an empty list would
  // mean a division by zero.
  if (shards.empty()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "TCP server needs at least one shard");
  }
  auto server = qsl::make_unique<TcpServer>(passkey<TcpServer>{}, parameters, shards, logger,
                                            metrics, max_message_size);
  // Running out of memory is reported as an exception, not through the Result.
  if (server == nullptr) throw std::bad_alloc();
  Status started = server->StartServer(bind_address);
  if (started.has_error()) {
    logger.LogComputed(logging::Category::kNetStatus, logging::Level::kError,
                       [&] { return ErrorToString(started.error()); });
    return started.error();
  }
  return server;
}

TcpServer::TcpServer(passkey<TcpServer>, const ServerParameters& parameters,
                     const qsl::vector<TcpShard*>& shards, logging::Logger& logger,
                     InternalMetrics& metrics, std::uint64_t max_message_size)
    : certificate_(parameters.certificate),
      private_key_(parameters.private_key),
      handshake_timeout_ms_(parameters.handshake_timeout_ms),
      shards_(shards),
      logger_(logger),
      metrics_(metrics),
      max_message_size_(max_message_size) {
  // OpenSSL must be ready before StartServer creates a context, and the metrics are enabled before
  // the first socket is built on them.
  EnsureSslIsInitialized();
  EnableTcpShardMetrics(metrics_);
  EnableBufferedSocketMetrics(metrics_);
}

TcpServer::~TcpServer() = default;

// Runs the steps that can fail on configuration, binding and certificates, before listening, so a
// bad setup is reported before a client can connect.
Status TcpServer::StartServer(const netcore::Address& bind_address) {
  auto created = netcore::TcpSocket::Create(bind_address.family());
  if (!created.ok()) {
    return transport::ConvertSocketError(created.error(), "couldn't create TCP server socket");
  }
  // Refers into created, so it must not be used once the socket is moved into the BufferedSocket
  // below.
  const netcore::TcpSocket& socket = created.value();
  // The option affects binding, so it has to be set before Bind.
  if (auto reuse = socket.SetReusePort(true); !reuse.ok()) {
    return transport::ConvertSocketError(reuse.error(), "couldn't set SO_REUSEPORT on TCP socket");
  }
  if (auto bound = socket.Bind(bind_address); !bound.ok()) {
    qsl::string context("couldn't bind TCP server socket to local address ");
    context.append(bind_address.string());
    return transport::ConvertSocketError(bound.error(), context);
  }
  // The context is built even without a certificate, because the client's request decides on TLS
  // and HandleGroup then uses ssl_context_ without checking it.
  auto context = CreateSslContext(TLS_server_method());
  if (!context.ok()) {
    return context.convert_error(ErrorCode::TRANSPORT, "couldn't create SSL server context");
  }
  SSL_CTX* ctx = context->get();
  // Setting just one of the two still enters this block and reads both; the step is skipped only
  // when both are empty.
  if (!certificate_.empty() || !private_key_.empty()) {
    auto certificate = ReadCertificate(certificate_.c_str());
    if (!certificate.ok()) return certificate.convert_error(ErrorCode::PAYLOAD);
    if (auto set = SetSslCertificate(ctx, certificate->get()); !set.ok()) {
      return set.convert_error(ErrorCode::TRANSPORT);
    }
    auto key = ReadPrivateKey(private_key_.c_str());
    if (!key.ok()) return key.convert_error(ErrorCode::PAYLOAD);
    if (auto set = SetSslPrivateKey(ctx, key->get()); !set.ok()) {
      return set.convert_error(ErrorCode::TRANSPORT);
    }
  }
  // As a server, OpenSSL then does not ask clients for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static constexpr unsigned char kSessionIdContext[] = {'S', 'H', 'u', 'N', 'T'};
  // OpenSSL resumes a session only under the session id context it was created with.
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext));

  auto buffered = qsl::make_unique<BufferedSocket>(std::move(created).value(), metrics_);
  if (buffered == nullptr) throw std::bad_alloc();
  listen_socket_.reset();
  listen_socket_ = pool_.Add(std::move(buffered));
  if (auto listening = listen_socket_->socket().Listen(kListenBacklog); !listening.ok()) {
    return transport::ConvertSocketError(listening.error(), "couldn't listen on TCP server socket");
  }
  // Accepted streams set reading instead. The listener carries no stream data; HandleListenSocket
  // needs just the readable event and does the accepting itself.
  listen_socket_->watch_readable.store(true);
  ssl_context_.emplace(std::move(context).value());
  // Read back from the socket, so that binding to port 0 logs the port really in use.
  auto local = listen_socket_->socket().local_address();
  if (!local.ok()) {
    return transport::ConvertSocketError(local.error(), "couldn't determine local address");
  }
  Log(logging::Level::kInfo, [&] {
    qsl::string text("listening for incoming TCP connections on ");
    text.append(local->string());
    return text;
  });
  return {};
}

// Needs a started server, since the listening socket is used without a null check.
Result<netcore::Address, netcore::ErrorCode> TcpServer::local_address() const {
  return listen_socket_->socket().local_address();
}

// Runs at least one round, even with a timeout of 0, because the deadline is tested at the end.
// With block set, rounds repeat until the deadline; with block 0 the call also ends at the first
// poll that finds nothing.
void TcpServer::Process(std::uint64_t timeout_ms, std::uint8_t block) {
  // Without the cap, a timeout near the 64-bit maximum would wrap the sum and put the deadline in
  // the past.
  const std::uint64_t deadline = NowMs() + std::min(timeout_ms, kMaxTimeoutMs);
  while (true) {
    // Blocking polls wait in short steps, not for the whole timeout, so that handshake deadlines
    // are checked between them.
    Status polled = pool_.Select(block != 0 ? 1 : 0);
    const bool idle = polled.has_error() && polled.error().code == ErrorCode::TIMEOUT;
    if (polled.has_error() && !idle) {
      Log(logging::Level::kWarn,
          [&] { return FormatLog("TCP socket poll failed", polled.error()); });
      // Ends just this call; waiting streams and groups stay in place for the next one.
      return;
    }
    if (listen_socket_ != nullptr) HandleListenSocket();
    // Also after an idle poll: handshake deadlines must not wait for
    // socket activity.
    HandleConnections();
    if (idle && block == 0) return;
    if (NowMs() >= deadline) return;
  }
}

// An error on the listener is only logged, and accepting is still tried if the socket is readable.
void TcpServer::HandleListenSocket() {
  if (listen_socket_->has_error()) {
    Log(logging::Level::kWarn, [&] {
      return FormatLog("error on listening TCP socket", listen_socket_->check_status().error());
    });
  }
  // One readable event can stand for several waiting connections, so accepting goes on until
  // WOULD_BLOCK or another error.
  while (listen_socket_->last_events.load() & BufferedSocket::kReadable) {
    auto accepted = listen_socket_->socket().Accept(0);
    if (!accepted.ok()) {
      if (accepted.error().code == netcore::ErrorCode::WOULD_BLOCK) return;
      Log(logging::Level::kWarn, [&] {
        return FormatLog("TCP accept failed", transport::ConvertSocketError(accepted.error()));
      });
      return;
    }
    // Valid only until accepted is moved from below, so logging and socket options come first.
    const netcore::TcpSocket& socket = accepted.value();
    Log(logging::Level::kDebug, [&] { return FormatLog(socket, "new incoming TCP stream"); });
    (void)socket.SetTcpNodelay(true);
    (void)socket.SetKeepalive(true, 60000, 60000, 5);
    auto buffered = qsl::make_unique<BufferedSocket>(std::move(accepted).value(), metrics_);
    if (buffered == nullptr) throw std::bad_alloc();
    // Set before the socket joins the pool, so the next poll already finds them in place.
    buffered->read_limit = kHandshakeReadLimit;
    buffered->reading.store(true);
    IncomingConnection incoming;
    // The handshake deadline starts at accept, so a peer that sends nothing is covered too.
    incoming.timeout.emplace(handshake_timeout_ms_);
    incoming.socket = pool_.Add(std::move(buffered));
    incoming_.push_back(std::move(incoming));
  }
}

// Queues the refusal text and leaves the entry in incoming_, so that later rounds have time to
// send it. HandleIncoming drops the entry on a socket error or when its deadline passes.
void TcpServer::Reject(IncomingConnection& incoming, std::string_view response_text,
                       std::string_view log_text) {
  BufferedSocket& socket = *incoming.socket;
  {
    std::lock_guard lock(socket.write_mutex);
    (void)AppendTcpHandshakeResponse(socket.write_buffer(), &response_text);
  }
  // Nothing it sends matters any more: stop reading so that a chatty peer
  // costs nothing until the deadline closes it.
  socket.reading.store(false);
  socket.read_buf.clear();
  Log(logging::Level::kDebug, [&] { return FormatLog(socket.socket(), log_text); });
  CountTcpEvent(metrics_, TcpCounter::kStreamRejections);
  // Stops HandleIncoming from parsing the stream again and marks it for removal at its next
  // expiry.
  incoming.rejected = true;
}

// Returns true when the entry can leave incoming_: its socket failed, its time after a rejection
// ran out, or a group took the socket over.
bool TcpServer::HandleIncoming(IncomingConnection& incoming) {
  BufferedSocket& socket = *incoming.socket;
  // The first expiry rejects the stream and restarts the timer, the second drops it. With a
  // timeout of 1000 ms, a silent peer is refused after about 1000 ms and dropped after about 2000
  // ms, while one refused at 300 ms for bad input is dropped at about 1000 ms.
  if (incoming.timeout->expired()) {
    if (incoming.rejected) return true;
    Reject(incoming, "timed out during handshake",
           "incoming TCP stream timed out during handshake");
    incoming.timeout->reset_timeout();
    return false;
  }
  if (!socket.has_error() && socket.last_events.load() == 0) return false;
  if (socket.has_error()) {
    Log(logging::Level::kDebug, [&] {
      return FormatLog(socket.socket(), "incoming TCP stream failed during handshake",
                       socket.check_status().error());
    });
    return true;
  }
  // Comes after the error check, so a rejected stream whose socket fails is dropped at once and
  // does not wait for the deadline.
  if (incoming.rejected) return false;
  const ParsedRequest parsed = ParseTcpHandshakeRequest(socket.read_buf.span(), max_message_size_);
  // Nothing has been consumed, so the next attempt parses from the start of the buffer with more
  // bytes in it.
  if (parsed.status == ReadStatus::kIncomplete) return false;
  if (parsed.status == ReadStatus::kInvalid) {
    Reject(incoming, "invalid handshake", "incoming TCP stream provided invalid handshake");
    return false;
  }
  // Removes just the request; bytes that arrived behind it, such as the start of a TLS handshake,
  // stay for DoTlsHandshake.
  socket.read_buf.consume_front(parsed.record_length);
  const TcpHandshakeRequest& request = parsed.request;
  const SecurityLayer security = request.security ? 1 : 0;
  // The first stream with an identifier creates the group and fixes its security and socket count.
  // Later ones must agree with both and arrive before the group is complete; otherwise only the
  // new stream is rejected and the group goes on.
  auto found = negotiating_.find(request.identifier);
  if (found == negotiating_.end()) {
    NegotiatingConnection group;
    group.identifier = request.identifier;
    group.security = security;
    group.socket_count = request.socket_count;
    // The group takes over the first stream's running timer, so later streams do not extend the
    // deadline.
    group.timeout = incoming.timeout;
    found = negotiating_.emplace(request.identifier, std::move(group)).first;
    // Counted once for a group, not for each stream, to match the success and failure counts made
    // when the group ends.
    CountTcpEvent(metrics_, TcpCounter::kEstablishmentInitiations);
  } else if (found->second.complete || found->second.security != security ||
             found->second.socket_count != request.socket_count) {
    qsl::string text("mismatched handshake for identifier ");
    text.append(ClientIdToString(request.identifier));
    qsl::string log_text("incoming TCP stream provided ");
    log_text.append(text);
    Reject(incoming, text, log_text);
    return false;
  }
  Log(logging::Level::kDebug, [&] {
    qsl::string text("incoming TCP stream provided handshake with identifier ");
    text.append(ClientIdToString(request.identifier));
    return FormatLog(socket.socket(), text);
  });
  // Leaves incoming.socket empty, so the entry must go now, which returning true brings about.
  found->second.sockets.push_back(std::move(incoming.socket));
  return true;
}

// Streams come before groups, so that a group whose last stream was just parsed can complete in
// the same round. That stream's event is still set then, which gets the group past the activity
// check in HandleGroup.
void TcpServer::HandleConnections() {
  std::erase_if(incoming_, [this](IncomingConnection& incoming) { return HandleIncoming(incoming); });
  for (auto it = negotiating_.begin(); it != negotiating_.end();) {
    if (HandleGroup(it->second)) {
      it = negotiating_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns true when the group is finished, whether established or failed, and may be erased. One
// call can go from the last missing stream through the response to Establish.
bool TcpServer::HandleGroup(NegotiatingConnection& group) {
  std::optional<ErrorT<ErrorCode>> error;
  if (group.timeout->expired()) {
    error = MakeError(ErrorCode::TIMEOUT, group.complete
                                              ? "timed out during TLS handshake"
                                              : "timed out during TCP connection negotiation");
  }
  std::uint8_t activity = 0;
  for (const auto& socket : group.sockets) {
    activity |= socket->last_events.load();
    // One failed socket fails the whole group, and its error replaces a timeout found above.
    if (socket->has_error()) {
      activity |= BufferedSocket::kError;
      error = socket->check_status().error();
    }
  }
  // An expired deadline counts as an error, so it gets through here even when the sockets are
  // quiet.
  if (!error && activity == 0) return false;
  if (!error && !group.complete) {
    // With a socket count of 3, two streams wait here for the third until the deadline.
    if (group.sockets.size() != group.socket_count) return false;
    for (const auto& socket : group.sockets) {
      std::lock_guard lock(socket->write_mutex);
      // A null error text makes this the accepting response, while Reject passes a text. It is
      // queued on the streams before any TLS output, as the client expects it first.
      auto appended = AppendTcpHandshakeResponse(socket->write_buffer(), nullptr);
      if (appended.has_error()) error = appended.error();
    }
    group.complete = true;
    if (!error && group.security == 1) {
      Log(logging::Level::kDebug, [&] {
        qsl::string text("TCP connection using identifier ");
        text.append(ClientIdToString(group.identifier));
        text.append(" established, performing TLS handshake");
        return text;
      });
      // Creates one TLS object for each socket; group.ssl[i] belongs to group.sockets[i] from here
      // on.
      auto objects = StartTlsHandshake(ssl_context_->get(), true, group.sockets.size());
      if (objects.has_error()) {
        error = objects.error();
      } else {
        group.ssl = std::move(objects).value();
      }
    }
  }
  // Also reached in the round that completed the group, since handshake bytes may already be
  // buffered. A group without TLS has an empty ssl list and goes straight on.
  if (!error && !group.ssl.empty()) {
    bool finished = true;
    for (std::size_t i = 0; i < group.sockets.size() && !error; ++i) {
      auto step = DoTlsHandshake(*group.sockets[i], group.ssl[i].get());
      if (step.has_error()) {
        error = step.error();
      } else {
        // One unfinished stream holds the group back, but the loop still advances the others in
        // this round.
        finished = finished && step.value();
      }
    }
    if (!error && !finished) return false;
  }
  // Covers timeouts, socket errors and TLS failures alike; the erase that follows lets go of the
  // group's sockets.
  if (error) {
    Log(logging::Level::kDebug, [&] {
      qsl::string text("TCP server connection using identifier ");
      text.append(ClientIdToString(group.identifier));
      text.append(" failed: ");
      text.append(ErrorToString(*error));
      return text;
    });
    CountTcpEvent(metrics_, TcpCounter::kEstablishmentFailures);
    return true;
  }
  Establish(group);
  return true;
}

// Moves the sockets and TLS objects out of the group, which is of no further use afterwards and is
// erased by HandleConnections. The log line comes first because it reads the addresses from
// group.sockets.
void TcpServer::Establish(NegotiatingConnection& group) {
  Log(logging::Level::kInfo, [&] {
    qsl::string text = TcpOptionsToString(group.security, group.socket_count);
    text.append(" TCP server connection established using identifier ");
    text.append(ClientIdToString(group.identifier));
    text.append(" from remote address(es): ");
    text.append(SocketListToAddressString(std::span<const PooledSocket>(group.sockets), true));
    return text;
  });
  CountTcpEvent(metrics_, TcpCounter::kEstablishmentSuccesses);
  auto connection = qsl::make_unique<TcpConnection>(metrics_, /*seal_on_thread=*/true);
  if (connection == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < group.sockets.size(); ++i) {
    // The pooled handle gives up the socket first, then the pool hands over ownership. The raw
    // pointer stays valid because the owner is stored in the same connection below.
    BufferedSocket* raw = group.sockets[i].release();
    qsl::unique_ptr<BufferedSocket> owned = pool_.RemoveInternal(raw);
    TcpConnection::Stream stream;
    stream.socket = raw;
    if (!group.ssl.empty()) {
      // The same TLS state as a client stream: writers on other threads
      // need the mutex, the data path the plaintext buffer.
      stream.ssl.emplace(std::move(group.ssl[i]));
      stream.ssl_mutex = qsl::make_unique<std::mutex>();
      if (stream.ssl_mutex == nullptr) throw std::bad_alloc();
      stream.plaintext.emplace();
    }
    connection->streams().push_back(std::move(stream));
    // Pushed in step with streams(), so entry i here owns the socket that stream i points to.
    connection->owned_sockets().push_back(std::move(owned));
  }
  group.sockets.clear();
  group.ssl.clear();
  // The shard takes over the connection; from here on the server has no hold on its sockets.
  shards_[next_shard_]->AssignServerConnection(passkey<TcpServer>{}, std::move(connection));
  // Shards take turns: with two of them, connections go to 0, 1, 0 and so on.
  next_shard_ = (next_shard_ + 1) % shards_.size();
}

}  // namespace quendalith::shunt::connection
