#include "shunt/tcp/tcp_connection.h"

#include <openssl/err.h>

#include <climits>

#include "shunt/tcp/tcp_log_format.h"
#include "shunt/tcp/tcp_metrics.h"
#include "shunt/tcp/tls_memory_bio.h"
#include "shunt/tcp/tls_stream_bio.h"

namespace quendalith::shunt::connection {

TcpConnection::~TcpConnection() = default;

Result<result_detail::PlaceholderT, ErrorCode> TcpConnection::Write(std::uint64_t stream_id,
                                                                   ByteBuffer&& payload) {
  if (streams_.empty()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "TCP connection has no streams to write to");
  }
  Stream& stream = streams_[stream_id % streams_.size()];
  BufferedSocket& socket = *stream.socket;
  if (payload.size() > kMaxFrameLength) {
    socket.set_error(MakeError(ErrorCode::PAYLOAD, "serialized message too large"));
    return {};
  }
  if (stream.ssl.has_value()) return WriteSecured(stream, std::move(payload));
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

Result<result_detail::PlaceholderT, ErrorCode> TcpConnection::WriteSecured(Stream& stream,
                                                                          ByteBuffer&& payload) {
  BufferedSocket& socket = *stream.socket;
  PrependFrameLength(payload);
  // Encrypted here, on the writer's thread: handing large frames to the
  // shard thread to encrypt and send measured slower end to end (one more
  // hand-off before the last bytes of a flush leave).
  bool was_idle;
  {
    std::lock_guard ssl_lock(*stream.ssl_mutex);
    SSL* ssl = stream.ssl->get();
    const int length = static_cast<int>(std::min<std::size_t>(payload.size(), INT_MAX));
    ERR_clear_error();
    const int written = SSL_write(ssl, payload.data(), length);
    if (written < 0) {
      qsl::string text("SSL write failed: ");
      text.append(SslErrorText(SSL_get_error(ssl, written)));
      socket.set_error(MakeError(ErrorCode::TRANSPORT, text));
      return {};
    }
    if (static_cast<std::size_t>(written) != payload.size()) {
      socket.set_error(MakeError(ErrorCode::TRANSPORT, "SSL write failed"));
      return {};
    }
    // Hands the records to the write buffer under write_mutex.
    was_idle = TakeTlsStreamOutput(SSL_get_wbio(ssl)).to_idle;
  }
  CountTcpEvent(metrics_, TcpCounter::kEgressMessages);
  if (was_idle) socket.WriteToSocket();
  WakeShardIfPending(socket);
  return {};
}

void TcpConnection::SetBufferSizes(std::uint32_t send_size, std::uint32_t receive_size) {
  for (Stream& stream : streams_) {
    (void)stream.socket->socket().SetSendBufferSize(send_size);
    (void)stream.socket->socket().SetRecvBufferSize(receive_size);
  }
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
  for (Stream& stream : streams_) {
    stream.socket->reading.store(false);
    (void)stream.socket->socket().Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
  }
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
