// BufferedSocket: one non-blocking TCP socket with a read buffer that
// collects whatever arrives, a write buffer of what is still to be sent, a
// latched first error and the flags that say which readiness it wants.
// BufferedSocketPool polls all sockets of one thread (a TCP shard or the TCP
// server) with one poll per Select, moves bytes between the kernel and the
// buffers and latches errors; owners only look at the buffers, the status
// and the readiness bits afterwards.
//
// Ownership: the pool owns its sockets. Owners hold PooledSocket handles
// whose deletion takes the socket out of its pool and destroys it (or just
// destroys it when it belongs to no pool). Code that moves a socket out of
// a pool by other means releases the handle first.
//
// Threads: the pool and Select belong to the one polling thread. Other
// threads may append to write_buf under write_mutex, call WriteToSocket and
// set_error. status is guarded by status_mutex with has_error as its
// lock-free fast path; read_buf is filled under read_mutex. Flags are
// sequentially consistent atomics, so a flag raised elsewhere is seen by
// the next Select. Lock order: a stream's TLS mutex before write_mutex.
#ifndef QUENDALITH_SHUNT_TCP_BUFFERED_SOCKET_H_
#define QUENDALITH_SHUNT_TCP_BUFFERED_SOCKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundations/internal_metrics.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/selector.h"
#include "foundations/tcp_socket.h"
#include "shunt/tcp/tcp_wire_format.h"

namespace quendalith::shunt::connection {

class BufferedSocketPool;

using Status = Result<result_detail::PlaceholderT, ErrorCode>;

class BufferedSocket {
 public:
  static constexpr std::size_t kReadChunk = 16384;
  // Bytes per recv on a secured stream: its reading thread also decrypts,
  // so fewer, larger reads (and polls) leave more of it for the cipher.
  static constexpr std::size_t kSecuredReadChunk = 65536;
  // Bytes one ReadFromSocket takes at most while more keep coming: the
  // frames in them go on their way before the rest is read (the socket
  // stays readable, so the next poll returns at once). Room for a whole
  // frame of 64 KiB and its header, the largest batch a peer writes: one
  // pass, not two, per frame.
  static constexpr std::size_t kReadBudget = 65536 + 16384;
  static constexpr std::uint8_t kReadable = netcore::Selector::kReadable;
  static constexpr std::uint8_t kWritable = netcore::Selector::kWritable;
  static constexpr std::uint8_t kHangUp = netcore::Selector::kHangUp;
  static constexpr std::uint8_t kError = netcore::Selector::kError;

  // Takes over the socket and switches it to non-blocking mode (a failure of
  // the switch is ignored); counts one open stream.
  BufferedSocket(netcore::TcpSocket&& socket, InternalMetrics& metrics);
  // Reads and drops what has arrived unread (DropUnreadInput), shuts the
  // socket down both ways, counts the stream out and closes it.
  ~BufferedSocket();
  BufferedSocket(const BufferedSocket&) = delete;
  BufferedSocket& operator=(const BufferedSocket&) = delete;

  const netcore::TcpSocket& socket() const { return socket_; }
  InternalMetrics& metrics() const { return metrics_; }

  // Ok while no error is latched, else the first error.
  const Status& check_status() const;
  bool has_error() const { return has_error_.load(); }
  // Latches the error unless one is latched already (the first one wins).
  void set_error(const ErrorT<ErrorCode>& error);

  // Sets write_pending and returns write_buf for the caller to append to
  // (under write_mutex from any thread but the polling one).
  ByteBuffer& write_buffer() {
    write_pending.store(true);
    return write_buf;
  }

  // Reads what the kernel has, up to kReadBudget (read_chunk bytes at a
  // time, never past read_limit), when `reading` is set. Failures are
  // latched. Returns the bytes read.
  std::size_t ReadFromSocket();
  // One send of all pending bytes. Failures are latched.
  void WriteToSocket();

  // The readiness this socket is to be polled for.
  std::uint8_t WantedEvents() const;

  // Reads what the kernel holds for this socket and drops it, up to
  // kMaxDropReads reads. A socket closed with unread input resets the
  // connection instead of ending it, and a peer's kernel may then drop
  // what it took from us and its application has not read yet, or report
  // a failure after it.
  void DropUnreadInput() noexcept;
  static constexpr int kMaxDropReads = 64;

  BufferedSocketPool* pool = nullptr;
  std::atomic<bool> reading{false};
  std::atomic<bool> write_pending{false};
  // Bytes the kernel has taken from write_buf so far: an owner that sees
  // it stand still while write_pending holds knows the peer reads nothing.
  std::atomic<std::uint64_t> bytes_written{0};
  // Poll for readability although `reading` is off (a listening socket).
  std::atomic<bool> watch_readable{false};
  // What the pool's last poll returned for this socket.
  std::atomic<std::uint8_t> last_events{0};
  // Input is not read past this many buffered bytes, so a peer cannot make
  // the buffer grow without bound; the owner sets it from its largest
  // acceptable record. Polling thread only.
  std::size_t read_limit = SIZE_MAX;
  // Bytes asked for per recv (kReadChunk, or kSecuredReadChunk once TLS
  // is bound to the socket); the handshake's thread may set it.
  std::atomic<std::size_t> read_chunk{kReadChunk};
  ByteBuffer read_buf;
  ByteBuffer write_buf;
  std::mutex read_mutex;
  std::mutex write_mutex;

 private:
  netcore::TcpSocket socket_;
  InternalMetrics& metrics_;
  std::atomic<bool> has_error_{false};
  Status status_;
  mutable std::mutex status_mutex_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_BUFFERED_SOCKET_H_
