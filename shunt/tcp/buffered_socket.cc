#include "shunt/tcp/buffered_socket.h"

#include <algorithm>
#include <new>

#include "shunt/tcp/convert_socket_error_code.h"
#include "shunt/tcp/tcp_metrics.h"

namespace quendalith::shunt::connection {
namespace {

const Status& OkStatus() {
  static const Status ok;
  return ok;
}

}  // namespace

BufferedSocket::BufferedSocket(netcore::TcpSocket&& socket, InternalMetrics& metrics)
    : socket_(std::move(socket)), metrics_(metrics) {
  EnableBufferedSocketMetrics(metrics_);
  detail::IncrementOpenStreams(metrics_);
  (void)socket_.SetMode(netcore::SocketMode::NON_BLOCKING);
}

BufferedSocket::~BufferedSocket() {
  DropUnreadInput();
  try {
    (void)socket_.Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
  } catch (const std::bad_alloc&) {
    // Only the text of an error could not be made; the close goes on.
  }
  detail::DecrementOpenStreams(metrics_);
}

void BufferedSocket::DropUnreadInput() noexcept {
  try {
    std::uint8_t scratch[kReadChunk];
    for (int i = 0; i < kMaxDropReads; ++i) {
      if (!socket_.Read(scratch).ok()) return;
    }
  } catch (const std::bad_alloc&) {
    // Only the text of an error could not be made; the close goes on.
  }
}

const Status& BufferedSocket::check_status() const {
  if (!has_error_.load()) return OkStatus();
  std::lock_guard lock(status_mutex_);
  return status_;
}

void BufferedSocket::set_error(const ErrorT<ErrorCode>& error) {
  if (has_error_.load()) return;
  {
    std::lock_guard lock(status_mutex_);
    if (status_.has_error()) return;
    status_ = Status(error);
  }
  has_error_.store(true);
}

std::uint8_t BufferedSocket::WantedEvents() const {
  if (has_error()) return 0;
  std::uint8_t wanted = 0;
  if (watch_readable.load() || (reading.load() && read_buf.size() < read_limit)) {
    wanted |= kReadable;
  }
  if (write_pending.load()) wanted |= kWritable;
  return wanted;
}

std::size_t BufferedSocket::ReadFromSocket() {
  if (!reading.load()) return 0;
  std::unique_lock lock(read_mutex);
  const std::size_t chunk = read_chunk.load(std::memory_order_relaxed);
  std::size_t taken = 0;
  while (taken < kReadBudget) {
    if (read_buf.size() >= read_limit) break;
    const std::size_t want = std::min(chunk, read_limit - read_buf.size());
    // The frames consumed since the last pass left their room at the
    // front; what is still unread there (a frame's start) moves to the
    // start instead of the buffer growing by the room it already has.
    if (read_buf.back_room() < want && read_buf.front_room() >= read_buf.size()) {
      read_buf.move_to_front();
    }
    std::uint8_t* room = nullptr;
    try {
      room = read_buf.extend_back(want);
    } catch (const std::bad_alloc&) {
      // Thrown on, the poll would find the socket readable again and the
      // shard retry for good, never reaching its connections' shutdowns:
      // the connection fails instead (the text needs no allocation).
      lock.unlock();
      set_error(MakeError(ErrorCode::PAYLOAD, "out of memory"));
      return taken;
    }
    auto read = socket_.Read({room, want});
    if (!read.ok()) {
      read_buf.consume_back(want);
      lock.unlock();
      if (read.error().code != netcore::ErrorCode::WOULD_BLOCK) {
        set_error(transport::ConvertSocketError(read.error()));
      }
      return taken;
    }
    const std::size_t got = read.value();
    read_buf.consume_back(want - got);
    if (got == 0) {
      lock.unlock();
      set_error(MakeError(ErrorCode::REMOTE_SHUTDOWN, "TCP EOF"));
      return taken;
    }
    detail::IncrementIngressBytes(metrics_, got);
    taken += got;
    if (got != want) break;
  }
  return taken;
}

void BufferedSocket::WriteToSocket() {
  std::unique_lock lock(write_mutex);
  if (write_buf.empty()) {
    write_pending.store(false);
    return;
  }
  auto sent = socket_.Write(write_buf.span());
  if (!sent.ok()) {
    lock.unlock();
    if (sent.error().code != netcore::ErrorCode::WOULD_BLOCK) {
      set_error(transport::ConvertSocketError(sent.error()));
    }
    return;
  }
  detail::IncrementEgressBytes(metrics_, sent.value());
  bytes_written.fetch_add(sent.value());
  if (sent.value() >= write_buf.size()) {
    write_buf.clear();
    write_pending.store(false);
  } else {
    write_buf.consume_front(sent.value());
  }
}

}  // namespace quendalith::shunt::connection
