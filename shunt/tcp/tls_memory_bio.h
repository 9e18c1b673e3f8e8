// TLS that never touches the socket: each socket of a secured connection
// gets its own OpenSSL connection object whose input and output are
// "tls_stream" BIOs bound to the socket's buffers (tls_stream_bio.h), so
// ciphertext is read from read_buf in place and records reach write_buf
// without a memory BIO in between; the socket pool moves the buffers to and
// from the kernel, so every socket stays non-blocking and one thread polls
// them all.
//
// Threads: the handshake runs on the polling thread alone, without the
// socket's mutexes (no other thread writes during a handshake). In the data
// phase every use of an object is under its stream's TLS mutex.
#ifndef QUENDALITH_SHUNT_TCP_TLS_MEMORY_BIO_H_
#define QUENDALITH_SHUNT_TCP_TLS_MEMORY_BIO_H_

#include <openssl/ssl.h>

#include <cstdint>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/ssl_context.h"
#include "shunt/tcp/buffered_socket.h"

namespace quendalith::shunt::connection {

// Moves the buffer's bytes into the BIO from the front; a refused write
// leaves the rest in the buffer. Nothing to do for a BIO bound to `buffer`.
void BufferToBio(ByteBuffer& buffer, BIO* bio);
// Appends every byte pending in the BIO to the back of the buffer. Nothing
// to do for a BIO bound to `buffer`.
void BioToBuffer(BIO* bio, ByteBuffer& buffer);

// Binds the object's BIOs to the socket's buffers and sets the socket's
// secured read chunk (done by the first handshake step; repeating it is a
// no-op).
void BindTlsBios(BufferedSocket& socket, SSL* ssl);

// `count` connection objects over memory BIOs, in accept (server) or
// connect state. On failure none is kept and the error is TRANSPORT with
// "couldn't create SSL session", "failed to create input BIO buffer" or
// "failed to create output BIO buffer" before OpenSSL's text.
[[nodiscard]] Result<qsl::vector<SslPtr>, ErrorCode> StartTlsHandshake(SSL_CTX* context,
                                                                       bool server,
                                                                       std::uint64_t count);

// Feeds all received bytes to the handshake and queues everything it wants
// to send in the socket's write buffer (write_pending set); returns once
// both are idle: true when the handshake has finished. A failure is
// TRANSPORT with OpenSSL's text for the failure; the alert OpenSSL made is
// still queued. Nothing is latched or closed: the caller decides.
[[nodiscard]] Result<bool, ErrorCode> DoTlsHandshake(BufferedSocket& socket, SSL* ssl);

// OpenSSL's text for the oldest queued error, or for the SSL_get_error
// value when the queue is empty; clears the queue.
qsl::string SslErrorText(int ssl_error);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TLS_MEMORY_BIO_H_
