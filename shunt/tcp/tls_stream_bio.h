// "tls_stream": an OpenSSL BIO over a byte buffer, so TLS reads ciphertext
// straight out of the socket's read buffer, and the records it writes reach
// the socket's write buffer without passing through a memory BIO.
//
// A new BIO keeps its own buffer: written bytes pile up there, reads take
// from it. Bound to a socket, an input BIO reads from the socket's read_buf
// in place; an output BIO still collects records in its own buffer (no lock
// while encrypting) and TakeTlsStreamOutput hands them over under the
// socket's write_mutex in one piece: the buffers change hands when the write
// buffer is empty, else the bytes are appended. Reads hand out what is
// there (a partial read when less is buffered) and ask for a retry when
// nothing is; writes always take every byte. Ctrl answers like the memory
// BIO: flush 1, pending the bytes buffered, wpending 0, eof when nothing is
// buffered.
//
// Threads: as the TLS object that owns it (under the stream's TLS mutex);
// TakeTlsStreamOutput takes write_mutex itself, so the caller must not hold
// it (the TLS mutex first, as everywhere).
#ifndef QUENDALITH_SHUNT_TCP_TLS_STREAM_BIO_H_
#define QUENDALITH_SHUNT_TCP_TLS_STREAM_BIO_H_

#include <openssl/bio.h>

#include "shunt/tcp/buffered_socket.h"

namespace quendalith::shunt::connection {

const BIO_METHOD* TlsStreamBioMethod();

// The buffer the BIO reads from or writes to (the socket's once bound);
// null for any other BIO.
ByteBuffer* TlsStreamBioBuffer(BIO* bio);

// Points the BIO at the socket: an input reads read_buf from then on (bytes
// it still held come first), an output's bytes go to write_buf at the next
// TakeTlsStreamOutput. No-op for other BIOs.
void BindTlsStreamBio(BIO* bio, BufferedSocket& socket, bool output);

// What writes did since the last call: whether any bytes came, and (for a
// bound output, which moves them to the socket's write buffer now) whether
// that buffer was empty, so nobody is sending it yet.
struct TlsStreamOutput {
  bool wrote = false;
  bool to_idle = false;
};
TlsStreamOutput TakeTlsStreamOutput(BIO* bio);

// Moves every byte of `from` to the back of `to`: a swap of the buffers
// when `to` is empty. `from` is left empty.
void TakeInto(ByteBuffer& from, ByteBuffer& to);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TLS_STREAM_BIO_H_
