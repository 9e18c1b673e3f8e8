// The sending side of the TCP message transport: framed messages are
// queued per socket and written by a writer thread of the transport's own,
// which takes everything queued on a socket at once and hands it to the
// kernel in one write. While the writer is busy, new messages gather behind
// it, so a burst of small messages costs a few large writes instead of one
// system call each; a lone message goes out as soon as the writer wakes.
//
// Wire bytes and order are those of writing each message on its own: a
// socket's queue is appended in call order and written front to back.
//
// Memory: at most kHighWater bytes wait per transport; a Write beyond that
// waits for the writer (back-pressure, as a blocking socket write would).
// A message of kDirectWrite bytes or more is not copied: its Write waits
// until nothing is queued or being written and then writes it on the
// calling thread.
//
// Failures: the first failed socket write is handed to the failure callback
// once, on the thread that wrote and with `mutex_` held (so a Write that
// returns kFailed comes after the callback); from then on nothing more is
// written and every Write returns kFailed.
//
// Threads: Write from one thread at a time (the transport's contract),
// Drain and Close from any thread. `mutex_` guards the queues, the
// flags and the counters; socket writes run without it.
#ifndef QUENDALITH_SHUNT_LEGACY_TCP_BATCH_WRITER_H_
#define QUENDALITH_SHUNT_LEGACY_TCP_BATCH_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "foundations/function.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"
#include "foundations/tcp_socket.h"

namespace quendalith::shunt::transport {

class TcpBatchWriter {
 public:
  static constexpr std::size_t kHighWater = std::size_t{1} << 20;
  static constexpr std::size_t kDirectWrite = std::size_t{64} << 10;
  // A queue buffer that grew beyond this is given back after its write.
  static constexpr std::size_t kRetainedCapacity = std::size_t{4} << 20;

  enum class Outcome { kAccepted, kClosed, kFailed };
  using FailureCallback =
      qsl::unique_function<void(std::size_t socket, const ErrorT<netcore::ErrorCode>& error)>;

  // `sockets` must stay in place and outlive the writer. The writer thread
  // applies `affinity_mask` first (0 leaves it as it is). Throws
  // std::system_error when the thread cannot start.
  TcpBatchWriter(std::span<const netcore::TcpSocket> sockets, std::uint64_t affinity_mask,
                 FailureCallback on_failure);
  // Closes and joins the writer; a write in progress must be woken by
  // shutting its socket down first.
  ~TcpBatchWriter();
  TcpBatchWriter(const TcpBatchWriter&) = delete;
  TcpBatchWriter& operator=(const TcpBatchWriter&) = delete;

  // Queues the spans, concatenated, for socket `socket` (or writes them
  // directly, see above). kClosed after Close, kFailed after a failure.
  [[nodiscard]] Outcome Write(std::size_t socket, std::span<const std::span<const std::uint8_t>> spans);
  // Waits until everything queued is written (or a write failed, or the
  // writer was closed), at most `timeout`. True when nothing is left.
  bool Drain(std::chrono::milliseconds timeout);
  // Refuses further writes, drops what is still queued and wakes waiting
  // callers; the writer thread ends after the write in progress.
  void Close();

 private:
  void Run(std::uint64_t affinity_mask);
  // The end of a batch or direct write, with `mutex_` held.
  void FinishWrite(std::size_t socket, const Result<result_detail::PlaceholderT, netcore::ErrorCode>& written);
  void DropQueued();
  bool Idle() const { return queued_bytes_ == 0 && !writing_; }

  const std::span<const netcore::TcpSocket> sockets_;
  FailureCallback on_failure_;

  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits for queued bytes
  std::condition_variable room_;  // callers wait for room or an idle writer
  qsl::vector<qsl::vector<std::uint8_t>> queued_;  // per socket
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;        // a batch or a direct write is on a socket
  bool writer_waiting_ = false; // the writer sleeps on `work_`
  bool closed_ = false;
  bool failed_ = false;

  std::thread writer_;
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_TCP_BATCH_WRITER_H_
