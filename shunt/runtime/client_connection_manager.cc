#include "shunt/runtime/client_connection_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include <openssl/rand.h>

#include "foundations/coarse_steady_clock.h"
#include "foundations/monotonic_micros.h"
#include "foundations/openssl_setup.h"
#include "foundations/resolve_address.h"
#include "foundations/spin_wait.h"
#include "shunt/runtime/client_connection.h"
#include "shunt/runtime/datagram_connector.h"
#include "shunt/runtime/tcp_connector.h"
#include "shunt/runtime/timed_tick.h"
#include "shunt/runtime/udp_datagram_layer.h"
#include "shunt/tcp/tcp_shard.h"

namespace quendalith::shunt {

using logging::Category;
using logging::Level;

namespace {

// The parts of a manager being started: without memory for one, Start fails
// as a whole rather than run with a null part.
template <typename T, typename... Args>
qsl::unique_ptr<T> MakePart(Args&&... args) {
  auto part = qsl::make_unique<T>(std::forward<Args>(args)...);
  if (part == nullptr) throw std::bad_alloc();
  return part;
}

// A network or dispatch thread that just handled a part of a burst waits
// this long awake before it sleeps: a thread woken from sleep starts tens
// of microseconds late, and the burst's next part usually comes sooner.
// Sparse traffic (single messages, credits, heartbeats) and idle
// connections leave the threads asleep.
constexpr std::int64_t kAwakeAfterTrafficUs = 200;
// A part of a burst: what a network thread read in one pass, or what a
// dispatch pass delivered.
constexpr std::size_t kAwakeAfterReadBytes = 4096;
constexpr int kAwakeAfterMessages = 16;

// The client's largest message: the whole 32-bit range.
constexpr std::uint64_t kMaxMessageSize = 4294967295u;

std::uint64_t NowMs() { return static_cast<std::uint64_t>(GetCurrentTimeMs()); }

ErrorT<ErrorCode> InvalidArgument(const char* message) {
  return ErrorT<ErrorCode>{ErrorCode::INVALID_ARGUMENT, message};
}

// One TCP shard's network thread. Waiting: it ticks and asks the manager
// for its next deadline (at most kLongestWaitUs, so that a missed wake-up
// delays nothing for long), then waits for its sockets until then. It
// ticks again when the deadline is due, when a Wake says something changed,
// and, while sockets are active, once per tick interval (the manager's
// checks of connections that change state on this thread). For
// kAwakeAfterTrafficUs after a socket was ready it waits awake. Busy polling
// (`wait` false, or `polling` for the shared TCP-and-UDP thread): tick,
// then poll for the rest of the budget (at least as long as the tick took).
class TcpShardRunner {
 public:
  static constexpr std::int64_t kLongestWaitUs = 250000;

  // `stopping` (may be null) ends the task once set; the owner wakes the
  // shard after setting it.
  TcpShardRunner(connection::TcpShard& shard, InternalMetrics& metrics, std::uint32_t interval_ms,
                 bool wait, const std::atomic<bool>* stopping, bool polling = false)
      : shard_(shard),
        stopping_(stopping),
        timed_tick_(MakePart<datagram::TimedTick>(metrics)),
        interval_ms_(interval_ms), wait_(wait), polling_(polling || !wait) {}

  bool operator()() {
    if (stopping_ != nullptr && stopping_->load(std::memory_order_seq_cst)) return false;
    if (polling_) {
      const std::uint64_t duration = timed_tick_->Time([this] { shard_.Tick(); });
      shard_.Process(std::max<std::uint64_t>(interval_ms_, duration), wait_ ? 1 : 0);
      return true;
    }
    const std::int64_t interval_us = static_cast<std::int64_t>(interval_ms_) * 1000;
    std::int64_t now = MonotonicMicros();
    if (tick_due_ || now >= deadline_us_ || (active_ && now - last_tick_us_ >= interval_us)) {
      (void)timed_tick_->Time([this] { shard_.Tick(); });
      last_tick_us_ = now;
      active_ = false;
      shard_.BeginWait();
      // A change during the tick may not be in what it saw: tick again.
      deadline_us_ = shard_.TakeWake() ? now
                                       : MonotonicMicros() + static_cast<std::int64_t>(
                                             shard_.NextTickDelayMicros(kLongestWaitUs));
    } else {
      shard_.BeginWait();
      if (shard_.TakeWake()) deadline_us_ = now;
    }
    now = MonotonicMicros();
    std::int64_t until = deadline_us_;
    if (active_) until = std::min(until, last_tick_us_ + interval_us);
    if (now < awake_until_us_) {
      shard_.PollAwakeUntil(std::min(until, awake_until_us_));
      now = MonotonicMicros();
    }
    bool active = false;
    tick_due_ = shard_.ProcessOnce(static_cast<std::uint64_t>(std::max<std::int64_t>(0, until - now)),
                                   &active);
    active_ = active_ || active;
    if (shard_.read_last_pass() >= kAwakeAfterReadBytes) {
      awake_until_us_ = MonotonicMicros() + kAwakeAfterTrafficUs;
    }
    return true;
  }

 private:
  connection::TcpShard& shard_;
  const std::atomic<bool>* stopping_;
  qsl::unique_ptr<datagram::TimedTick> timed_tick_;  // movable task
  std::uint32_t interval_ms_;
  bool wait_;
  bool polling_;
  bool tick_due_ = true;
  bool active_ = false;  // a socket was ready since the last tick
  std::int64_t last_tick_us_ = 0;
  std::int64_t deadline_us_ = 0;
  // Until then the sockets are polled without waiting (traffic was seen).
  std::int64_t awake_until_us_ = 0;
};

// One UDP shard read by one socket driver. Waiting (`deadlines`): it
// sleeps until the session manager's next deadline, a datagram or a
// wake-up; `stopping` (may be null) ends the task once set, and the owner
// wakes the manager after setting it. Otherwise: tick, then read for the
// budget (buffered sends leave at the tick, so those shards keep ticking).
class SocketDriverRunner {
 public:
  SocketDriverRunner(datagram::DatagramLayer& layer, datagram::SessionManagerInterface& manager,
                     InternalMetrics& metrics, std::uint32_t interval_ms, bool wait,
                     bool deadlines = false, const std::atomic<bool>* stopping = nullptr)
      : driver_(MakePart<datagram::SocketDriver>(layer, manager, metrics)),
        stopping_(stopping), interval_ms_(interval_ms), wait_(wait), deadlines_(deadlines) {}

  bool operator()() {
    if (stopping_ != nullptr && stopping_->load(std::memory_order_seq_cst)) return false;
    if (wait_ && deadlines_) {
      driver_->WaitingPass(interval_ms_);
    } else {
      (*driver_)(interval_ms_, wait_ ? 1 : 0);
    }
    return true;
  }

 private:
  qsl::unique_ptr<datagram::SocketDriver> driver_;  // movable task
  const std::atomic<bool>* stopping_;
  std::uint32_t interval_ms_;
  bool wait_;
  bool deadlines_;
};

// Socket errors of the UDP set-up: an invalid argument or state stays
// INVALID_ARGUMENT, everything else is a TRANSPORT failure.
ErrorT<ErrorCode> FromSocketError(const ErrorT<netcore::ErrorCode>& error) {
  return ErrorT<ErrorCode>{error.code == netcore::ErrorCode::INVALID_STATE ? ErrorCode::INVALID_ARGUMENT
                                                                           : ErrorCode::TRANSPORT,
                           error.message};
}

}  // namespace

// --- ClientConnectionManager

Result<qsl::unique_ptr<ClientConnectionManager>, ErrorCode> ClientConnectionManager::Create(
    const Parameters& parameters, std::shared_ptr<logging::Logger> logger) {
  ExecutionParameters execution = parameters.execution;
  if (execution.single_thread) {
    execution.udp_concurrency = std::min<std::uint32_t>(execution.udp_concurrency, 1);
    execution.tcp_concurrency = std::min<std::uint32_t>(execution.tcp_concurrency, 1);
  }
  if (execution.udp_concurrency == 0 && execution.tcp_concurrency == 0) {
    return InvalidArgument("UDP and TCP both disabled");
  }
  if (execution.udp_concurrency > 0 && parameters.session_stack_factory == nullptr) {
    return InvalidArgument("no session stack factory for the UDP shards");
  }
  if (execution.without_threads) {
    return InvalidArgument("running the runtime without threads is not supported");
  }
  if (parameters.protocol_factory == nullptr) return InvalidArgument("no protocol factory");
  if (!logger) return InvalidArgument("no logger");
  auto bind = ResolveAddress(parameters.link.bind_host, parameters.link.bind_port, 0);
  if (!bind) return bind.error();

  auto impl = qsl::make_shared<detail::ConnectionManagerImpl>(parameters, execution,
                                                              std::move(logger));
  EnsureSslIsInitialized();
  impl->SeedUdpShardCounter();
  if (auto started = impl->Start(*bind); !started) {
    impl->Shutdown();
    return started.error();
  }
  auto manager =
      qsl::make_unique<ClientConnectionManager>(passkey<ClientConnectionManager>(), impl);
  if (manager == nullptr) {
    impl->Shutdown();
    throw std::bad_alloc();
  }
  return manager;
}

ClientConnectionManager::ClientConnectionManager(passkey<ClientConnectionManager>,
                                                 std::shared_ptr<detail::ConnectionManagerImpl> impl)
    : impl_(std::move(impl)) {}

ClientConnectionManager::~ClientConnectionManager() { impl_->Shutdown(); }

ConnectionFuture ClientConnectionManager::InitiateClientConnection(
    const qsl::string& host, std::uint16_t port, const ClientConnectionParameters& parameters,
    std::shared_ptr<logging::Logger> logger, Connection::Callbacks callbacks,
    const BinaryLoggerParameters& protocol_log) {
  impl_->ReleaseDisconnectedConnections();
  const std::uint64_t shard_index = impl_->PickShard(parameters);
  auto future = MakePart<detail::ConnectionFutureImpl>();
  future->start = [shard_index, host, port, parameters, logger = std::move(logger),
                   callbacks = std::move(callbacks), protocol_log,
                   runtime = impl_](CompletionCallback completion) {
    return runtime->StartConnection(shard_index, host, port, parameters, logger, callbacks,
                                    protocol_log, std::move(completion));
  };
  return ConnectionFuture(std::move(future));
}

InternalMetrics::MetricSamples ClientConnectionManager::GetMetricSamples() {
  return impl_->GetMetricSamples();
}

void ClientConnectionManager::LimitGracefulShutdown(std::uint64_t timeout_ms) {
  impl_->LimitGracefulShutdown(timeout_ms);
}

// --- ConnectionManagerImpl

namespace detail {

ConnectionManagerImpl::ConnectionManagerImpl(const ClientConnectionManager::Parameters& parameters,
                                             const ExecutionParameters& execution,
                                             std::shared_ptr<logging::Logger> logger)
    : graceful_shutdown_timeout_ms_(
          std::min<std::uint64_t>(parameters.graceful_shutdown_timeout_ms, kMaxTimeoutMs)),
      execution_(execution),
      logger_(std::move(logger)),
      last_sample_ms_(NowMs()),
      protocol_factory_(parameters.protocol_factory),
      session_stack_factory_(parameters.session_stack_factory),
      link_(parameters.link),
      shard_coordinator_(metrics_, global_protocol_state_),
      tasks_(std::in_place, !execution.without_threads) {}

ConnectionManagerImpl::~ConnectionManagerImpl() {
  // The dispatch threads wait on their queues and the TCP shards on their
  // sockets: end both waits before the threads are joined.
  StopThreads();
}

void ConnectionManagerImpl::StopThreads() {
  if (!tasks_) return;
  for (auto& shard : shards_) shard->dispatch_queue.shutdown();
  stopping_.store(true, std::memory_order_seq_cst);
  for (auto& tcp_shard : tcp_shards_) tcp_shard->Wake();
  for (auto& manager : session_managers_) {
    if (concurrency::WakeEvent* wake = manager->wake_event()) wake->Wake();
  }
  tasks_.reset();  // joins every thread
}

void ConnectionManagerImpl::SeedUdpShardCounter() {
  // UDP connections start at a random shard.
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1) seed = 0;
  next_udp_shard_.store(seed);
}

std::uint64_t ConnectionManagerImpl::PickShard(const ClientConnectionParameters& parameters) {
  const std::uint64_t udp = session_managers_.size();
  const std::uint64_t tcp = tcp_shards_.size();
  // A kind the runtime lacks goes to a shard of the other kind, whose
  // manager refuses it as an unsupported transport.
  if (parameters.requested_settings.tcp_settings.has_value() ? tcp > 0 : udp == 0) {
    return udp + next_tcp_shard_.fetch_add(1) % tcp;
  }
  return next_udp_shard_.fetch_add(1) % udp;
}

void ConnectionManagerImpl::AddShard(qsl::unique_ptr<Shard> shard) {
  // Kept before its task starts: a failed push must not free a shard that
  // a running task reads.
  Shard* raw = shard.get();
  shards_.push_back(std::move(shard));
  if (!execution_.inline_callbacks) {
    tasks_->add_task(execution_.affinity_mask, [this, raw] { return RunDispatch(*raw); });
  }
}

Result<result_detail::PlaceholderT, ErrorCode> ConnectionManagerImpl::CreateUdpShards(
    const netcore::Address& bind) {
  auto socket = netcore::UdpSocket::Create(bind.family());
  if (!socket) return FromSocketError(socket.error());
  if (link_.udp_send_buffer_size != 0) {
    if (auto r = socket->SetSendBufferSize(link_.udp_send_buffer_size); !r) {
      logger_->LogComputed(Category::kNetStatus, Level::kWarn, [&] {
        return qsl::string("error setting UDP send buffer size: ") + r.error().message;
      });
    }
  }
  // Without a size of the caller's, a buffer that holds a peer's burst:
  // the system default holds under a hundred datagrams, and each one
  // dropped beyond it stalls its stream until a resend.
  const std::uint32_t receive_buffer =
      link_.udp_receive_buffer_size != 0 ? link_.udp_receive_buffer_size : kDefaultUdpReceiveBufferBytes;
  {
    if (auto r = socket->SetRecvBufferSize(receive_buffer); !r) {
      logger_->LogComputed(Category::kNetStatus, Level::kWarn, [&] {
        return qsl::string("error setting UDP receive buffer size: ") + r.error().message;
      });
    }
  }
  if (auto r = socket->SetReusePort(true); !r) return FromSocketError(r.error());
  if (auto r = socket->Bind(bind); !r) return FromSocketError(r.error());
  if (auto local = socket->local_address()) {
    udp_local_address_ = *local;
    logger_->LogComputed(Category::kNetStatus, Level::kInfo,
                         [&] { return qsl::string("UDP socket bound to ") + local->string(); });
  }
  auto layer = datagram::UdpDatagramLayer::Create(std::move(*socket), link_.buffered_udp_send);
  if (!layer) return FromSocketError(layer.error());
  auto udp_layer = MakePart<datagram::UdpDatagramLayer>(std::move(*layer));
  // A session that times out against a port with nothing behind it says so.
  udp_layer->ReportPortUnreachable();
  datagram_layer_ = std::move(udp_layer);
  datagram_coordinator_ =
      session_stack_factory_->CreateShardCoordinator(*datagram_layer_, *logger_, metrics_);
  if (datagram_coordinator_ == nullptr) throw std::bad_alloc();

  const std::uint32_t u = execution_.udp_concurrency;
  const std::uint64_t count =
      u == 1 ? 1 : execution_.inline_callbacks ? u - 1 : std::max<std::uint32_t>(1, u / 2);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto shard = MakePart<Shard>();
    auto manager = session_stack_factory_->CreateSessionManager(
        count, i, *datagram_coordinator_, *datagram_layer_, *logger_, metrics_);
    if (manager == nullptr) throw std::bad_alloc();
    shard->connection_manager = MakePart<connection::ConnectionManager>(
        *protocol_factory_, nullptr, shard_coordinator_,
        connection::DatagramConnector::Create(*manager), *logger_, metrics_);
    session_managers_.push_back(std::move(manager));
    AddShard(std::move(shard));
  }
  return {};
}

void ConnectionManagerImpl::CreateTcpShards() {
  const std::uint32_t t = execution_.tcp_concurrency;
  const std::size_t count =
      execution_.inline_callbacks ? t : std::max<std::uint32_t>(1, (t + 1) / 2);
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = MakePart<Shard>();
    auto tcp_shard = MakePart<connection::TcpShard>(*logger_, metrics_, kMaxMessageSize);
    shard->connection_manager = MakePart<connection::ConnectionManager>(
        *protocol_factory_, nullptr, shard_coordinator_,
        connection::TcpConnector::Create(*tcp_shard), *logger_, metrics_);
    tcp_shards_.push_back(std::move(tcp_shard));
    AddShard(std::move(shard));
  }
}

void ConnectionManagerImpl::RunUdpShards() {
  const std::uint32_t u = execution_.udp_concurrency;
  const bool wait = !execution_.busy_poll;
  if (u == 0) return;
  if (u == 1) {
    tasks_->add_task(execution_.affinity_mask,
                     SocketDriverRunner(*datagram_layer_, *session_managers_.front(), metrics_,
                                        execution_.udp_tick_interval_ms, wait,
                                        !link_.buffered_udp_send, &stopping_));
    return;
  }
  qsl::vector<datagram::SessionManagerInterface*> managers;
  for (auto& m : session_managers_) managers.push_back(m.get());
  sharded_driver_ = MakePart<datagram::ShardedSocketDriver>(
      *datagram_layer_, *datagram_coordinator_, execution_.routed_queue_capacity, managers, metrics_);
  datagram::ShardedSocketDriver* driver = sharded_driver_.get();
  const std::uint64_t interval = execution_.udp_tick_interval_ms;
  tasks_->add_task(execution_.affinity_mask, [driver, interval, wait] {
    driver->SocketRead(interval, wait ? 1 : 0);
    return true;
  });
  for (std::uint64_t i = 0; i < managers.size(); ++i) {
    tasks_->add_task(execution_.affinity_mask, [driver, i, interval, wait] {
      driver->ShardRead(i, interval, wait ? 1 : 0);
      return true;
    });
  }
}

void ConnectionManagerImpl::RunTcpShards() {
  for (auto& tcp_shard : tcp_shards_) {
    tasks_->add_task(execution_.affinity_mask,
                     TcpShardRunner(*tcp_shard, metrics_, execution_.tcp_tick_interval_ms,
                                    !execution_.busy_poll, &stopping_));
  }
}

void ConnectionManagerImpl::RunTcpAndUdpInOneThread() {
  // The UDP side needs its ticks: the shared thread keeps polling.
  auto tcp = std::make_shared<TcpShardRunner>(*tcp_shards_.front(), metrics_,
                                              execution_.tcp_tick_interval_ms, !execution_.busy_poll,
                                              nullptr, true);
  auto udp = std::make_shared<SocketDriverRunner>(*datagram_layer_, *session_managers_.front(),
                                                  metrics_, execution_.udp_tick_interval_ms,
                                                  !execution_.busy_poll);
  tasks_->add_task(execution_.affinity_mask, [tcp, udp] {
    (*tcp)();
    (*udp)();
    return true;
  });
}

Result<result_detail::PlaceholderT, ErrorCode> ConnectionManagerImpl::Start(
    const netcore::Address& bind) {
  datagram::TimedTick::EnableMetrics(metrics_);
  try {
    if (execution_.udp_concurrency > 0) {
      if (auto created = CreateUdpShards(bind); !created) return created;
    }
    if (execution_.tcp_concurrency > 0) CreateTcpShards();
    if (execution_.single_thread && !session_managers_.empty() && !tcp_shards_.empty()) {
      RunTcpAndUdpInOneThread();
    } else {
      RunUdpShards();
      RunTcpShards();
    }
  } catch (const std::system_error& e) {
    return ErrorT<ErrorCode>{ErrorCode::TRANSPORT, qsl::string("cannot start a thread: ") + e.what()};
  } catch (const std::bad_alloc&) {
    ErrorT<ErrorCode> error{ErrorCode::TRANSPORT, {}};
    try {
      error.message = "out of memory";
    } catch (const std::bad_alloc&) {
    }
    return error;
  }
  return {};
}

bool ConnectionManagerImpl::RunDispatch(Shard& shard) {
  // Waits for work: the queue's shutdown (StopThreads) ends the wait.
  std::optional<ConnectionImpl*> taken = shard.dispatch_queue.try_pop();
  if (!taken && !execution_.busy_poll) {
    const std::int64_t now = MonotonicMicros();
    if (now < shard.awake_until_us) {
      (void)YieldUntil(
          [&shard] { return shard.dispatch_queue.size() > 0 || shard.dispatch_queue.is_shut_down(); },
          std::chrono::microseconds(shard.awake_until_us - now));
    }
    taken = shard.dispatch_queue.pop();
  }
  if (taken) {
    if ((*taken)->HandleEvents() >= kAwakeAfterMessages) {
      shard.awake_until_us = MonotonicMicros() + kAwakeAfterTrafficUs;
    }
    return true;
  }
  return execution_.busy_poll || !shard.dispatch_queue.is_shut_down();
}

bool ConnectionManagerImpl::Schedule(ConnectionImpl* connection, std::uint64_t shard_id) {
  if (shard_id >= shards_.size()) shard_id = 0;
  auto& queue = shards_[shard_id]->dispatch_queue;
  // A shut-down queue (the runtime is stopping) drops it; otherwise a
  // failure was want of memory for the queue's blocks.
  return queue.push(connection) || queue.is_shut_down();
}

std::shared_ptr<ConnectionImpl> ConnectionManagerImpl::StartConnection(
    std::uint64_t shard_index, const qsl::string& host, std::uint16_t port,
    const ClientConnectionParameters& parameters, std::shared_ptr<logging::Logger> logger,
    const Connection::Callbacks& callbacks, const BinaryLoggerParameters& protocol_log,
    CompletionCallback completion) {
  auto connection_metrics = std::make_shared<InternalMetrics>();
  const std::atomic<bool>* cancelled = parameters.connect_cancelled;
  auto address = ResolveAddress(
      host, port, parameters.connection_timeout_ms,
      cancelled == nullptr ? qsl::function<bool()>()
                           : qsl::function<bool()>([cancelled] { return cancelled->load(); }));
  if (!address) {
    completion(address.error());
    return nullptr;
  }
  auto self = shared_from_this();
  auto object = qsl::make_shared<ConnectionImpl>(
      logger, connection_metrics, self, callbacks, execution_.inline_callbacks, std::move(completion),
      [this](ConnectionImpl* c, std::uint64_t shard_id) { return Schedule(c, shard_id); });
  {
    // Kept before the shard learns of it: the shard calls back into it
    // until it completes, also when what follows runs out of memory.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.push_back(object);
  }
  object->set_manager_connection(shards_[shard_index]->connection_manager->InitiateClientConnection(
      *address, parameters, *object, logger, connection_metrics, protocol_log));
  return object;
}

void ConnectionManagerImpl::ReleaseDisconnectedConnections() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  std::erase_if(connections_, [](const std::shared_ptr<ConnectionImpl>& c) { return c->completed(); });
}

std::size_t ConnectionManagerImpl::connection_count() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_.size();
}

void ConnectionManagerImpl::LimitGracefulShutdown(std::uint64_t timeout_ms) {
  std::uint64_t current = graceful_shutdown_timeout_ms_.load();
  while (timeout_ms < current &&
         !graceful_shutdown_timeout_ms_.compare_exchange_weak(current, timeout_ms)) {
  }
}

void ConnectionManagerImpl::Shutdown() {
  if (!tasks_) return;  // already shut down
  const std::uint64_t start = NowMs();
  const std::uint64_t deadline = start + graceful_shutdown_timeout_ms_.load();
  for (auto& shard : shards_) shard->connection_manager->AllowNewIncomingConnections(false, 0);
  for (auto& shard : shards_) {
    const std::uint64_t now = NowMs();
    shard->connection_manager->WaitForGracefulShutdown(now < deadline ? deadline - now : 0);
  }
  StopThreads();
  ReleaseDisconnectedConnections();
  qsl::vector<std::shared_ptr<ConnectionImpl>> remaining;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    remaining.swap(connections_);
  }
  if (!remaining.empty()) {
    logger_->LogComputed(Category::kNetStatus, Level::kError, [] {
      return qsl::string("shutting down connection manager before all connections are shutdown");
    });
  }
}

InternalMetrics::MetricSamples ConnectionManagerImpl::GetMetricSamples() {
  std::lock_guard<std::mutex> lock(sample_mutex_);
  const std::uint64_t now = NowMs();
  const std::uint64_t interval = now > last_sample_ms_ ? now - last_sample_ms_ : 0;
  last_sample_ms_ = now;
  return metrics_.GetMetricSamples(interval);
}

}  // namespace detail
}  // namespace quendalith::shunt
