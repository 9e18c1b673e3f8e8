// The sending side of the TCP message transport: framed messages are
// copied into a ring per socket and written by a writer thread of the
// transport's own, which takes everything that has gathered on a socket and
// hands it to the kernel in one write. While the writer is busy, new
// messages gather behind it, so a burst of small messages costs a few large
// writes instead of one system call each; a lone message goes out as soon
// as the writer wakes and has seen that nothing follows it (kGatherPause).
//
// Each ring has one producer (the sending thread) and one consumer (the
// writer thread): a Write copies its bytes and publishes the new tail, and
// takes no lock unless the writer sleeps or the ring is full, so the cost
// per message is the copy and two atomic operations.
//
// Wire bytes and order are those of writing each message on its own: a
// socket's ring is appended in call order and written front to back.
//
// Memory: the rings hold kHighWater bytes between them (at least
// 2 * kDirectWrite each), allocated up front; a Write that finds its ring
// full waits for the writer (back-pressure, as a blocking socket write
// would). A message of kDirectWrite bytes or more is not copied: its Write
// waits until its socket's ring is written and then writes it on the
// calling thread.
//
// Runs (HoldWakes ... Flush): the caller writes the run itself, without
// blocking, at its end and whenever kCallerFlush bytes have gathered (what
// the socket takes now; the writer thread takes the rest), so a run costs
// no wake-up of the writer thread and its bytes do not move through a
// second core. A ring is written by one thread at a time (`Ring::writing`),
// so the order stays the ring's.
//
// Failures: the first failed socket write is handed to the failure callback
// once, on the thread that wrote and with no lock held (the callback logs,
// and a log sink may call back into the transport); `failed_` is set after
// it returns, and a second failing write waits for that, so a Write that
// returns kFailed comes after the callback. From then on nothing more is
// written and every Write returns kFailed.
//
// Threads: Write, WriteFramed, HoldWakes and Flush from one thread at a
// time (the transport's contract), Drain and Close from any thread.
// `mutex_` only serves the sleeps: the writer's for work, a caller's for
// room or an idle ring, a second failure's for the first one's report. A side that
// publishes (head, the flags) and then looks for a sleeper, and a sleeper
// that announces itself and then looks again, use sequentially consistent
// operations, so they cannot both miss each other. The caller's tail is
// the exception, published with a release store for speed; the writer's
// sleep right after its announcement is bounded to cover it (WaitForWork).
#ifndef QUENDALITH_SHUNT_LEGACY_TCP_BATCH_WRITER_H_
#define QUENDALITH_SHUNT_LEGACY_TCP_BATCH_WRITER_H_

#include <atomic>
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
  friend class LockProbe;  // tests check that no lock is held while logging

 public:
  static constexpr std::size_t kHighWater = std::size_t{1} << 20;
  static constexpr std::size_t kDirectWrite = std::size_t{64} << 10;
  // The most one socket write takes from a ring, so that room comes back to
  // a waiting caller while the rest is written.
  static constexpr std::size_t kMaxWrite = std::size_t{256} << 10;
  // Queued bytes from which a Write in a run writes its ring itself.
  static constexpr std::size_t kCallerFlush = std::size_t{32} << 10;

  // Before a write of less than kGatherBytes the writer waits while the
  // caller is still adding (each addition within kGatherPause of the last,
  // at most kGatherLimit in all), so that a burst goes out in a few large
  // writes: each write also wakes the reader, and both cost far more than
  // the wait. The wait is short and spent spinning; a lone message waits
  // about kGatherPause.
  // Twice kCallerFlush: below that a run's burst is the caller's to write.
  static constexpr std::size_t kGatherBytes = 2 * kCallerFlush;
  static constexpr std::chrono::microseconds kGatherPause{1};
  static constexpr std::chrono::microseconds kGatherLimit{20};
  static constexpr int kGatherSpins = 16;  // pauses between looks at the tail
  // A writer's sleep that starts within this of its announcement ends then
  // to look again (see WaitForWork).
  static constexpr std::chrono::microseconds kRecheck{20};
  // How far ahead of the tail a Write asks for ring lines to store into
  // (PrefetchRoom): far enough that they arrive before the copy needs them.
  static constexpr std::size_t kPrefetchAhead = 2048;

  enum class Outcome { kAccepted, kClosed, kFailed };
  // The failure the writer reports when its thread ran out of memory (the
  // text fits the string's own room: reporting it needs none).
  static constexpr const char* kOutOfMemory = "out of memory";
  static bool IsOutOfMemory(const ErrorT<netcore::ErrorCode>& error) noexcept {
    return error.code == netcore::ErrorCode::OTHER && error.message == kOutOfMemory;
  }
  using FailureCallback =
      qsl::unique_function<void(std::size_t socket, const ErrorT<netcore::ErrorCode>& error)>;

  // `sockets` must stay in place and outlive the writer. The writer thread
  // applies `affinity_mask` first (0 leaves it as it is). Throws
  // std::system_error when the thread cannot start, std::bad_alloc when the
  // rings cannot be allocated.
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
  // Queues one message with its LEB128 length prefix in front: `length`
  // is the parts' total size.
  [[nodiscard]] Outcome WriteFramed(std::size_t socket, std::uint32_t length,
                                    std::span<const std::span<const std::uint8_t>> parts);
  // The caller's run of writes ends with Flush: until then queued bytes do
  // not wake the writer thread (a ring that fills, a large message or a
  // Drain still does).
  void HoldWakes();
  // Writes what is queued from the calling thread, as much as the sockets
  // take without blocking, and leaves the rest to the writer thread (woken
  // for it); ends HoldWakes. kFailed when a write failed.
  [[nodiscard]] Outcome Flush();
  // Waits until everything queued is written (or a write failed, or the
  // writer was closed), at most `timeout`. True when nothing is left.
  bool Drain(std::chrono::milliseconds timeout);
  // Refuses further writes, drops what is still queued and wakes waiting
  // callers; the writer thread ends after the write in progress.
  void Close();

 private:
  // One socket's bytes in flight: [head, tail) are queued, positions count
  // bytes ever queued and index the storage modulo its power-of-two size.
  // The padding keeps the two sides' counters on separate cache lines.
  struct Ring {
    explicit Ring(std::size_t bytes);  // throws std::bad_alloc
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    std::uint8_t* storage = nullptr;
    std::size_t size = 0;
    std::atomic<std::uint64_t> tail{0};  // written by the caller
    std::uint64_t cached_head = 0;       // the caller's last look at `head`
    std::uint64_t flush_at = kCallerFlush;  // the caller's next write of its burst
    char padding[64] = {};
    std::atomic<std::uint64_t> head{0};  // written by whoever holds `writing`
    // Held by the thread that writes the ring to its socket: the writer
    // thread or a caller flushing a burst.
    std::atomic<bool> writing{false};
  };

  // A LEB128 length prefix, encoded: byte i is bits 8i..8i+7 (one register).
  struct Prefix {
    std::uint64_t encoded = 0;
    std::size_t size = 0;
  };

  void Run(std::uint64_t affinity_mask);
  // The ring's tail once the caller paused or enough gathered (see kGatherBytes).
  std::uint64_t Gather(const Ring& ring, std::uint64_t head, std::uint64_t tail);
  // Copies the prefix and the spans into `ring` at the tail, waiting for
  // room as needed.
  // `size` counts the prefix too.
  Outcome Queue(std::size_t socket, Ring& ring, const Prefix& prefix,
                std::span<const std::span<const std::uint8_t>> spans, std::size_t size);
  // Prefetches, for writing, the ring lines of `size` bytes kPrefetchAhead past `tail`.
  static void PrefetchRoom(const Ring& ring, std::uint64_t tail, std::size_t size);
  Outcome WriteDirect(std::size_t socket, std::span<const std::span<const std::uint8_t>> spans);
  // The caller's write of a burst: as much of the ring as the socket takes
  // without blocking, unless the writer thread is writing it.
  // `all`: whatever is queued, not only a burst of kCallerFlush bytes.
  Outcome FlushOnCaller(std::size_t socket, Ring& ring, bool all);
  // Wakes the writer thread if it sleeps.
  void WakeWriter();
  // Sleeps until `ready` holds, the writer closed or failed.
  template <typename Ready>
  void WaitForWriter(Ready ready);
  // Wakes callers waiting in WaitForWriter, if any.
  void WakeCallers();
  // The writer's sleep: until a ring has bytes or the writer closes.
  void WaitForWork();
  bool HasWork() const;
  bool Stopped() const { return closed_.load() || failed_.load(); }
  bool RingIdle(const Ring& ring) const { return ring.head.load() == ring.tail.load(); }
  bool Idle() const;
  // The first failure, from whichever thread wrote. The callback must not
  // throw: the writer thread reports its own out of memory here.
  void ReportFailure(std::size_t socket, const ErrorT<netcore::ErrorCode>& error) noexcept;
  // The writer thread's loop; throws std::bad_alloc.
  void WriteQueued();

  const std::span<const netcore::TcpSocket> sockets_;
  FailureCallback on_failure_;
  qsl::vector<qsl::unique_ptr<Ring>> rings_;

  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits for queued bytes
  std::condition_variable room_;  // callers wait for room or an idle ring
  std::atomic<bool> writer_sleeping_{false};
  std::atomic<std::uint32_t> callers_waiting_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  bool reporting_ = false;  // guarded by `mutex_`: the first failure is taken
  std::atomic<std::uint32_t> direct_writes_{0};  // in progress on callers' threads
  bool hold_wakes_ = false;  // the caller's (HoldWakes)

  std::thread writer_;
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_TCP_BATCH_WRITER_H_
