#include "shunt/runtime/client_connection_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "foundations/coarse_steady_clock.h"
#include "foundations/openssl_setup.h"
#include "foundations/resolve_address.h"
#include "shunt/runtime/client_connection.h"
#include "shunt/runtime/timed_tick.h"

namespace quendalith::shunt {

using logging::Category;
using logging::Level;

namespace {

// The client's largest message: the whole 32-bit range.
constexpr std::uint64_t kMaxMessageSize = 4294967295u;

std::uint64_t NowMs() { return static_cast<std::uint64_t>(GetCurrentTimeMs()); }

ErrorT<ErrorCode> InvalidArgument(const char* message) {
  return ErrorT<ErrorCode>{ErrorCode::INVALID_ARGUMENT, message};
}

// One TCP shard's network thread: tick, then poll for the rest of the
// budget (at least as long as the tick took).
class TcpShardRunner {
 public:
  TcpShardRunner(connection::TcpShard& shard, InternalMetrics& metrics, std::uint32_t interval_ms,
                 bool wait)
        : shard_(shard),
        timed_tick_(qsl::make_unique<datagram::TimedTick>(metrics)),
        interval_ms_(interval_ms), wait_(wait) {}

  bool operator()() {
    const std::uint64_t duration = timed_tick_->Time([this] { shard_.Tick(); });
    shard_.Process(std::max<std::uint64_t>(interval_ms_, duration), wait_ ? 1 : 0);
    return true;
  }

 private:
  connection::TcpShard& shard_;
  qsl::unique_ptr<datagram::TimedTick> timed_tick_;  // movable task
  std::uint32_t interval_ms_;
  bool wait_;
};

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
  if (execution.udp_concurrency > 0) {
    return InvalidArgument("UDP transport is not supported by this runtime: use TCP");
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
  if (auto started = impl->Start(); !started) {
    impl->Shutdown();
    return started.error();
  }
  return qsl::make_unique<ClientConnectionManager>(passkey<ClientConnectionManager>(),
                                                   std::move(impl));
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
  // Only TCP shards exist; a request for UDP fails in the manager as an
  // unsupported transport.
  const std::uint64_t shard_index = impl_->NextTcpShard();
  auto future = qsl::make_unique<detail::ConnectionFutureImpl>();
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
      shard_coordinator_(metrics_, global_protocol_state_),
      tasks_(std::in_place, !execution.without_threads) {}

ConnectionManagerImpl::~ConnectionManagerImpl() = default;

Result<result_detail::PlaceholderT, ErrorCode> ConnectionManagerImpl::Start() {
  const std::uint32_t t = execution_.tcp_concurrency;
  const std::size_t count =
      execution_.inline_callbacks ? t : std::max<std::uint32_t>(1, (t + 1) / 2);
  datagram::TimedTick::EnableMetrics(metrics_);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      auto shard = qsl::make_unique<Shard>();
      auto tcp_shard = qsl::make_unique<connection::TcpShard>(*logger_, metrics_, kMaxMessageSize);
      shard->connection_manager = qsl::make_unique<connection::ConnectionManager>(
          *protocol_factory_, nullptr, shard_coordinator_, tcp_shard.get(), *logger_, metrics_);
      tcp_shards_.push_back(std::move(tcp_shard));
      if (!execution_.inline_callbacks) {
        Shard* raw = shard.get();
        tasks_->add_task(execution_.affinity_mask, [this, raw] {
          RunDispatch(*raw);
          return true;
        });
      }
      shards_.push_back(std::move(shard));
    }
    for (auto& tcp_shard : tcp_shards_) {
      tasks_->add_task(execution_.affinity_mask,
                       TcpShardRunner(*tcp_shard, metrics_, execution_.tcp_tick_interval_ms,
                                      !execution_.busy_poll));
    }
  } catch (const std::system_error& e) {
    return ErrorT<ErrorCode>{ErrorCode::TRANSPORT, qsl::string("cannot start a thread: ") + e.what()};
  }
  return {};
}

void ConnectionManagerImpl::RunDispatch(Shard& shard) {
  std::optional<ConnectionImpl*> taken = execution_.busy_poll
                                             ? shard.dispatch_queue.try_pop()
                                             : shard.dispatch_queue.pop_for(std::chrono::milliseconds(1));
  if (taken) (*taken)->HandleEvents();
}

void ConnectionManagerImpl::Schedule(ConnectionImpl* connection, std::uint64_t shard_id) {
  if (shard_id >= shards_.size()) shard_id = 0;
  // Fails only once the queue was shut down (the runtime is stopping).
  (void)shards_[shard_id]->dispatch_queue.push(connection);
}

std::shared_ptr<ConnectionImpl> ConnectionManagerImpl::StartConnection(
    std::uint64_t shard_index, const qsl::string& host, std::uint16_t port,
    const ClientConnectionParameters& parameters, std::shared_ptr<logging::Logger> logger,
    const Connection::Callbacks& callbacks, const BinaryLoggerParameters& protocol_log,
    CompletionCallback completion) {
  auto connection_metrics = std::make_shared<InternalMetrics>();
  auto address = ResolveAddress(host, port, parameters.connection_timeout_ms);
  if (!address) {
    completion(address.error());
    return nullptr;
  }
  auto self = shared_from_this();
  auto object = qsl::make_shared<ConnectionImpl>(
      logger, connection_metrics, self, callbacks, execution_.inline_callbacks, std::move(completion),
      [this](ConnectionImpl* c, std::uint64_t shard_id) { Schedule(c, shard_id); });
  object->set_manager_connection(shards_[shard_index]->connection_manager->InitiateClientConnection(
      *address, parameters, *object, logger, connection_metrics, protocol_log));
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.push_back(object);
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

void ConnectionManagerImpl::Shutdown() {
  if (!tasks_) return;  // already shut down
  const std::uint64_t start = NowMs();
  const std::uint64_t deadline = start + graceful_shutdown_timeout_ms_;
  for (auto& shard : shards_) shard->connection_manager->AllowNewIncomingConnections(false, 0);
  for (auto& shard : shards_) {
    const std::uint64_t now = NowMs();
    shard->connection_manager->WaitForGracefulShutdown(now < deadline ? deadline - now : 0);
  }
  for (auto& shard : shards_) shard->dispatch_queue.shutdown();
  tasks_.reset();  // joins every thread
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
