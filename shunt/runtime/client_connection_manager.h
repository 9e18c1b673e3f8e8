// ClientConnectionManager: the client runtime of the modular networking
// stack. Behind it, ConnectionManagerImpl owns one UDP socket shared by the
// UDP shards (each a session manager with its connection manager), the TCP
// shards (each a TCP shard with its connection manager), a dispatch queue
// of client connection objects per shard, the threads that tick them and
// run the dispatch queues, and the list of connection objects it made. The
// UDP shards come first, so a shard's index is its connection manager's id.
//
// Threads (as the network layer configures it): one socket driver (UDP) or
// TCP shard runner and, unless callbacks run inline, one dispatch thread
// per shard; all apply `affinity_mask`. User callbacks run on the dispatch
// threads (or on the shard threads with `inline_callbacks`). A single UDP
// shard with unbuffered sends waits for its socket, its session manager's
// next deadline or a wake-up, ticking every `udp_tick_interval_ms` only
// while datagrams arrive; several UDP shards, buffered sends and the shared
// TCP-and-UDP thread tick every interval.
//
// A connection goes to a TCP shard when its requested settings hold the TCP
// group, else to a UDP shard (round robin from a random one); a runtime
// without shards of that kind fails the connection with INVALID_ARGUMENT
// "unsupported transport". `without_threads` is refused.
//
// Destruction requests nothing by itself: destroy the `Connection` handles
// first (a graceful shutdown each), then the manager, which waits up to
// `graceful_shutdown_timeout_ms` in all for those shutdowns, then stops.
#ifndef QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_MANAGER_H_
#define QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundations/blocking_relaxed_queue.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/task_repeater.h"
#include "shunt/runtime/client_connection_parameters.h"
#include "shunt/runtime/connection.h"
#include "shunt/runtime/connection_manager.h"
#include "shunt/runtime/session_manager_interface.h"
#include "shunt/runtime/socket_driver.h"

namespace quendalith::shunt::connection {
class TcpShard;
}

namespace quendalith::shunt {

struct ExecutionParameters {
  std::uint64_t affinity_mask = 0;  // bit i = CPU i; 0 leaves it unchanged
  std::uint32_t udp_concurrency = 0;
  std::uint32_t udp_tick_interval_ms = 1;
  // TCP shards: ceil(t / 2) (at least 1), or t with inline callbacks.
  std::uint32_t tcp_concurrency = 1;
  // Time budget of one polling pass between two shard ticks.
  std::uint32_t tcp_tick_interval_ms = 1;
  bool single_thread = false;  // each non-zero concurrency counts as 1
  bool inline_callbacks = false;
  bool without_threads = false;
  bool busy_poll = false;  // no task ever waits
  std::uint32_t routed_queue_capacity = 1024;
};

struct LinkParameters {
  qsl::string bind_host = "0.0.0.0";
  std::uint16_t bind_port = 0;
  std::uint32_t udp_send_buffer_size = 0;
  // 0: kDefaultUdpReceiveBufferBytes (the system caps it at its maximum).
  std::uint32_t udp_receive_buffer_size = 0;
  bool buffered_udp_send = false;
};

inline constexpr std::uint32_t kDefaultUdpReceiveBufferBytes = 4u << 20;

namespace detail {
class ConnectionManagerImpl;
}

class ClientConnectionManager {
 public:
  struct Parameters {
    ExecutionParameters execution;
    LinkParameters link;
    // Time the destructor waits, in all, for graceful shutdowns; capped at
    // seven days.
    std::uint64_t graceful_shutdown_timeout_ms = 5000;
    // Builds the negotiated protocols of every connection; not owned, must
    // outlive the manager (and every Connection it hands out). The network
    // layer passes a static protocol::ProtocolFactoryImpl.
    connection::ConnectionProtocolFactory* protocol_factory = nullptr;
    // Builds the session managers of the UDP shards and their coordinator;
    // not owned, must outlive the manager. Needed when UDP is enabled.
    datagram::SessionStackFactory* session_stack_factory = nullptr;
  };

  // Started, or the error of the step that failed; std::bad_alloc when the
  // manager itself cannot be allocated (as InitiateClientConnection throws).
  [[nodiscard]] static Result<qsl::unique_ptr<ClientConnectionManager>, ErrorCode> Create(
      const Parameters& parameters, std::shared_ptr<logging::Logger> logger);

  ClientConnectionManager(passkey<ClientConnectionManager>,
                          std::shared_ptr<detail::ConnectionManagerImpl> impl);
  // Waits for graceful shutdowns (bounded), then stops every thread.
  ~ClientConnectionManager();
  ClientConnectionManager(const ClientConnectionManager&) = delete;
  ClientConnectionManager& operator=(const ClientConnectionManager&) = delete;

  // The pending connection; OnComplete starts it. Any thread.
  ConnectionFuture InitiateClientConnection(const qsl::string& host, std::uint16_t port,
                                            const ClientConnectionParameters& parameters,
                                            std::shared_ptr<logging::Logger> logger,
                                            Connection::Callbacks callbacks,
                                            const BinaryLoggerParameters& protocol_log);

  // The runtime's metrics over the time since the previous call.
  InternalMetrics::MetricSamples GetMetricSamples();
  // Shortens the destructor's wait for graceful shutdowns to at most
  // `timeout_ms` (e.g. what is left of a failed connect's deadline). Any
  // thread.
  void LimitGracefulShutdown(std::uint64_t timeout_ms);

  detail::ConnectionManagerImpl& runtime_for_testing() { return *impl_; }

 private:
  std::shared_ptr<detail::ConnectionManagerImpl> impl_;
};

namespace detail {

class ConnectionImpl;

class ConnectionManagerImpl : public std::enable_shared_from_this<ConnectionManagerImpl> {
 public:
  struct Shard {
    qsl::unique_ptr<connection::ConnectionManager> connection_manager;
    // Effectively unbounded: putting an object on it never waits.
    concurrency::blocking_relaxed_queue<ConnectionImpl*> dispatch_queue{(1ull << 62) - 1};
    // Until then the dispatch thread waits awake for its queue (it
    // delivered a part of a burst); its own field.
    std::int64_t awake_until_us = 0;
  };

  ConnectionManagerImpl(const ClientConnectionManager::Parameters& parameters,
                        const ExecutionParameters& execution,
                        std::shared_ptr<logging::Logger> logger);
  ~ConnectionManagerImpl();

  // Shards and threads; an error leaves a runtime that Shutdown cleans up.
  Result<result_detail::PlaceholderT, ErrorCode> Start(const netcore::Address& bind);
  void Shutdown();
  void LimitGracefulShutdown(std::uint64_t timeout_ms);
  void ReleaseDisconnectedConnections();

  // The start function of a future: resolves, creates the connection object
  // and hands the request to the shard at `shard_index`.
  std::shared_ptr<ConnectionImpl> StartConnection(std::uint64_t shard_index, const qsl::string& host,
                                                  std::uint16_t port,
                                                  const ClientConnectionParameters& parameters,
                                                  std::shared_ptr<logging::Logger> logger,
                                                  const Connection::Callbacks& callbacks,
                                                  const BinaryLoggerParameters& protocol_log,
                                                  CompletionCallback completion);
  // The shard of a new connection, as an index into the shard list: UDP
  // shards first, then TCP shards.
  std::uint64_t PickShard(const ClientConnectionParameters& parameters);
  void SeedUdpShardCounter();
  InternalMetrics::MetricSamples GetMetricSamples();

  // For tests.
  std::size_t shard_count() const { return shards_.size(); }
  std::size_t thread_count() const { return tasks_ ? tasks_->thread_count() : 0; }
  std::size_t connection_count();
  std::size_t udp_shard_count() const { return session_managers_.size(); }
  std::size_t tcp_shard_count() const { return tcp_shards_.size(); }
  const std::optional<netcore::Address>& udp_local_address() const { return udp_local_address_; }

 private:
  bool Schedule(ConnectionImpl* connection, std::uint64_t shard_id);
  // One pass of a dispatch thread; false once its queue is shut down.
  bool RunDispatch(Shard& shard);
  // Ends the dispatch and TCP shard waits, then joins every thread.
  void StopThreads();
  void AddShard(qsl::unique_ptr<Shard> shard);
  Result<result_detail::PlaceholderT, ErrorCode> CreateUdpShards(const netcore::Address& bind);
  void CreateTcpShards();
  void RunUdpShards();
  void RunTcpShards();
  void RunTcpAndUdpInOneThread();

  std::atomic<std::uint64_t> graceful_shutdown_timeout_ms_;
  ExecutionParameters execution_;
  std::shared_ptr<logging::Logger> logger_;
  std::mutex sample_mutex_;
  std::uint64_t last_sample_ms_;
  InternalMetrics metrics_;
  connection::GlobalProtocolState global_protocol_state_;
  connection::ConnectionProtocolFactory* protocol_factory_;
  datagram::SessionStackFactory* session_stack_factory_;
  LinkParameters link_;
  std::atomic<std::uint64_t> next_udp_shard_{0};
  std::atomic<std::uint64_t> next_tcp_shard_{0};
  qsl::unique_ptr<datagram::DatagramLayer> datagram_layer_;
  std::optional<netcore::Address> udp_local_address_;
  qsl::unique_ptr<datagram::ShardCoordinatorInterface> datagram_coordinator_;
  connection::ConnectionManager::ShardCoordinator shard_coordinator_;
  qsl::vector<qsl::unique_ptr<datagram::SessionManagerInterface>> session_managers_;
  qsl::vector<qsl::unique_ptr<connection::TcpShard>> tcp_shards_;
  qsl::vector<qsl::unique_ptr<Shard>> shards_;
  qsl::unique_ptr<datagram::ShardedSocketDriver> sharded_driver_;
  std::optional<concurrency::task_repeater> tasks_;
  // Set before the threads are joined: the TCP shard runners end.
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  qsl::vector<std::shared_ptr<ConnectionImpl>> connections_;
};

}  // namespace detail
}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_MANAGER_H_
