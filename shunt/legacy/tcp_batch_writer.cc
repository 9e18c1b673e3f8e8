#include "shunt/legacy/tcp_batch_writer.h"

#include <algorithm>
#include <utility>

#include "foundations/thread_affinity.h"

namespace quendalith::shunt::transport {
namespace {

// The lock is held for a copy or a swap at a time: spinning briefly before
// sleeping spares the other side a futex wake-up on every message.
void LockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 256; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

}  // namespace

TcpBatchWriter::TcpBatchWriter(std::span<const netcore::TcpSocket> sockets,
                               std::uint64_t affinity_mask, FailureCallback on_failure)
    : sockets_(sockets), on_failure_(std::move(on_failure)), queued_(sockets.size()) {
  writer_ = std::thread([this, affinity_mask] { Run(affinity_mask); });
}

TcpBatchWriter::~TcpBatchWriter() {
  Close();
  if (writer_.joinable()) writer_.join();
}

TcpBatchWriter::Outcome TcpBatchWriter::Write(std::size_t socket,
                                              std::span<const std::span<const std::uint8_t>> spans) {
  std::size_t size = 0;
  for (const auto& span : spans) size += span.size();
  std::unique_lock lock(mutex_, std::defer_lock);
  LockSpinning(lock);
  if (size >= kDirectWrite) {
    // Large enough that a copy costs more than the system call it saves:
    // wait until the socket order allows it, then write in place.
    room_.wait(lock, [&] { return closed_ || failed_ || Idle(); });
    if (failed_) return Outcome::kFailed;
    if (closed_) return Outcome::kClosed;
    writing_ = true;
    lock.unlock();
    const auto written = netcore::BlockingWriteAll(sockets_[socket], spans);
    lock.lock();
    FinishWrite(socket, written);
    return written.ok() ? Outcome::kAccepted : Outcome::kFailed;
  }
  room_.wait(lock, [&] { return closed_ || failed_ || queued_bytes_ < kHighWater; });
  if (failed_) return Outcome::kFailed;
  if (closed_) return Outcome::kClosed;
  qsl::vector<std::uint8_t>& queue = queued_[socket];
  // Reserved first (a failed allocation must not leave half a frame
  // behind), growing geometrically so that appending stays linear.
  const std::size_t needed = queue.size() + size;
  if (needed > queue.capacity()) queue.reserve(std::max(needed, 2 * queue.capacity()));
  for (const auto& span : spans) queue.insert(queue.end(), span.begin(), span.end());
  queued_bytes_ += size;
  const bool wake = writer_waiting_ && !writing_;
  if (wake) writer_waiting_ = false;  // one notification per sleep
  lock.unlock();
  if (wake) work_.notify_one();
  return Outcome::kAccepted;
}

bool TcpBatchWriter::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  room_.wait_for(lock, timeout, [&] { return closed_ || failed_ || Idle(); });
  return Idle();
}

void TcpBatchWriter::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    DropQueued();
  }
  work_.notify_all();
  room_.notify_all();
}

void TcpBatchWriter::DropQueued() {
  for (auto& queue : queued_) qsl::vector<std::uint8_t>().swap(queue);
  queued_bytes_ = 0;
}

void TcpBatchWriter::FinishWrite(std::size_t socket,
                                 const Result<result_detail::PlaceholderT, netcore::ErrorCode>& written) {
  writing_ = false;
  if (!written.ok() && !failed_) {
    failed_ = true;
    DropQueued();
    on_failure_(socket, written.error());
  }
  if (queued_bytes_ != 0 && writer_waiting_) {
    writer_waiting_ = false;
    work_.notify_one();
  }
  room_.notify_all();
}

void TcpBatchWriter::Run(std::uint64_t affinity_mask) {
  detail::SetCurrentThreadAffinityMask(affinity_mask);
  qsl::vector<qsl::vector<std::uint8_t>> batch(sockets_.size());
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!closed_ && !failed_ && (queued_bytes_ == 0 || writing_)) {
      writer_waiting_ = true;
      work_.wait(lock);
      writer_waiting_ = false;
    }
    if (closed_ || failed_) return;
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].swap(queued_[i]);
    queued_bytes_ = 0;
    writing_ = true;
    lock.unlock();
    // The queues are empty again: callers held back by the high-water mark
    // may go on filling them while this batch is written.
    room_.notify_all();
    Result<result_detail::PlaceholderT, netcore::ErrorCode> written;
    std::size_t socket = 0;
    for (; socket < batch.size(); ++socket) {
      if (batch[socket].empty()) continue;
      written = netcore::BlockingWriteAll(sockets_[socket], batch[socket]);
      if (!written.ok()) break;
    }
    for (auto& buffer : batch) {
      if (buffer.capacity() > kRetainedCapacity) {
        qsl::vector<std::uint8_t>().swap(buffer);
      } else {
        buffer.clear();
      }
    }
    LockSpinning(lock);
    FinishWrite(socket, written);
  }
}

}  // namespace quendalith::shunt::transport
