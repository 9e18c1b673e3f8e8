// The data path of established connections: cutting each socket's byte
// stream (decrypted first on a secured stream) into messages, noticing
// shutdown requests, kills and socket failures, and reaping connections
// their owners let go of.
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "shunt/tcp/tcp_metrics.h"
#include "shunt/tcp/tcp_shard.h"
#include "shunt/tcp/tls_memory_bio.h"
#include "shunt/tcp/tls_stream_bio.h"

namespace quendalith::shunt::connection {
namespace {

constexpr std::size_t kTlsReadChunk = 16384;
// Frames from this size on are handed over whole (see HandOver); smaller
// ones are cheaper to copy than to give a block each.
constexpr std::size_t kOwnedFrameBytes = 16384;
// A whole TLS record: header, the largest payload and its expansion.
constexpr std::size_t kTlsRecordRoom = 5 + 16384 + 2048;
// How long a peer's close on one socket waits for the others: messages on
// different sockets have no order, so the last ones sent on another socket
// may still be in flight.
constexpr std::uint64_t kCloseGraceMs = 200;

// Under ssl_mutex, once a handshake the peer started has ended: seals the
// frames written meanwhile, in order.
Status SealHeld(TcpConnection::Stream& stream) {
  SSL* ssl = stream.ssl->get();
  for (const ByteBuffer& payload : stream.held) {
    if (Status sealed = SealTlsPayload(ssl, payload); !sealed.ok()) return sealed;
  }
  stream.held.clear();
  return {};
}

// Decrypts what the socket received into the stream's plaintext and queues
// whatever TLS wants to send back (key updates, alerts). Stops early, with
// `more` set, once the plaintext holds a whole frame (or a bad header):
// its messages go on while the rest is still ciphertext, so the receiving
// side starts on a large batch a whole batch's decryption sooner.
template <typename FrameReady>
Status Decrypt(TcpConnection::Stream& stream, FrameReady&& frame_ready, bool& more) {
  more = false;
  BufferedSocket& socket = *stream.socket;
  ByteBuffer& plaintext = *stream.plaintext;
  Status status;
  bool flushed_to_idle = false;
  {
    std::lock_guard ssl_lock(*stream.ssl_mutex);
    SSL* ssl = stream.ssl->get();
    // Reads ciphertext from read_buf in place.
    BufferToBio(socket.read_buf, SSL_get_rbio(ssl));
    int read = 0;
    ERR_clear_error();
    while (true) {
      std::uint8_t* room = plaintext.extend_back(kTlsReadChunk);
      read = SSL_read(ssl, room, static_cast<int>(kTlsReadChunk));
      if (read <= 0) {
        plaintext.consume_back(kTlsReadChunk);
        break;
      }
      plaintext.consume_back(kTlsReadChunk - static_cast<std::size_t>(read));
      if (frame_ready()) {
        more = true;
        break;
      }
    }
    const int error = more ? SSL_ERROR_WANT_READ : SSL_get_error(ssl, read);
    if (error == SSL_ERROR_ZERO_RETURN) {
      status = Status(MakeError(ErrorCode::REMOTE_SHUTDOWN, "SSL shutdown"));
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      qsl::string text("SSL read failed: ");
      text.append(SslErrorText(error));
      status = Status(MakeError(ErrorCode::TRANSPORT, text));
    }
    if (status.ok() && !stream.held.empty() && !SSL_in_init(ssl)) status = SealHeld(stream);
    // Hands what TLS sends back to the write buffer under write_mutex.
    flushed_to_idle = TakeTlsStreamOutput(SSL_get_wbio(ssl)).to_idle;
  }
  if (flushed_to_idle) socket.WriteToSocket();
  return status;
}

}  // namespace

std::uint64_t TcpShard::FrameLimit(TcpConnection& connection, std::size_t index) const {
  TcpConnection::Stream& stream = connection.streams()[index];
  // The negotiated limit, once known, bounds frames and what a socket
  // buffers: the shard's own limit is 4 GiB.
  std::uint64_t limit = max_message_size_;
  if (const std::uint64_t negotiated = connection.max_frame_size(); negotiated != 0) {
    limit = std::min(limit, negotiated);
    // A secured stream also holds up to one partial record of ciphertext.
    stream.socket->read_limit = ReadLimitFor(limit) + (stream.ssl.has_value() ? kTlsRecordRoom : 0);
  }
  return limit;
}

Status TcpShard::ReceiveOnStream(TcpConnection& connection, std::size_t index) {
  TcpConnection::Stream& stream = connection.streams()[index];
  ByteBuffer& buffer = stream.ssl.has_value() ? *stream.plaintext : stream.socket->read_buf;
  const std::uint64_t limit = FrameLimit(connection, index);
  while (true) {
    const CutFrame cut = CutFrameAtFront(buffer.span(), limit);
    switch (cut.status) {
      case CutFrame::Status::kIncomplete:
        return {};
      case CutFrame::Status::kInvalid:
        return Status(MakeError(ErrorCode::PAYLOAD, "failed to deserialize: invalid data"));
      case CutFrame::Status::kTooLarge: {
        qsl::string text("TCP message of size ");
        text.append(std::to_string(cut.payload_length));
        text.append("B exceeds the maximum message size of ");
        text.append(std::to_string(limit));
        text.append("B");
        return Status(MakeError(ErrorCode::PAYLOAD, text));
      }
      case CutFrame::Status::kOk:
        break;
    }
    CountTcpEvent(metrics_, TcpCounter::kIngressMessages);
    if (callbacks_ != nullptr && cut.payload_length >= kOwnedFrameBytes &&
        HandOver(connection, index, cut.header_length, cut.payload_length)) {
      continue;
    }
    if (callbacks_ != nullptr) {
      callbacks_->OnReceive(&connection, {buffer.data() + cut.header_length, cut.payload_length},
                            index);
    }
    buffer.consume_front(cut.header_length + cut.payload_length);
  }
}

bool TcpShard::HandOver(TcpConnection& connection, std::size_t index, std::size_t header_length,
                        std::size_t payload_length) {
  TcpConnection::Stream& stream = connection.streams()[index];
  const bool secured = stream.ssl.has_value();
  BufferedSocket& socket = *stream.socket;
  // Reads fill read_buf on this thread, under read_mutex.
  std::unique_lock read_lock(socket.read_mutex, std::defer_lock);
  if (!secured) read_lock.lock();
  ByteBuffer& buffer = secured ? *stream.plaintext : socket.read_buf;
  // What follows the frame (at most a read's or a record's rest) moves to
  // a new buffer; the frame stays where it was read or decrypted instead
  // of being copied.
  const std::size_t frame_end = header_length + payload_length;
  const std::size_t tail = buffer.size() - frame_end;
  const std::size_t chunk = secured ? kTlsReadChunk : socket.read_chunk.load();
  ByteBuffer rest;
  try {
    // Room for a next frame as large as this one, so it is not grown by
    // steps while it comes in (and no more: a block past the allocator's
    // mapping threshold would cost page faults on every frame).
    std::uint8_t* out = rest.extend_back(std::max(frame_end, tail) + chunk);
    if (tail != 0) std::memcpy(out, buffer.data() + frame_end, tail);
    rest.consume_back(rest.size() - tail);
  } catch (const std::bad_alloc&) {
    return false;  // passed on as a view instead
  }
  buffer.consume_back(tail);
  buffer.consume_front(header_length);
  ByteBuffer frame = std::move(buffer);
  buffer = std::move(rest);
  if (read_lock.owns_lock()) read_lock.unlock();
  callbacks_->OnReceiveOwned(&connection, std::move(frame), index);
  return true;
}

void TcpShard::HandleActiveConnections() {
  for (std::size_t i = 0; i < active_.size();) {
    TcpConnection& connection = *active_[i];
    if (connection.killed()) {
      AddActiveConnections(metrics_, -1);
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // Out of memory the connection fails rather than the shard: thrown on,
    // the next pass would meet the same want and never reach the
    // disconnect its owner waits for (closed_ has room: HandleNewConnections).
    bool disconnected = false;
    try {
      disconnected = HandleActiveConnection(i);
    } catch (const std::bad_alloc&) {
      // Texts short enough to need no allocation.
      Disconnect(i, connection.shutdown_requested()
                        ? ErrorT<ErrorCode>{ErrorCode::LOCAL_SHUTDOWN, {}}
                        : ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
      disconnected = true;
    }
    if (!disconnected) ++i;
  }
  newly_established_.clear();
  std::erase_if(closed_, [](const auto& connection) { return connection->killed(); });
}

bool TcpShard::HandleActiveConnection(std::size_t i) {
  TcpConnection& connection = *active_[i];
  Status status;
  if (connection.shutdown_requested()) {
    status = Status(MakeError(ErrorCode::LOCAL_SHUTDOWN, "shut down locally"));
  }
  const bool shutting_down = status.has_error();
  const bool forced = newly_established_.contains(&connection);
  auto& streams = connection.streams();
  // Every stream's buffered bytes are delivered even after another stream
  // failed: a peer's last messages on all sockets arrive before its close
  // is reported. The first failure in stream order is the one reported.
  for (std::size_t s = 0; s < streams.size() && !shutting_down; ++s) {
    BufferedSocket& socket = *streams[s].socket;
    std::uint8_t activity = socket.last_events.load();
    if (socket.has_error()) activity |= BufferedSocket::kError;
    Status socket_status;
    if (activity & (BufferedSocket::kHangUp | BufferedSocket::kError)) {
      socket_status = socket.check_status();
    }
    if (!forced && !(activity & BufferedSocket::kReadable) && socket_status.ok()) continue;
    Status read_status;
    Status stream_status;
    if (streams[s].ssl.has_value()) {
      const std::uint64_t limit = FrameLimit(connection, s);
      ByteBuffer& plaintext = *streams[s].plaintext;
      const auto frame_ready = [&] {
        return CutFrameAtFront(plaintext.span(), limit).status != CutFrame::Status::kIncomplete;
      };
      for (bool more = true; more && stream_status.ok() && read_status.ok();) {
        read_status = Decrypt(streams[s], frame_ready, more);
        stream_status = ReceiveOnStream(connection, s);
      }
    } else {
      stream_status = ReceiveOnStream(connection, s);
    }
    if (stream_status.ok()) stream_status = read_status.ok() ? socket_status : read_status;
    if (stream_status.has_error() && status.ok()) status = stream_status;
  }
  if (!shutting_down && status.has_error() && status.error().code == ErrorCode::REMOTE_SHUTDOWN &&
      !connection.pending_close.has_value()) {
    connection.pending_close = status.error();
    connection.pending_close_deadline_ms =
        static_cast<std::uint64_t>(GetCurrentTimeMs()) + kCloseGraceMs;
  }
  if (connection.pending_close.has_value() && !shutting_down) {
    const bool all_closed = std::all_of(streams.begin(), streams.end(), [](const auto& stream) {
      return stream.socket->has_error();
    });
    const bool other_failure =
        status.has_error() && status.error().code != ErrorCode::REMOTE_SHUTDOWN;
    if (!all_closed && !other_failure &&
        static_cast<std::uint64_t>(GetCurrentTimeMs()) < connection.pending_close_deadline_ms) {
      return false;
    }
    if (!other_failure) status = Status(*connection.pending_close);
  }
  if (status.has_error()) {
    Disconnect(i, status.error());
    return true;
  }
  return false;
}

void TcpShard::Disconnect(std::size_t index, const ErrorT<ErrorCode>& error) {
  qsl::unique_ptr<TcpConnection> connection = std::move(active_[index]);
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
  Log(logging::Level::kDebug, [&] {
    qsl::string text("TCP connection to ");
    text.append(SocketListToAddressString(
        std::span<const PooledSocket>(connection->pooled_sockets()), true));
    text.append(" disconnected: ");
    text.append(ErrorToString(error));
    return text;
  });
  CountTcpEvent(metrics_, TcpCounter::kDisconnections);
  // Nothing may throw once the connection left active_: it would be freed
  // while its owner still points to it.
  try {
    if (callbacks_ != nullptr) callbacks_->OnDisconnect(connection.get(), error);
  } catch (const std::bad_alloc&) {
    // The owner learns of the end from its own out-of-memory handling.
  }
  connection->CloseSockets();
  AddActiveConnections(metrics_, -1);
  closed_.push_back(std::move(connection));
}

}  // namespace quendalith::shunt::connection
