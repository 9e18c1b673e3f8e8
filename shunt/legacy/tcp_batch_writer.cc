#include "shunt/legacy/tcp_batch_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "foundations/allocator.h"
#include "foundations/thread_affinity.h"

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
  for (std::size_t i = 0; i < sockets.size(); ++i) rings_.push_back(qsl::make_unique<Ring>(ring_size));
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
  return Queue(*rings_[socket], spans, size);
}

TcpBatchWriter::Outcome TcpBatchWriter::Queue(Ring& ring,
                                              std::span<const std::span<const std::uint8_t>> spans,
                                              std::size_t size) {
  const std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  if (tail + size - ring.cached_head > ring.size) {
    ring.cached_head = ring.head.load(std::memory_order_acquire);
    if (tail + size - ring.cached_head > ring.size) {
      WaitForWriter([&] { return tail + size - ring.head.load() <= ring.size; });
      if (failed_.load()) return Outcome::kFailed;
      if (closed_.load()) return Outcome::kClosed;
      ring.cached_head = ring.head.load(std::memory_order_acquire);
    }
  }
  const std::size_t mask = ring.size - 1;
  std::size_t at = static_cast<std::size_t>(tail) & mask;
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
  if (writer_sleeping_.load() && writer_sleeping_.exchange(false)) {
    { std::lock_guard lock(mutex_); }
    work_.notify_one();
  }
  return Outcome::kAccepted;
}

void TcpBatchWriter::PrefetchRoom(const Ring& ring, std::uint64_t tail, std::size_t size) {
  // The ring's lines were last read by the socket write on the writer's
  // core, so a store into them first has to take each line back from
  // there. Asking for the lines of the next message or so ahead, for
  // writing, lets those transfers overlap the copies in between instead of
  // stalling them. Only room the writer is done with is asked for (behind
  // the head the caller last saw); a prefetch is a hint and never faults.
  const std::uint64_t from = tail + kPrefetchAhead;
  const std::uint64_t to = from + std::max<std::size_t>(size, 64);
  if (to - ring.cached_head > ring.size) return;
  const std::size_t mask = ring.size - 1;
  for (std::uint64_t at = from & ~std::uint64_t{63}; at < to; at += 64) {
    __builtin_prefetch(ring.storage + (static_cast<std::size_t>(at) & mask), 1, 3);
  }
}

TcpBatchWriter::Outcome TcpBatchWriter::WriteDirect(
    std::size_t socket, std::span<const std::span<const std::uint8_t>> spans) {
  Ring& ring = *rings_[socket];
  // The socket's order: what is queued before this message goes first.
  // Nothing is queued behind it meanwhile, as the one caller is here.
  if (!RingIdle(ring)) WaitForWriter([&] { return RingIdle(ring); });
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

void TcpBatchWriter::ReportFailure(std::size_t socket, const ErrorT<netcore::ErrorCode>& error) {
  {
    std::lock_guard lock(mutex_);
    if (failed_.load()) return;
    on_failure_(socket, error);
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
    // to wake us makes the next one a new announcement.
    if (!writer_sleeping_.exchange(true)) recheck_at = Clock::now() + kRecheck;
    if (Stopped() || HasWork()) break;
    if (Clock::now() < recheck_at) {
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
  const Clock::time_point start = Clock::now();
  Clock::time_point last_growth = start;
  for (;;) {
    // Spinning, not yielding: on a busy machine a yield can cost the writer
    // its processor for a whole time slice. Each look at the tail takes its
    // cache line from the caller, so look only now and then.
    for (int i = 0; i < kGatherSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const std::uint64_t now_tail = ring.tail.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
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
  detail::SetCurrentThreadAffinityMask(affinity_mask);
  for (;;) {
    if (!HasWork()) WaitForWork();
    if (Stopped()) return;
    for (std::size_t i = 0; i < rings_.size(); ++i) {
      Ring& ring = *rings_[i];
      const std::uint64_t head = ring.head.load(std::memory_order_relaxed);
      std::uint64_t tail = ring.tail.load(std::memory_order_acquire);
      if (tail == head) continue;
      tail = Gather(ring, head, tail);
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(tail - head, kMaxWrite));
      const std::size_t at = static_cast<std::size_t>(head) & (ring.size - 1);
      const std::size_t first = std::min(length, ring.size - at);
      const std::array<std::span<const std::uint8_t>, 2> spans{
          std::span<const std::uint8_t>(ring.storage + at, first),
          std::span<const std::uint8_t>(ring.storage, length - first)};
      const std::size_t used = first == length ? 1 : 2;
      auto written = netcore::BlockingWriteAll(sockets_[i], std::span(spans.data(), used));
      if (!written.ok()) {
        ReportFailure(i, written.error());
        return;
      }
      // Publish the room, then look for a waiting caller.
      ring.head.store(head + length);
      WakeCallers();
      if (closed_.load()) return;
    }
  }
}

}  // namespace quendalith::shunt::transport
