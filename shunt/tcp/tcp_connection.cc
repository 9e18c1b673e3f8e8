#include "shunt/tcp/tcp_connection.h"

#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>

#include "shunt/tcp/tcp_log_format.h"
#include "shunt/tcp/tcp_metrics.h"
#include "shunt/tcp/tls_memory_bio.h"
#include "shunt/tcp/tls_stream_bio.h"

namespace quendalith::shunt::connection {

namespace {

// Smaller writes (commands, credit, a lone update) are sealed by their
// writer: a hand-off would cost more than it saves. The worker's side
// seals all of its own: for its 32 KiB batches the hand-off and a thread
// waiting awake cost its sending thread more than the overlap gains
// (measured), while the runtime's 64 KiB batches gain.
constexpr std::size_t kMinSealedBytes = 16 * 1024;
// How long the sealing thread waits awake for a steady stream's next batch.
constexpr std::chrono::microseconds kSealerAwakeWait{200};

}  // namespace

TcpConnection::TcpConnection(InternalMetrics& metrics, bool seal_on_thread)
    : metrics_(metrics), sealer_(&SealOnThread, this, kMinSealedBytes, kSealerAwakeWait) {
  if (!seal_on_thread) sealer_.Stop();  // refuses every write from now on
}

// The sealing thread uses the streams: it ends before they do.
TcpConnection::~TcpConnection() { sealer_.Stop(); }

Result<result_detail::PlaceholderT, ErrorCode> TcpConnection::Write(std::uint64_t stream_id,
                                                                   ByteBuffer&& payload) {
  if (streams_.empty()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "TCP connection has no streams to write to");
  }
  const std::size_t index = stream_id % streams_.size();
  Stream& stream = streams_[index];
  BufferedSocket& socket = *stream.socket;
  if (payload.size() > kMaxFrameLength) {
    socket.set_error(MakeError(ErrorCode::PAYLOAD, "serialized message too large"));
    return {};
  }
  if (stream.ssl.has_value()) return WriteSecured(index, std::move(payload));
  bool was_idle;
  {
    std::lock_guard lock(socket.write_mutex);
    was_idle = socket.write_buf.empty();
    AppendFrame(socket.write_buffer(), payload.span());
  }
  CountTcpEvent(metrics_, TcpCounter::kEgressMessages);
  if (was_idle) socket.WriteToSocket();
  WakeShardIfPending(socket);
  return {};
}

Result<result_detail::PlaceholderT, ErrorCode> TcpConnection::WriteSecured(std::size_t index,
                                                                          ByteBuffer&& payload) {
  PrependFrameLength(payload);
  if (!sealer_.Take(index, payload)) Seal(streams_[index], payload);
  return {};
}

void TcpConnection::SealOnThread(void* connection, std::size_t index, ByteBuffer& payload) {
  auto& self = *static_cast<TcpConnection*>(connection);
  Stream& stream = self.streams_[index];
  try {
    self.Seal(stream, payload);
  } catch (const std::bad_alloc&) {
    // On the sealing thread, which nothing above catches: the text fits
    // the string's own room, so failing needs no memory.
    stream.socket->set_error(MakeError(ErrorCode::PAYLOAD, "out of memory"));
  }
}

Status SealTlsPayload(SSL* ssl, const ByteBuffer& payload) {
  const int length = static_cast<int>(std::min<std::size_t>(payload.size(), INT_MAX));
  ERR_clear_error();
  const int written = SSL_write(ssl, payload.data(), length);
  if (written < 0) {
    qsl::string text("SSL write failed: ");
    text.append(SslErrorText(SSL_get_error(ssl, written)));
    return Status(MakeError(ErrorCode::TRANSPORT, text));
  }
  if (static_cast<std::size_t>(written) != payload.size()) {
    return Status(MakeError(ErrorCode::TRANSPORT, "SSL write failed"));
  }
  return {};
}

void TcpConnection::Seal(Stream& stream, ByteBuffer& payload) {
  BufferedSocket& socket = *stream.socket;
  bool was_idle;
  {
    std::lock_guard ssl_lock(*stream.ssl_mutex);
    SSL* ssl = stream.ssl->get();
    // A handshake the peer started (a TLS 1.2 server asking to renegotiate)
    // would run inside SSL_write and read the received bytes the shard is
    // filling: the shard drives it, and seals what waits once it ends.
    if (SSL_in_init(ssl) || !stream.held.empty()) {
      try {
        stream.held.push_back(std::move(payload));
      } catch (const std::bad_alloc&) {
        socket.set_error(MakeError(ErrorCode::PAYLOAD, "out of memory"));
        return;
      }
      CountTcpEvent(metrics_, TcpCounter::kEgressMessages);
      return;
    }
    if (Status sealed = SealTlsPayload(ssl, payload); !sealed.ok()) {
      socket.set_error(sealed.error());
      return;
    }
    // Hands the records to the write buffer under write_mutex.
    was_idle = TakeTlsStreamOutput(SSL_get_wbio(ssl)).to_idle;
  }
  CountTcpEvent(metrics_, TcpCounter::kEgressMessages);
  if (was_idle) socket.WriteToSocket();
  WakeShardIfPending(socket);
}

void TcpConnection::SetBufferSizes(std::uint32_t send_size, std::uint32_t receive_size) {
  for (Stream& stream : streams_) {
    (void)stream.socket->socket().SetSendBufferSize(send_size);
    (void)stream.socket->socket().SetRecvBufferSize(receive_size);
  }
}

std::uint64_t TcpConnection::bytes_delivered() const {
  std::uint64_t total = 0;
  for (const Stream& stream : streams_) {
    if (stream.socket == nullptr) continue;
    const std::uint64_t unacknowledged = stream.socket->socket().unacknowledged_bytes();
    const std::uint64_t written = stream.socket->bytes_written.load();
    total += written > unacknowledged ? written - unacknowledged : 0;
  }
  return total;
}

bool TcpConnection::output_waiting() const {
  if (sealer_.pending() != 0) return true;  // not in a write buffer yet
  return std::any_of(streams_.begin(), streams_.end(), [](const Stream& stream) {
    return stream.socket != nullptr && (stream.socket->write_pending.load() ||
                                        stream.socket->socket().unacknowledged_bytes() != 0);
  });
}

qsl::string TcpConnection::sockets_string() const {
  qsl::vector<const BufferedSocket*> sockets;
  sockets.reserve(streams_.size());
  for (const Stream& stream : streams_) sockets.push_back(stream.socket);
  return SocketListToAddressString(std::span<const BufferedSocket* const>(sockets), false);
}

void TcpConnection::MoveSocketsInto(BufferedSocketPool& pool) {
  for (auto& socket : owned_sockets_) pooled_sockets_.push_back(pool.Add(std::move(socket)));
  owned_sockets_.clear();
}

void TcpConnection::CloseSockets() {
  sealer_.Drain();
  for (Stream& stream : streams_) {
    stream.socket->reading.store(false);
    try {
      (void)stream.socket->socket().Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
    } catch (const std::bad_alloc&) {
      // Only the text of an error could not be made.
    }
  }
  // owned_sockets_ kept its room from MoveSocketsInto: no allocation here.
  for (auto& handle : pooled_sockets_) {
    BufferedSocket* raw = handle.release();
    BufferedSocketPool* pool = raw->pool;
    qsl::unique_ptr<BufferedSocket> owned =
        pool != nullptr ? pool->RemoveInternal(raw) : qsl::unique_ptr<BufferedSocket>(raw);
    owned_sockets_.push_back(std::move(owned));
  }
  pooled_sockets_.clear();
}

}  // namespace quendalith::shunt::connection
