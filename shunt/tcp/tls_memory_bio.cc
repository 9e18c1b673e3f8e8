/*
 * Makes OpenSSL connection objects with a stream BIO on each side, and steps their handshake
 * through a socket's buffers with no system call on the socket. StartTlsHandshake leaves the
 * objects unbound; DoTlsHandshake binds them at the start of each call, then alternates
 * SSL_do_handshake with handing over output until a pass moves nothing. BufferToBio and
 * BioToBuffer serve two kinds of BIO: a stream BIO exposes its buffer, so bytes change hands
 * directly, while another kind is fed and drained through BIO_write and BIO_read.
 */
#include "shunt/tcp/tls_memory_bio.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "shunt/tcp/tls_stream_bio.h"

namespace quendalith::shunt::connection {

void BufferToBio(ByteBuffer& buffer, BIO* bio) {
  if (ByteBuffer* own = TlsStreamBioBuffer(bio); own != nullptr) {
    // A BIO bound to this very buffer reads it where it is.
    if (own != &buffer) TakeInto(buffer, *own);
    return;
  }
  while (!buffer.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int written = BIO_write(bio, buffer.data(), chunk);
    if (written <= 0) return;
    buffer.consume_front(static_cast<std::size_t>(written));
  }
}

void BioToBuffer(BIO* bio, ByteBuffer& buffer) {
  if (ByteBuffer* own = TlsStreamBioBuffer(bio); own != nullptr) {
    if (own != &buffer) TakeInto(*own, buffer);
    return;
  }
  constexpr std::size_t kChunk = 16384;
  while (true) {
    // Room is added first and trimmed to what arrived: 40000 pending bytes come as 16384, 16384
    // and 7232, and the short read ends the loop. After an exact multiple, one more read finds
    // nothing and its whole chunk is given back.
    std::uint8_t* room = buffer.extend_back(kChunk);
    const int read = BIO_read(bio, room, static_cast<int>(kChunk));
    if (read <= 0) {
      buffer.consume_back(kChunk);
      return;
    }
    buffer.consume_back(kChunk - static_cast<std::size_t>(read));
    if (static_cast<std::size_t>(read) != kChunk) return;
  }
}

qsl::string SslErrorText(int ssl_error) {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  char text[256];
  if (queued != 0) {
    ERR_error_string_n(queued, text, sizeof(text));
  } else {
    std::snprintf(text, sizeof(text), "SSL error %d without a queued reason", ssl_error);
  }
  return qsl::string(text);
}

Result<qsl::vector<SslPtr>, ErrorCode> StartTlsHandshake(SSL_CTX* context, bool server,
                                                         std::uint64_t count) {
  qsl::vector<SslPtr> objects;
  objects.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto ssl = CreateSsl(context);
    if (!ssl.ok()) return ssl.convert_error(ErrorCode::TRANSPORT, "couldn't create SSL session");
    auto input = CreateBio(TlsStreamBioMethod());
    if (!input.ok()) {
      return input.convert_error(ErrorCode::TRANSPORT, "failed to create input BIO buffer");
    }
    auto output = CreateBio(TlsStreamBioMethod());
    if (!output.ok()) {
      return output.convert_error(ErrorCode::TRANSPORT, "failed to create output BIO buffer");
    }
    // SSL_set_bio takes ownership of both BIOs, hence the releases; until here an early return
    // still frees what was made.
    SSL_set_bio(ssl->get(), input->release(), output->release());
    if (server) {
      SSL_set_accept_state(ssl->get());
    } else {
      SSL_set_connect_state(ssl->get());
    }
    objects.push_back(std::move(ssl).value());
  }
  return objects;
}

Result<bool, ErrorCode> DoTlsHandshake(BufferedSocket& socket, SSL* ssl) {
  BindTlsBios(socket, ssl);
  BIO* output = SSL_get_wbio(ssl);
  const ByteBuffer& input = socket.read_buf;
  while (true) {
    const std::size_t unread = input.size();
    // SSL_get_error also looks at this thread's error queue, so a stale entry would make a plain
    // wait for input look like a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result <= 0) {
      const int error = SSL_get_error(ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        qsl::string text = SslErrorText(error);
        // The alert goes out so that the peer learns why.
        (void)TakeTlsStreamOutput(output);
        return MakeError(ErrorCode::TRANSPORT, text);
      }
    }
    // Input is consumed in place, so a shrunken read buffer counts as progress and earns another
    // pass. Completion is judged only on an idle pass, when the last flight has already been
    // handed over.
    const bool wrote = TakeTlsStreamOutput(output).wrote;
    if (!wrote && input.size() == unread) return SSL_is_init_finished(ssl) == 1;
  }
}

void BindTlsBios(BufferedSocket& socket, SSL* ssl) {
  socket.read_chunk.store(BufferedSocket::kSecuredReadChunk, std::memory_order_relaxed);
  BindTlsStreamBio(SSL_get_rbio(ssl), socket, false);
  BindTlsStreamBio(SSL_get_wbio(ssl), socket, true);
}

}  // namespace quendalith::shunt::connection
