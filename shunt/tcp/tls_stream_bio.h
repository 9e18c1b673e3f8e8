// "tls_stream": an OpenSSL BIO over a byte buffer, so TLS reads ciphertext
// straight out of the socket's read buffer and writes records straight into
// its write buffer, with no memory BIO and no copy in between.
//
// A new BIO keeps its own buffer (written bytes pile up there, reads take
// from it) until it is bound to a socket: an input BIO then reads from the
// socket's read_buf, an output BIO appends under the socket's write_mutex
// and sets write_pending. Reads hand out what is there (a partial read when
// less is buffered) and ask for a retry when nothing is; writes always take
// every byte. Ctrl answers like the memory BIO: flush 1, pending the bytes
// left to read (0 for a bound output: they are the socket's already), wpending
// 0, eof when nothing is buffered.
//
// Threads: as the TLS object that owns it; a bound output takes the socket's
// write_mutex itself, so its writer must not hold it (the TLS mutex first,
// as everywhere).
#ifndef QUENDALITH_SHUNT_TCP_TLS_STREAM_BIO_H_
#define QUENDALITH_SHUNT_TCP_TLS_STREAM_BIO_H_

#include <openssl/bio.h>

#include "shunt/tcp/buffered_socket.h"

namespace quendalith::shunt::connection {

const BIO_METHOD* TlsStreamBioMethod();

// The buffer the BIO reads from or writes to (the socket's once bound);
// null for any other BIO.
ByteBuffer* TlsStreamBioBuffer(BIO* bio);

// Points the BIO at the socket: read_buf for input, write_buf for output.
// Bytes still in the BIO's own buffer move over first. No-op for other BIOs.
void BindTlsStreamBio(BIO* bio, BufferedSocket& socket, bool output);

// What writes did since the last call: whether any bytes arrived, and
// whether one of them found the buffer empty (so nobody is sending it yet).
struct TlsStreamOutput {
  bool wrote = false;
  bool to_idle = false;
};
TlsStreamOutput TakeTlsStreamOutput(BIO* bio);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TLS_STREAM_BIO_H_
