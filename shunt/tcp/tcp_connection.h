// TcpConnection: one logical connection of 1 to 255 TCP sockets that share a
// random 64-bit identifier. A stream s travels on socket s modulo the
// socket count, so the messages of one stream stay in order.
//
// Ownership: the TcpShard owns every connection. Its owner (the connection
// runtime) keeps the pointer it got from CreateClientConnection, or from
// OnConnectionSuccess for a server connection, to set flags and to write,
// until it calls KillConnection; after that it must not touch it.
//
// Threads: the flags are sequentially consistent atomics set from any
// thread. Write runs on any thread; every append to a socket's write buffer
// is under that socket's write_mutex, and on a secured stream the TLS
// object is used under the stream's ssl_mutex (taken before write_mutex).
// While a handshake the peer started is under way, secured writes wait in
// the stream's held frames and the shard seals them once it ends.
// On a server connection, large secured writes of a steady stream are
// sealed on the connection's sealing thread (see SealingThread), in the
// order they were written: a write returns before its records are queued,
// as a plain one may return before its bytes are sent. Everything else
// belongs to the shard thread.
#ifndef QUENDALITH_SHUNT_TCP_TCP_CONNECTION_H_
#define QUENDALITH_SHUNT_TCP_TCP_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "foundations/internal_metrics.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/ssl_context.h"
#include "foundations/wake_event.h"
#include "shunt/tcp/buffered_socket_pool.h"
#include "shunt/tcp/sealing_thread.h"

namespace quendalith::shunt::connection {

// Seals `payload` into TLS records, which the stream's BIO collects; an
// error when OpenSSL refuses it or takes only part of it.
Status SealTlsPayload(SSL* ssl, const ByteBuffer& payload);

class TcpConnection {
 public:
  struct Stream {
    BufferedSocket* socket = nullptr;  // not owned
    std::optional<SslPtr> ssl;
    qsl::unique_ptr<std::mutex> ssl_mutex;
    std::optional<ByteBuffer> plaintext;
    // Frames written while a handshake the peer started is under way, in
    // order; the shard seals them once it ends. Under ssl_mutex.
    qsl::vector<ByteBuffer> held;
  };

  // `seal_on_thread`: large secured writes of a steady stream are sealed on
  // the connection's sealing thread (the runtime's side, whose 64 KiB
  // batches pay for the hand-off).
  explicit TcpConnection(InternalMetrics& metrics, bool seal_on_thread = false);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Each flag also wakes the shard, which may be waiting for its sockets.
  void InitiateConnection() {
    initiate_.store(true);
    WakeShard();
  }
  void RequestShutdown() {
    shutdown_requested_.store(true);
    WakeShard();
  }
  void KillConnection() {
    kill_.store(true);
    WakeShard();
  }
  // The shard's wake-up, set by the shard before the owner sees the
  // connection; null for a connection outside a shard.
  void set_wake_event(concurrency::WakeEvent* wake) { wake_.store(wake); }

  // Queues one message on socket (stream_id modulo the socket count). A
  // connection without streams (its set-up failed) refuses with
  // INVALID_ARGUMENT; every other failure is latched in the socket and
  // surfaces as a disconnection at the shard's next pass.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Write(std::uint64_t stream_id,
                                                                     ByteBuffer&& payload);

  // The largest frame this connection accepts from now on, once
  // negotiation has settled the maximum message size (any thread); 0
  // leaves the shard's limit.
  void SetMaxFrameSize(std::uint64_t bytes) { max_frame_size_.store(bytes); }
  std::uint64_t max_frame_size() const { return max_frame_size_.load(); }

  // Kernel buffer sizes of every socket; failures are ignored.
  void SetBufferSizes(std::uint32_t send_size, std::uint32_t receive_size);

  // The local addresses of the sockets, in stream order.
  qsl::string sockets_string() const;

  // Bytes of every socket the peer has acknowledged so far, and whether
  // bytes still wait (in a write buffer, or in the kernel unacknowledged).
  // Any thread once the streams are set up.
  std::uint64_t bytes_delivered() const;
  bool output_waiting() const;

  bool initiated() const { return initiate_.load(); }
  bool shutdown_requested() const { return shutdown_requested_.load(); }
  bool killed() const { return kill_.load(); }
  std::size_t stream_count() const { return streams_.size(); }

  // Shard side (and tests).
  InternalMetrics& metrics() const { return metrics_; }
  qsl::vector<qsl::unique_ptr<BufferedSocket>>& owned_sockets() { return owned_sockets_; }
  qsl::vector<PooledSocket>& pooled_sockets() { return pooled_sockets_; }
  qsl::vector<Stream>& streams() { return streams_; }
  // Moves the owned sockets into the pool, in order.
  void MoveSocketsInto(BufferedSocketPool& pool);
  // Clears reading and shuts every socket down both ways (once the writes
  // being sealed are in their buffers), then takes the pooled ones out of
  // the pool back into owned_sockets.
  void CloseSockets();
  // Writes the sealing thread took and has not sealed yet, and all it
  // took (tests).
  std::size_t writes_being_sealed() const { return sealer_.pending(); }
  std::size_t writes_taken_for_sealing() const { return sealer_.taken(); }

  // Shard thread only: the first remote close seen while other sockets of
  // the connection were still open, and until when their last bytes are
  // waited for.
  std::optional<ErrorT<ErrorCode>> pending_close;
  std::uint64_t pending_close_deadline_ms = 0;

 private:
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> WriteSecured(std::size_t index,
                                                                            ByteBuffer&& payload);
  // Encrypts a framed payload and queues its records on the stream's
  // socket; failures are latched in the socket.
  void Seal(Stream& stream, ByteBuffer& payload);
  static void SealOnThread(void* connection, std::size_t index, ByteBuffer& payload);

  void WakeShard() {
    if (concurrency::WakeEvent* wake = wake_.load()) wake->Wake();
  }
  // After a write from another thread: bytes the socket did not take need
  // the shard's poll for writability.
  void WakeShardIfPending(const BufferedSocket& socket) {
    if (socket.write_pending.load()) WakeShard();
  }

  InternalMetrics& metrics_;
  std::atomic<concurrency::WakeEvent*> wake_{nullptr};
  qsl::vector<qsl::unique_ptr<BufferedSocket>> owned_sockets_;
  qsl::vector<PooledSocket> pooled_sockets_;
  qsl::vector<Stream> streams_;
  std::atomic<bool> initiate_{false};
  std::atomic<bool> shutdown_requested_{false};
  std::atomic<bool> kill_{false};
  std::atomic<std::uint64_t> max_frame_size_{0};
  // Large secured writes are sealed here while the writer packs the next.
  SealingThread sealer_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TCP_CONNECTION_H_
