#include "shunt/legacy/tcp_batch_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <sys/socket.h>
#include <sys/uio.h>

#include "foundations/allocator.h"
#include "foundations/prefetch.h"
#include "foundations/socket_ops.h"
#include "foundations/library_thread.h"
#include "foundations/spin_wait.h"

namespace quendalith::shunt::transport {

TcpBatchWriter::Ring::Ring(std::size_t bytes)
    : storage(static_cast<std::uint8_t*>(Allocator::Allocate(bytes))), size(bytes) {
  if (storage == nullptr) throw std::bad_alloc();
}

TcpBatchWriter::Ring::~Ring() { Allocator::Deallocate(storage, size); }

TcpBatchWriter::TcpBatchWriter(std::span<const netcore::TcpSocket> sockets,
                               std::uint64_t affinity_mask, FailureCallback on_failure)
    : sockets_(sockets), on_failure_(std::move(on_failure)) {
  const std::size_t count = std::max<std::size_t>(sockets.size(), 1);
  const std::size_t ring_size = std::bit_ceil(std::max(kHighWater / count, 2 * kDirectWrite));
  rings_.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    rings_.push_back(qsl::make_unique<Ring>(ring_size));
    if (rings_.back() == nullptr) throw std::bad_alloc();
  }
  writer_ = std::thread([this, affinity_mask] { Run(affinity_mask); });
}

TcpBatchWriter::~TcpBatchWriter() {
  Close();
  if (writer_.joinable()) writer_.join();
}

TcpBatchWriter::Outcome TcpBatchWriter::Write(std::size_t socket,
                                              std::span<const std::span<const std::uint8_t>> spans) {
  if (failed_.load()) return Outcome::kFailed;
  if (closed_.load()) return Outcome::kClosed;
  std::size_t size = 0;
  for (const auto& span : spans) size += span.size();
  // Large enough that a copy costs more than the system call it saves.
  if (size >= kDirectWrite) return WriteDirect(socket, spans);
  return Queue(socket, *rings_[socket], Prefix{}, spans, size);
}

TcpBatchWriter::Outcome TcpBatchWriter::WriteFramed(
    std::size_t socket, std::uint32_t length, std::span<const std::span<const std::uint8_t>> parts) {
  if (failed_.load()) return Outcome::kFailed;
  if (closed_.load()) return Outcome::kClosed;
  Prefix prefix;
  for (std::uint32_t value = length;; value >>= 7) {
    const std::uint64_t byte = value >= 0x80 ? ((value & 0x7F) | 0x80) : value;
    prefix.encoded |= byte << (8 * prefix.size++);
    if (value < 0x80) break;
  }
  const std::size_t size = prefix.size + length;
  if (size >= kDirectWrite) {
    // Written in place: a gather list with the prefix in front.
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < prefix.size; ++i) bytes[i] = static_cast<std::uint8_t>(prefix.encoded >> (8 * i));
    qsl::vector<std::span<const std::uint8_t>> spans;
    spans.reserve(parts.size() + 1);
    spans.emplace_back(bytes, prefix.size);
    spans.insert(spans.end(), parts.begin(), parts.end());
    return WriteDirect(socket, spans);
  }
  return Queue(socket, *rings_[socket], prefix, parts, size);
}

TcpBatchWriter::Outcome TcpBatchWriter::Queue(std::size_t socket, Ring& ring, const Prefix& prefix,
                                              std::span<const std::span<const std::uint8_t>> spans,
                                              std::size_t size) {
  const std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  if (tail + size - ring.cached_head > ring.size) {
    ring.cached_head = ring.head.load(std::memory_order_acquire);
    if (tail + size - ring.cached_head > ring.size) {
      WakeWriter();  // it may not have been told of what is queued (HoldWakes)
      WaitForWriter([&] { return tail + size - ring.head.load() <= ring.size; });
      if (failed_.load()) return Outcome::kFailed;
      if (closed_.load()) return Outcome::kClosed;
      ring.cached_head = ring.head.load(std::memory_order_acquire);
    }
  }
  const std::size_t mask = ring.size - 1;
  std::size_t at = static_cast<std::size_t>(tail) & mask;
  // Byte stores from registers: a copy would load the prefix back from the
  // stack, and that load waits behind every store still queued for the
  // ring's lines.
  for (std::size_t i = 0; i < prefix.size; ++i) {
    ring.storage[at] = static_cast<std::uint8_t>(prefix.encoded >> (8 * i));
    at = (at + 1) & mask;
  }
  for (const auto& span : spans) {
    const std::uint8_t* from = span.data();
    std::size_t left = span.size();
    while (left > 0) {
      const std::size_t chunk = std::min(left, ring.size - at);
      std::memcpy(ring.storage + at, from, chunk);
      at = (at + chunk) & mask;
      from += chunk;
      left -= chunk;
    }
  }
  PrefetchRoom(ring, tail + size, size);
  // Publish, then look for a sleeping writer. A release store, not a
  // sequentially consistent one: that would wait here for every byte copied
  // above to reach the cache, which costs more than the rest of the call.
  // The writer covers the look that may come before the store is seen (see
  // WaitForWork).
  ring.tail.store(tail + size, std::memory_order_release);
  if (!hold_wakes_) WakeWriter();
  // Outside a run the writer thread writes, in parallel with the caller.
  if (hold_wakes_ && tail + size >= ring.flush_at) return FlushOnCaller(socket, ring, false);
  return Outcome::kAccepted;
}

void TcpBatchWriter::WakeWriter() {
  if (writer_sleeping_.load() && writer_sleeping_.exchange(false)) {
    { std::lock_guard lock(mutex_); }
    work_.notify_one();
  }
}

void TcpBatchWriter::HoldWakes() { hold_wakes_ = true; }

TcpBatchWriter::Outcome TcpBatchWriter::Flush() {
  hold_wakes_ = false;
  Outcome outcome = Outcome::kAccepted;
  bool left = false;
  for (std::size_t i = 0; i < rings_.size(); ++i) {
    Ring& ring = *rings_[i];
    if (RingIdle(ring)) continue;
    if (FlushOnCaller(i, ring, true) == Outcome::kFailed) outcome = Outcome::kFailed;
    left = left || !RingIdle(ring);
  }
  // What the sockets did not take now is the writer thread's.
  if (left) WakeWriter();
  if (outcome == Outcome::kAccepted && closed_.load()) outcome = Outcome::kClosed;
  return failed_.load() ? Outcome::kFailed : outcome;
}

TcpBatchWriter::Outcome TcpBatchWriter::FlushOnCaller(std::size_t socket, Ring& ring, bool all) {
  const std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);  // our own
  ring.cached_head = ring.head.load(std::memory_order_acquire);
  // Whatever comes of this try, the next one is kCallerFlush bytes on (past
  // the head, when the writer thread took the burst meanwhile): a socket
  // that takes nothing now costs one system call per burst at most.
  ring.flush_at = std::max(tail, ring.cached_head + kCallerFlush);
  if (tail == ring.cached_head || (!all && tail - ring.cached_head < kCallerFlush)) {
    return Outcome::kAccepted;
  }
  // The writer thread is writing this ring: it takes the burst instead.
  if (ring.writing.exchange(true, std::memory_order_acquire)) return Outcome::kAccepted;
  const int descriptor = netcore::detail::GetImpl(sockets_[socket])->descriptor;
  const std::size_t mask = ring.size - 1;
  std::uint64_t head = ring.head.load(std::memory_order_relaxed);
  while (head != tail && !Stopped()) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(tail - head, kMaxWrite));
    const std::size_t at = static_cast<std::size_t>(head) & mask;
    const std::size_t first = std::min(length, ring.size - at);
    iovec vectors[2] = {{ring.storage + at, first}, {ring.storage, length - first}};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = first == length ? 1 : 2;
    // Never blocks: what the socket does not take now is the writer thread's.
    const ssize_t n = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      const ErrorT<netcore::ErrorCode> error = netcore::detail::LastError();
      ring.writing.store(false, std::memory_order_release);
      ReportFailure(socket, error);
      return Outcome::kFailed;
    }
    head += static_cast<std::uint64_t>(n);
    ring.head.store(head);
    if (static_cast<std::size_t>(n) < length) break;
  }
  ring.cached_head = head;
  ring.flush_at = head + kCallerFlush;
  ring.writing.store(false, std::memory_order_release);
  // A Drain may wait for the ring to empty.
  WakeCallers();
  return Outcome::kAccepted;
}

void TcpBatchWriter::PrefetchRoom(const Ring& ring, std::uint64_t tail, std::size_t size) {
  // The ring's lines were last read by the socket write on the writer's
  // core, so a store into them first has to take each line back from
  // there. Asking for the lines of the next message or so ahead, for
  // writing, lets those transfers overlap the copies in between instead of
  // stalling them. Only room the writer is done with is asked for (behind
  // the head the caller last saw); a prefetch is a hint and never faults.
  // PREFETCHW, not the compiler's write hint: without -mprfchw that becomes
  // a read prefetch, which leaves the line shared with the writer's core and
  // the store still waiting for ownership.
  const std::uint64_t from = tail + kPrefetchAhead;
  const std::uint64_t to = from + std::max<std::size_t>(size, 64);
  if (to - ring.cached_head > ring.size) return;
  const std::size_t mask = ring.size - 1;
  for (std::uint64_t at = from & ~std::uint64_t{63}; at < to; at += 64) {
    PrefetchForWrite(ring.storage + (static_cast<std::size_t>(at) & mask));
  }
}

TcpBatchWriter::Outcome TcpBatchWriter::WriteDirect(
    std::size_t socket, std::span<const std::span<const std::uint8_t>> spans) {
  Ring& ring = *rings_[socket];
  // The socket's order: what is queued before this message goes first.
  // Nothing is queued behind it meanwhile, as the one caller is here.
  if (!RingIdle(ring)) {
    WakeWriter();
    WaitForWriter([&] { return RingIdle(ring); });
  }
  direct_writes_.fetch_add(1);
  Outcome outcome = Outcome::kAccepted;
  if (failed_.load()) {
    outcome = Outcome::kFailed;
  } else if (closed_.load()) {
    outcome = Outcome::kClosed;
  } else if (auto written = netcore::BlockingWriteAll(sockets_[socket], spans); !written.ok()) {
    ReportFailure(socket, written.error());
    outcome = Outcome::kFailed;
  }
  direct_writes_.fetch_sub(1);
  WakeCallers();
  return outcome;
}

template <typename Ready>
void TcpBatchWriter::WaitForWriter(Ready ready) {
  std::unique_lock lock(mutex_);
  callers_waiting_.fetch_add(1);
  while (!Stopped() && !ready()) room_.wait(lock);
  callers_waiting_.fetch_sub(1);
}

void TcpBatchWriter::WakeCallers() {
  if (callers_waiting_.load() == 0) return;
  { std::lock_guard lock(mutex_); }
  room_.notify_all();
}

bool TcpBatchWriter::Idle() const {
  if (direct_writes_.load() != 0) return false;
  for (const auto& ring : rings_) {
    if (!RingIdle(*ring)) return false;
  }
  return true;
}

bool TcpBatchWriter::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WakeWriter();
  std::unique_lock lock(mutex_);
  callers_waiting_.fetch_add(1);
  while (!Stopped() && !Idle()) {
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  callers_waiting_.fetch_sub(1);
  return Idle();
}

void TcpBatchWriter::Close() {
  closed_.store(true);
  { std::lock_guard lock(mutex_); }
  work_.notify_all();
  room_.notify_all();
}

void TcpBatchWriter::ReportFailure(std::size_t socket,
                                   const ErrorT<netcore::ErrorCode>& error) noexcept {
  {
    std::unique_lock lock(mutex_);
    if (reporting_) {
      // The first failure is being reported: its Write returns kFailed only
      // once the callback is done, like the first one's.
      room_.wait(lock, [this] { return failed_.load(); });
      return;
    }
    reporting_ = true;
  }
  // The callback logs: no lock of ours may be held while the user's sink
  // runs (it may call back into the transport).
  on_failure_(socket, error);
  {
    std::lock_guard lock(mutex_);
    failed_.store(true);
  }
  work_.notify_all();
  room_.notify_all();
}

bool TcpBatchWriter::HasWork() const {
  for (const auto& ring : rings_) {
    if (ring->tail.load() != ring->head.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

void TcpBatchWriter::WaitForWork() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  Clock::time_point recheck_at{};
  for (;;) {
    // Announced before looking, so a caller whose look for a sleeper comes
    // after the announcement wakes us. A caller's look may also come just
    // before it, with its new tail still on its way to us: that tail is
    // seen within far less than kRecheck, so a sleep that starts within
    // kRecheck of the announcement ends then to look again; later sleeps
    // wait for a wake-up alone. A caller that took the announcement back
    // to wake us makes the next one a new announcement. Only a look that
    // began kRecheck after the announcement allows the unbounded sleep: a
    // look taken earlier and a clock read after a preemption would not.
    if (!writer_sleeping_.exchange(true)) recheck_at = Clock::now() + kRecheck;
    const Clock::time_point looked_at = Clock::now();
    if (Stopped() || HasWork()) break;
    if (looked_at < recheck_at) {
      work_.wait_until(lock, recheck_at);
    } else {
      work_.wait(lock);
    }
  }
  writer_sleeping_.store(false);
}

std::uint64_t TcpBatchWriter::Gather(const Ring& ring, std::uint64_t head, std::uint64_t tail) {
  using Clock = std::chrono::steady_clock;
  if (tail - head >= kGatherBytes) return tail;
  Clock::time_point start = Clock::now();
  Clock::time_point last_growth = start;
  for (;;) {
    // Spinning, not yielding: on a busy machine a yield can cost the writer
    // its processor for a whole time slice. Each look at the tail takes its
    // cache line from the caller, so look only now and then.
    for (int i = 0; i < kGatherSpins; ++i) {
      CpuPause();
    }
    // The head before the tail, so that the head is never past the tail seen.
    const std::uint64_t now_head = ring.head.load(std::memory_order_acquire);
    const std::uint64_t now_tail = ring.tail.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
    if (now_head != head) {
      // The caller is writing its burst itself: nothing here is late.
      head = now_head;
      start = now;
    }
    if (now_tail != tail) {
      tail = now_tail;
      last_growth = now;
      if (tail - head >= kGatherBytes) return tail;
    } else if (now - last_growth >= kGatherPause) {
      return tail;
    }
    if (now - start >= kGatherLimit || Stopped()) return tail;
  }
}

void TcpBatchWriter::Run(std::uint64_t affinity_mask) {
  quendalith::detail::RunLibraryThread(affinity_mask, [this] { WriteQueued(); }, [this]() noexcept {
    ReportFailure(0, ErrorT<netcore::ErrorCode>{netcore::ErrorCode::OTHER, kOutOfMemory});
  });
}

void TcpBatchWriter::WriteQueued() {
  for (;;) {
    if (!HasWork()) WaitForWork();
    if (Stopped()) return;
    bool busy = false;
    for (std::size_t i = 0; i < rings_.size(); ++i) {
      Ring& ring = *rings_[i];
      std::uint64_t head = ring.head.load(std::memory_order_acquire);
      std::uint64_t tail = ring.tail.load(std::memory_order_acquire);
      if (tail == head) continue;
      (void)Gather(ring, head, tail);
      if (ring.writing.exchange(true, std::memory_order_acquire)) {
        busy = true;  // the caller writes it now
        continue;
      }
      // The caller may have written some meanwhile: take what is there now.
      head = ring.head.load(std::memory_order_relaxed);
      tail = ring.tail.load(std::memory_order_acquire);
      if (tail == head) {
        ring.writing.store(false, std::memory_order_release);
        continue;
      }
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(tail - head, kMaxWrite));
      const std::size_t at = static_cast<std::size_t>(head) & (ring.size - 1);
      const std::size_t first = std::min(length, ring.size - at);
      const std::array<std::span<const std::uint8_t>, 2> spans{
          std::span<const std::uint8_t>(ring.storage + at, first),
          std::span<const std::uint8_t>(ring.storage, length - first)};
      const std::size_t used = first == length ? 1 : 2;
      auto written = netcore::BlockingWriteAll(sockets_[i], std::span(spans.data(), used));
      if (!written.ok()) {
        ring.writing.store(false, std::memory_order_release);
        ReportFailure(i, written.error());
        return;
      }
      // Publish the room, then look for a waiting caller.
      ring.head.store(head + length);
      ring.writing.store(false, std::memory_order_release);
      WakeCallers();
      if (closed_.load()) return;
    }
    if (busy) {
      // A caller's write without blocking ends soon: look again then.
      for (int i = 0; i < kGatherSpins; ++i) {
        CpuPause();
      }
    }
  }
}

}  // namespace quendalith::shunt::transport
