/*
 * Opens one KCP connection, by dialling or by waiting for a peer, and passes messages to it. The
 * dialling path runs on the caller's thread; the listening path runs on a detached thread that
 * leaves its result for Accept to collect. Both tick a datagram session until it is established,
 * wrap it in a connection and publish that under `mutex_` together with the connected state. Where
 * locks nest, `mutex_` is taken first and the listen, address or limit mutex inside it. Errors
 * raised while `mutex_` is held are logged through a deferred log, after its release.
 */
#include "shunt/legacy/kcp.h"

#include <chrono>
#include <new>

#include "foundations/async_thread.h"
#include "foundations/isprintf.h"
#include "foundations/thread_affinity.h"
#include "foundations/udp_socket.h"
#include "shunt/datagram/ikcp_init.h"
#include "shunt/runtime/timed_tick.h"
#include "shunt/tcp/convert_socket_error_code.h"

namespace quendalith::shunt::transport {
namespace {

using logging::Category;
using logging::Level;

// The switch has no default, so a compiler that checks enum switches can report a family without a
// case; the last return covers values outside the enumerators.
const char* FamilyName(netcore::Address::Family family) {
  switch (family) {
    case netcore::Address::Family::IPV4: return "ipv4";
    case netcore::Address::Family::IPV6: return "ipv6";
    case netcore::Address::Family::UNSPECIFIED: return "unspec";
  }
  return "unknown";
}

// Turns a socket error into the transport's own error type: the code is converted and the message
// is prefixed with the step that failed.
ErrorT<ErrorCode> SocketFailure(const ErrorT<netcore::ErrorCode>& error, std::string_view context) {
  return ErrorT<ErrorCode>{ConvertSocketErrorCode(error.code),
                           result_detail::PrefixMessage(context, error.message)};
}

// Receives the session manager's establishment events during the wait;
// payloads that arrive before it ends are dropped (KCP retransmits them).
class EstablishmentCallbacks final : public datagram::SessionManager::Callbacks {
 public:
  void OnEstablishmentSuccess(datagram::Session* session) override { outcome = session; }
  void OnEstablishmentFailure(datagram::Session*, const ErrorT<ErrorCode>& error) override {
    outcome = error;
  }
  void OnReceiveApplicationPayload(datagram::Session*, datagram::ByteBuffer&&) override {}
  void OnKill(datagram::Session*) override {}
  void OnTick() override {}

  // Empty until the session succeeds or fails. It has no lock, so the callbacks must run on the
  // thread that waits. The wait loop looks at it once per pass, so a later event in the same pass
  // replaces an earlier one.
  std::optional<Result<datagram::Session*, ErrorCode>> outcome;
};

}  // namespace

Kcp::Kcp(const KcpParameters& parameters, const ThreadAffinityParameters& affinity,
         const logging::Logger& logger, InternalMetrics& metrics)
    : parameters_(parameters), thread_affinity_(affinity), logger_(logger), metrics_(metrics) {
  detail::EnableKcpTransportMetrics(metrics_);
  protocol::EnsureIkcpIsInitialized();
}

// While the state is listening, this Shutdown waits for the detached listen thread, which uses
// `this`; without that wait the thread could touch a destroyed object. The connection is then
// destroyed while the other members still exist.
Kcp::~Kcp() {
  Shutdown(ShutdownType::kBoth);
  connection_.reset();
}

// Also run by destructors: a line without memory to log it is dropped.
void Kcp::Info(const qsl::string& text) const {
  try {
    logger_.Log(Category::kNetStatus, Level::kInfo, text);
  } catch (const std::bad_alloc&) {
  }
}

// Takes the literal as it is, so no string is built here. Exceptions other than `bad_alloc` still
// reach the caller.
void Kcp::Info(const char* text) const {
  try {
    logger_.Log(Category::kNetStatus, Level::kInfo, text);
  } catch (const std::bad_alloc&) {
  }
}

// Returns a copy under a mutex of its own, so a caller need not wait for `mutex_`, which a
// Shutdown can hold for long. The address is not cleared by a failed Connect or by a shutdown.
std::optional<netcore::Address> Kcp::local_address() const {
  std::lock_guard lock(address_mutex_);
  return local_address_;
}

TransportResult Kcp::WaitForSessionEstablishment(detail::KcpSession& session,
                                                 const std::atomic<bool>& shutdown_requested,
                                                 const logging::Logger& logger) {
  EstablishmentCallbacks callbacks;
  auto& manager = session.session_manager();
  manager.SetCallbacks(callbacks);
  datagram::TimedTick::EnableMetrics(session.metrics());
  // The loop has no deadline of its own: it ends on success, failure or a requested shutdown. A
  // client's time limit is given to its session when that is created.
  while (!callbacks.outcome) {
    if (shutdown_requested.load()) return LogTransportError(logger, KTransportWasShutdown());
    manager.Tick();
    (void)session.ReadOne(10);
  }
  // The optional is known to be filled here, so this tests the result inside it; the double
  // dereference below yields the session pointer.
  if (!*callbacks.outcome) return LogTransportError(logger, callbacks.outcome->error());
  session.set_session(**callbacks.outcome);
  return {};
}

TransportResult Kcp::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("Kcp::Connect to %s with timeout %llu ms", address.string().c_str(),
                         static_cast<unsigned long long>(timeout_ms));
  });
  const Timeout deadline(std::min(timeout_ms, kMaxTimeoutMs));
  std::uint32_t state = kIdle;
  {
    std::lock_guard lock(mutex_);
    state = state_.load();
    // Checked and claimed under one lock, so of two simultaneous Connects only one finds the state
    // idle.
    if (state == kIdle) state_.store(kConnecting);
  }
  if (state == kListening) return Fail(KTransportAlreadyListening());
  if (state != kIdle) return Fail(KTransportAlreadyInUse());
  auto connected = ConnectSteps(address, deadline);
  if (!connected) {
    std::lock_guard lock(mutex_);
    // A Shutdown may have made the state final in the meantime. Only an untouched connecting state
    // goes back to idle, which lets a failed Connect be tried again.
    if (state_.load() == kConnecting) state_.store(kIdle);
  }
  return connected;
}

TransportResult Kcp::ConnectSteps(const netcore::Address& address, const Timeout& deadline) {
  Info(qsl::isprintf("creating UDP socket with family %s", FamilyName(address.family())));
  auto socket = netcore::UdpSocket::Create(address.family());
  if (!socket) return Fail(SocketFailure(socket.error(), "UDP socket failed"));
  // Port 0 lets the system choose a free port; the port it chose is read back from the datagram
  // layer further down.
  auto local = netcore::Address::Wildcard(address.family(), 0);
  if (!local) return Fail(SocketFailure(local.error(), {}));
  Info(qsl::isprintf("binding UDP socket to %s", local->string().c_str()));
  if (auto bound = socket->Bind(*local); !bound) {
    return Fail(SocketFailure(bound.error(), "UDP bind failed"));
  }
  Info("setting up KCP session");
  auto session = detail::KcpSession::Create(parameters_, std::move(*socket), logger_, metrics_);
  if (!session) return session.forward_error();
  if (auto bound_address = (*session)->datagram_layer().local_address()) {
    std::lock_guard lock(address_mutex_);
    local_address_ = *bound_address;
  }
  Info("initiating KCP session handshake");
  auto& manager = (*session)->session_manager();
  // The session gets what is left of the caller's timeout, not the full value: if 5000 ms were
  // asked for and the socket setup took 20, it gets 4980.
  auto* client = manager.CreateClientSession(
      address, parameters_.trusted_certificate,
      parameters_.insecure ? shunt::kInsecureSecurityLayer : shunt::kDtlsSecurityLayer,
      deadline.time_remaining_ms());
  manager.InitiateClientSession(client);
  if (auto established = WaitForSessionEstablishment(**session, shutdown_requested_, logger_);
      !established) {
    return established;
  }
  Info("setting up KCP connection");
  auto connection = StartConnection(std::move(*session));
  if (!connection) return connection.forward_error();
  std::unique_lock lock(mutex_);
  // Shutdown does not wait for a Connect in progress; it only sets the flag and the final state. A
  // connection finished after that must be closed here, because Shutdown never saw it.
  if (state_.load() == kShutDown) {
    lock.unlock();
    (*connection)->Shutdown(ShutdownCap());
    return Fail(KTransportWasShutdown());
  }
  // The pointer is stored before the state. Send and Recv read the state without the lock, and
  // once they see it connected they use the pointer at once.
  connection_ = std::move(*connection);
  state_.store(kConnected);
  lock.unlock();
  Info("Kcp::Connect successful");
  return {};
}

Kcp::ConnectionResult Kcp::StartConnection(qsl::unique_ptr<detail::KcpSession> session) {
  auto connection = detail::KcpConnection::Create(parameters_, logger_, std::move(session), metrics_);
  if (!connection) return connection.forward_error();
  // A connection that already reports itself started must not be started a second time.
  if (!(*connection)->started()) (*connection)->Start(thread_affinity_);
  Info("KCP connection established");
  return connection;
}

TransportResult Kcp::Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream) {
  // Loaded once, so both tests judge the same value. A shutdown right after the load does no harm
  // to the pointer: the connection stays allocated until the destructor.
  const std::uint32_t state = state_.load();
  if (state == kShutDown) return Fail(KTransportWasShutdown());
  if (state != kConnected) return Fail(KTransportNotConnected());
  return connection_->Send(data, length, stream);
}

Result<Message, ErrorCode> Kcp::Recv() {
  const std::uint32_t state = state_.load();
  if (state == kShutDown) return Fail(KTransportWasShutdown());
  if (state != kConnected) return Fail(KTransportNotConnected());
  return connection_->Recv();
}

void Kcp::Shutdown(ShutdownType type) {
  // Also run by destructors: without memory for the text no line is logged.
  try {
    Info(qsl::isprintf("Kcp::Shutdown with type %s", ShutdownTypeName(type)));
  } catch (const std::bad_alloc&) {
  }
  // Set before the lock and before any wait below: the establishment loop ends early only through
  // this flag. Set later, the wait for a listen thread that no peer contacts would not end.
  // Nothing clears it again.
  if (type == ShutdownType::kBoth) shutdown_requested_.store(true);
  std::unique_lock lock(mutex_);
  const std::uint32_t state = state_.load();
  switch (type) {
    case ShutdownType::kReceive:
      if (state == kConnected) connection_->ShutdownRecv();
      break;
    case ShutdownType::kSend:
      if (state == kConnected) {
        // Its markers may wait for room as long as the peer reads nothing;
        // a Shutdown with both ends that wait and must get the mutex. The
        // connection lives as long as the transport.
        detail::KcpConnection* connection = connection_.get();
        lock.unlock();
        connection->ShutdownSend(std::nullopt);
        Info("Kcp::Shutdown successful");
        return;
      }
      break;
    case ShutdownType::kBoth:
      // A repeated full shutdown does nothing, as when the destructor follows an explicit one.
      if (state == kShutDown) return;
      if (state == kConnected) connection_->Shutdown(ShutdownCap());
      // Waiting with `mutex_` held cannot deadlock, because the listen thread takes only
      // `listen_mutex_`. That mutex must be free during the wait, so it is locked only afterwards.
      if (state == kListening) {
        // The listen thread sees `shutdown_requested_` within one pass.
        WaitForListenResult(std::nullopt);
        std::lock_guard listen_lock(listen_mutex_);
        // A connection that no Accept has collected is shut here; a failed result is just dropped.
        if (listen_result_ && *listen_result_) (**listen_result_)->Shutdown();
        listen_result_.reset();
      }
      state_.store(kShutDown);
      break;
  }
  lock.unlock();
  Info("Kcp::Shutdown successful");
}

// Holds a point in time, not a duration, so successive shutdowns share one budget. Its separate
// mutex lets the limit be set while a Shutdown holds `mutex_`.
void Kcp::LimitShutdown(std::optional<Timeout> deadline) {
  std::lock_guard lock(limit_mutex_);
  shutdown_limit_ = deadline;
}

std::optional<std::uint64_t> Kcp::ShutdownCap() const {
  std::lock_guard lock(limit_mutex_);
  if (!shutdown_limit_) return std::nullopt;
  // With a limit of 500 ms set 200 ms ago, this gives about 300. An empty result means no limit
  // was set.
  return shutdown_limit_->time_remaining_ms();
}

TransportResult Kcp::Listen(const netcore::Address& address) {
  Info(qsl::isprintf("Kcp::Listen on %s", address.string().c_str()));
  Info(qsl::isprintf("creating UDP socket with family %s", FamilyName(address.family())));
  auto socket = netcore::UdpSocket::Create(address.family());
  if (!socket) return Fail(SocketFailure(socket.error(), "UDP socket creation failed"));
  // The socket and the session are set up without `mutex_` (both log);
  // the state is checked before and again once they stand.
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = state_.load() == kIdle;
  }
  if (!idle) return Fail(KTransportAlreadyInUse());
  Info(qsl::isprintf("binding UDP socket to %s", address.string().c_str()));
  if (auto bound = socket->Bind(address); !bound) {
    return Fail(SocketFailure(bound.error(), "UDP bind failed"));
  }
  Info("setting up KCP session");
  auto session = detail::KcpSession::Create(parameters_, std::move(*socket), logger_, metrics_);
  if (!session) return session.forward_error();
  // Declared before the lock: the line waits for its release, and a session
  // left unused goes after it.
  logging::DeferredLog log(logger_);
  std::lock_guard lock(mutex_);
  // Two Listens can both pass the first check, since the lock was released in between; the later
  // one stops here and its session is destroyed.
  if (state_.load() != kIdle) return DeferTransportError(log, KTransportAlreadyInUse());
  if (auto bound_address = (*session)->datagram_layer().local_address()) {
    std::lock_guard address_lock(address_mutex_);
    local_address_ = *bound_address;
  }
  {
    std::lock_guard listen_lock(listen_mutex_);
    // Set before the thread starts. Otherwise a waiter could find it false and take the missing
    // result for a finished listen.
    listen_running_ = true;
  }
  // Detached; the transport waits for its result before it goes away.
  (void)qsl::async_thread(
      quendalith::detail::ThreadAffinityThunk{}, thread_affinity_.temporary_threads_affinity_mask,
      [this](qsl::unique_ptr<detail::KcpSession> owned) { ListenThread(std::move(owned)); },
      std::move(*session));
  // Still under `mutex_`, so an Accept or Shutdown cannot see the idle state while the thread
  // runs. The thread may already have finished by now; its result stays until one of them takes
  // it.
  state_.store(kListening);
  log.Add(Category::kNetStatus, Level::kInfo, "Kcp::Listen successful");
  return {};
}

void Kcp::ListenThread(qsl::unique_ptr<detail::KcpSession> session) {
  Info("listening for incoming KCP session");
  session->session_manager().AllowNewIncomingConnections(true, 60000);
  auto established = WaitForSessionEstablishment(*session, shutdown_requested_, logger_);
  std::optional<ConnectionResult> result;
  if (established) {
    // One listen yields one connection, so further peers are turned off as soon as the first is
    // established.
    session->session_manager().AllowNewIncomingConnections(false, 0);
    Info("setting up KCP connection");
    result.emplace(StartConnection(std::move(session)));
  } else {
    result.emplace(established.forward_error());
  }
  // The result is built before this lock is taken, so starting the connection and logging do not
  // hold up waiters. Result and flag change together under it.
  std::lock_guard lock(listen_mutex_);
  listen_result_ = std::move(result);
  listen_running_ = false;
  // Notified under the lock: once a waiter sees the result, this thread no
  // longer touches the transport.
  listen_done_.notify_all();
}

// An empty timeout waits without limit, and 0 only reports whether the thread is done. The
// predicate covers spurious wake-ups and a result that came before the wait began.
bool Kcp::WaitForListenResult(std::optional<std::uint64_t> timeout_ms) {
  std::unique_lock lock(listen_mutex_);
  auto done = [&] { return !listen_running_; };
  if (!timeout_ms) {
    listen_done_.wait(lock, done);
    return true;
  }
  return listen_done_.wait_for(lock, std::chrono::milliseconds(*timeout_ms), done);
}

TransportResult Kcp::Accept(std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("Kcp::Accept with timeout %llu ms",
                         static_cast<unsigned long long>(timeout_ms));
  });
  std::uint32_t state = kIdle;
  {
    std::lock_guard lock(mutex_);
    state = state_.load();
  }
  if (state == kIdle || state == kConnecting) return Fail(KTransportNotListening());
  if (state == kConnected) return Fail(KTransportAlreadyInUse());
  if (state == kShutDown) return Fail(KTransportWasShutdown());
  // Waited without the transport's mutex and capped, so a Shutdown is never
  // held up by a long accept.
  if (!WaitForListenResult(std::min(timeout_ms, kMaxTimeoutMs))) {
    // The state stays listening after a timeout, so Accept can be called again and still collect a
    // peer that arrives later.
    return Fail(MakeError(ErrorCode::TIMEOUT, "accept timed out"));
  }
  logging::DeferredLog log(logger_);  // written once the locks are released
  std::lock_guard lock(mutex_);
  // `mutex_` was free during the wait, so the state read earlier may be out of date and is checked
  // again.
  if (state_.load() != kListening) return DeferTransportError(log, KTransportWasShutdown());
  std::lock_guard listen_lock(listen_mutex_);
  if (!listen_result_) return DeferTransportError(log, KTransportWasShutdown());
  ConnectionResult result = std::move(*listen_result_);
  listen_result_.reset();
  if (!result) {
    // A failed establishment uses up the listen; going back to idle allows a new Listen or
    // Connect.
    state_.store(kIdle);
    return DeferTransportError(log, result.error());
  }
  connection_ = std::move(*result);
  state_.store(kConnected);
  log.Add(Category::kNetStatus, Level::kInfo, "Kcp::Accept successful");
  return {};
}

}  // namespace quendalith::shunt::transport
