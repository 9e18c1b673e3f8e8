// TcpShard: the TCP connections of one shard thread of the connection
// runtime. Client connections are created here (from any thread), set up
// from the first connect through the per-socket handshake and the optional
// TLS handshake, then run their data path; server connections arrive
// established from the TcpServer. Every socket sits in the shard's pool and
// is polled once per pass.
//
// Threads: CreateClientConnection and AssignServerConnection run on any
// thread and touch only `pending_`/`assigned_` under `mutex_`. Tick, Process
// and every callback run on the shard thread; callbacks are never called
// under `mutex_` and may set flags or Write on any connection.
//
// Life of a client connection: pending (until initiated) -> negotiating
// (clear handshake, then TLS) -> active -> closed (after a failure or
// disconnection, until its owner kills it). A connection killed before it
// was initiated is destroyed at the next Tick.
#ifndef QUENDALITH_SHUNT_TCP_TCP_SHARD_H_
#define QUENDALITH_SHUNT_TCP_TCP_SHARD_H_

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>

#include "foundations/address.h"
#include "foundations/basic_timeout.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/wake_event.h"
#include "shunt/tcp/buffered_socket_pool.h"
#include "shunt/tcp/tcp_connection.h"
#include "shunt/tcp/tcp_log_format.h"

namespace quendalith::shunt::connection {

class TcpServer;

class TcpShard {
 public:
  struct ClientParameters {
    SecurityLayer security = 0;
    // PEM text of the one certificate the TLS peer must verify against.
    qsl::string trusted_certificate;
    std::uint8_t socket_count = 1;  // 0 means 1
    std::uint64_t timeout_ms = 0;   // whole set-up, from creation; capped at 7 days
  };

  // The receiver of every event, not owned; all calls on the shard thread.
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    virtual void OnConnectionSuccess(TcpConnection* connection) = 0;
    virtual void OnConnectionFailure(TcpConnection* connection,
                                     const ErrorT<ErrorCode>& error) = 0;
    // `message` is valid during the call only.
    virtual void OnReceive(TcpConnection* connection, std::span<const std::uint8_t> message,
                           std::uint64_t socket_index) = 0;
    // The same for a message whose bytes the shard hands over (a large
    // frame, read or decrypted into a block of its own); by default passed
    // on as a view.
    virtual void OnReceiveOwned(TcpConnection* connection, ByteBuffer&& message,
                                std::uint64_t socket_index) {
      OnReceive(connection, message.span(), socket_index);
    }
    virtual void OnDisconnect(TcpConnection* connection, const ErrorT<ErrorCode>& error) = 0;
    virtual void OnTick() = 0;
    // How long the shard may wait for its sockets before the next OnTick
    // is due, at most `longest_us`; by default a millisecond.
    virtual std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) {
      return longest_us < 1000 ? longest_us : 1000;
    }
  };

  TcpShard(logging::Logger& logger, InternalMetrics& metrics, std::uint64_t max_message_size);
  // Destroys every connection without calling any callback.
  ~TcpShard();
  TcpShard(const TcpShard&) = delete;
  TcpShard& operator=(const TcpShard&) = delete;

  // Once, before the first Tick.
  void SetCallbacks(Callbacks& callbacks) { callbacks_ = &callbacks; }

  // Builds a connection whose sockets start connecting at once; it waits
  // in `pending` until InitiateConnection. Any thread. The shard owns it.
  TcpConnection* CreateClientConnection(const netcore::Address& address,
                                        const ClientParameters& parameters);

  // An established server connection handed over by the server.
  void AssignServerConnection(passkey<TcpServer> key, qsl::unique_ptr<TcpConnection> connection);

  // Takes over new connections, then calls OnTick.
  void Tick();
  // Polls and drives connections until `timeout_ms` has passed; with `wait`
  // 0 it returns after the first pass in which no socket was ready.
  void Process(std::uint64_t timeout_ms, std::uint8_t wait);

  // Waiting for sockets or deadlines instead of polling: the shard thread
  // calls BeginWait, reads what decides how long it may wait, then
  // ProcessOnce, which polls once for at most `timeout_us` (ended early by
  // socket activity or by a Wake since BeginWait) and drives the
  // connections. ProcessOnce returns true when a Wake ended the wait.
  // `active` (may be null) is set when a socket was ready. TakeWake tells
  // whether Wake was called since the last look (see WakeEvent).
  void BeginWait() { wake_.BeginWait(); }
  bool TakeWake() { return wake_.TakeWake(); }
  bool ProcessOnce(std::uint64_t timeout_us, bool* active = nullptr);
  // Waits awake (polling, giving up the core between polls) until a socket
  // or a Wake is ready or the monotonic clock reaches `until_us`; drives
  // nothing. Cheaper than a sleep when traffic is about to come.
  void PollAwakeUntil(std::int64_t until_us);
  // Bytes the shard's sockets gave up in the last ProcessOnce.
  std::size_t read_last_pass() const { return pool_.read_last_pass(); }
  // How long ProcessOnce may wait: a millisecond while a connection is
  // being set up, waited for or closing (their checks run every pass),
  // else what the callbacks say; at most `longest_us`.
  std::uint64_t NextTickDelayMicros(std::uint64_t longest_us);
  // Any thread, after a change the shard must act on (a connection's flag,
  // a new deadline, bytes waiting to be written).
  void Wake() { wake_.Wake(); }
  concurrency::WakeEvent& wake_event() { return wake_; }

  std::uint64_t max_message_size() const { return max_message_size_; }

 private:
  struct NegotiatingConnection {
    std::uint64_t identifier = 0;
    std::uint8_t state = 0;  // 0: clear handshake, 1: TLS handshake
    SecurityLayer security = 0;
    std::uint8_t socket_count = 1;
    qsl::string trusted_certificate;
    Status setup_result;
    std::optional<Timeout> timeout;
    netcore::Address address;
    qsl::unique_ptr<TcpConnection> connection;
  };

  void HandleNewConnections();
  void HandleNegotiatingConnections();
  void HandleActiveConnections();

  void MakeClientSockets(NegotiatingConnection& negotiating);
  // Ok when the connection is still waiting, an error when it failed, and
  // `established` set when it is up.
  Status AdvanceNegotiation(NegotiatingConnection& negotiating, bool& established);
  [[nodiscard]] Status StartClientTls(NegotiatingConnection& negotiating);
  void EstablishClient(std::size_t index);
  void FailClient(std::size_t index, const ErrorT<ErrorCode>& error);
  // Delivers every complete message of stream `index`; an error when the
  // stream must end the connection.
  Status ReceiveOnStream(TcpConnection& connection, std::size_t index);
  // Hands the whole frame at the front of stream `index`'s buffer (read or
  // decrypted) to OnReceiveOwned, its bytes kept where they are; false
  // (nothing done) when memory for the stream's next buffer ran out.
  bool HandOver(TcpConnection& connection, std::size_t index, std::size_t header_length,
                std::size_t payload_length);
  // The largest frame stream `index` may carry now (and the socket's read
  // limit set to match).
  std::uint64_t FrameLimit(TcpConnection& connection, std::size_t index) const;
  // One pass over active_[index]; true when it was disconnected (and left
  // active_). May throw bad_alloc, with the connection still at `index`.
  bool HandleActiveConnection(std::size_t index);
  void Disconnect(std::size_t index, const ErrorT<ErrorCode>& error);
  void TakeIntoPool(TcpConnection& connection);
  // lead + options + kind + address + identifier + local addresses.
  static qsl::string DescribeClient(std::string_view lead, const NegotiatingConnection& negotiating,
                                    std::string_view kind);

  template <typename F>
  void Log(logging::Level level, F&& make_text) const {
    // Out of memory the line is lost, never the shard's state.
    try {
      logger_.LogComputed(logging::Category::kNetStatus, level, std::forward<F>(make_text));
    } catch (const std::bad_alloc&) {
    }
  }

  logging::Logger& logger_;
  InternalMetrics& metrics_;
  std::uint64_t max_message_size_;
  Callbacks* callbacks_ = nullptr;
  // Declared before the pool, which polls its descriptor.
  concurrency::WakeEvent wake_;
  BufferedSocketPool pool_;
  qsl::vector<NegotiatingConnection> negotiating_;
  qsl::vector<qsl::unique_ptr<TcpConnection>> active_;
  qsl::vector<qsl::unique_ptr<TcpConnection>> closed_;
  qsl::unordered_set<TcpConnection*> newly_established_;
  std::mutex mutex_;
  qsl::vector<NegotiatingConnection> pending_;
  qsl::vector<qsl::unique_ptr<TcpConnection>> assigned_;
};

// The most input a socket buffers before its owner consumes some: one
// largest frame plus one read.
std::size_t ReadLimitFor(std::uint64_t max_message_size);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TCP_SHARD_H_
