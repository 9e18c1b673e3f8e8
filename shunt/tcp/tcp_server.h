// TcpServer: the listening end of the multi-socket TCP connections. It
// accepts sockets, reads the handshake request of each, gathers the sockets
// that announce one identifier until the announced number has arrived,
// answers each, runs a TLS handshake on all of them when asked, and hands
// the connection to its shards in turn.
//
// A stream whose request is late, malformed or does not fit its group gets
// a refusing response and is closed at its deadline (so the response can
// leave); a group that fails is closed at once without a response.
//
// Threads: everything runs on the thread that calls Process and takes no
// lock, except the hand-over, which locks the receiving shard's mutex.
#ifndef QUENDALITH_SHUNT_TCP_TCP_SERVER_H_
#define QUENDALITH_SHUNT_TCP_TCP_SERVER_H_

#include <cstdint>
#include <optional>

#include "foundations/address.h"
#include "foundations/basic_timeout.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/ssl_context.h"
#include "shunt/tcp/buffered_socket_pool.h"
#include "shunt/tcp/tcp_shard.h"

namespace quendalith::shunt::connection {

class TcpServer {
 public:
  struct ServerParameters {
    qsl::string certificate;  // PEM; may be empty (then no TLS can succeed)
    qsl::string private_key;  // PEM; required when `certificate` is given
    std::uint64_t handshake_timeout_ms = 30000;
  };

  // Listens on `bind_address` (IPv4 or IPv6). Failures come back with their
  // code and text and an Error log line.
  [[nodiscard]] static Result<qsl::unique_ptr<TcpServer>, ErrorCode> Create(
      const ServerParameters& parameters, const netcore::Address& bind_address,
      const qsl::vector<TcpShard*>& shards, logging::Logger& logger, InternalMetrics& metrics,
      std::uint64_t max_message_size);

  TcpServer(passkey<TcpServer> key, const ServerParameters& parameters,
            const qsl::vector<TcpShard*>& shards, logging::Logger& logger,
            InternalMetrics& metrics, std::uint64_t max_message_size);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Accepts, reads handshakes and drives groups until `timeout_ms` passed;
  // with `block` 0 it returns after the first pass in which nothing was
  // ready.
  void Process(std::uint64_t timeout_ms, std::uint8_t block);

  // The address the server listens on.
  [[nodiscard]] Result<netcore::Address, netcore::ErrorCode> local_address() const;

 private:
  struct IncomingConnection {
    PooledSocket socket;
    bool rejected = false;
    std::optional<Timeout> timeout;
  };
  struct NegotiatingConnection {
    std::uint64_t identifier = 0;
    bool complete = false;
    SecurityLayer security = 0;
    std::uint8_t socket_count = 0;
    std::optional<Timeout> timeout;
    qsl::vector<PooledSocket> sockets;
    qsl::vector<SslPtr> ssl;
  };

  [[nodiscard]] Status StartServer(const netcore::Address& bind_address);
  void HandleListenSocket();
  void HandleConnections();
  // Pass 1 for one stream: true when the stream leaves `incoming_`.
  bool HandleIncoming(IncomingConnection& incoming);
  void Reject(IncomingConnection& incoming, std::string_view response_text,
              std::string_view log_text);
  // Pass 2 for one group: true when the group is finished (established or
  // failed) and must be erased.
  bool HandleGroup(NegotiatingConnection& group);
  void Establish(NegotiatingConnection& group);

  template <typename F>
  void Log(logging::Level level, F&& make_text) const {
    logger_.LogComputed(logging::Category::kNetStatus, level, std::forward<F>(make_text));
  }

  qsl::string certificate_;
  qsl::string private_key_;
  std::uint64_t handshake_timeout_ms_;
  qsl::vector<TcpShard*> shards_;
  logging::Logger& logger_;
  InternalMetrics& metrics_;
  std::uint64_t max_message_size_;
  std::uint64_t next_shard_ = 0;
  BufferedSocketPool pool_;
  PooledSocket listen_socket_;
  std::optional<SslContextPtr> ssl_context_;
  qsl::vector<IncomingConnection> incoming_;
  qsl::unordered_map<std::uint64_t, NegotiatingConnection> negotiating_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TCP_SERVER_H_
