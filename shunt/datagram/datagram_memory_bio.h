// "datagram_memory": an OpenSSL BIO that keeps whole datagrams in a queue
// instead of touching a socket. The DTLS layer gives each connection one
// for input (received datagrams, oldest first) and one for output (what
// OpenSSL wants sent).
//
// Write appends one datagram (stored behind 16 bytes of front room so the
// session header goes in front without a copy); it never asks for a retry.
// Read hands out the front datagram whole, never split: when the queue is
// empty it asks for a retry; a datagram longer than the reader's buffer is
// dropped (it can never be read and would block every datagram behind it).
// In peek mode Read leaves the datagram queued; otherwise the datagram read
// becomes the state's spare buffer. Write fills the spare buffer instead
// of allocating one when it has room; the owner may put a buffer it is
// done with there (the output BIO's owner: the payload just sealed), and
// may take the input BIO's spare as a buffer for what it reads next, so a
// steady stream of records allocates nothing per record. Ctrl answers
// flush (1) and peek mode (1); every other command reads 0 (no MTU
// queries, no overhead).
//
// Threads: a BIO belongs to its connection; no locks.
#ifndef QUENDALITH_SHUNT_DATAGRAM_DATAGRAM_MEMORY_BIO_H_
#define QUENDALITH_SHUNT_DATAGRAM_DATAGRAM_MEMORY_BIO_H_

#include <openssl/bio.h>

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt::datagram {

struct DatagramMemoryBioState {
  static constexpr std::size_t kFrontRoom = 16;

  bool peek = false;
  qsl::deque<qsl::small_devector<std::uint8_t>> queue;
  qsl::small_devector<std::uint8_t> spare;  // empty or a buffer free for reuse
  std::uint64_t dropped = 0;  // over-size datagrams thrown away
};

namespace DatagramMemoryBio {

int Create(BIO* bio);
int Destroy(BIO* bio);
int Write(BIO* bio, const char* data, int length);
int Read(BIO* bio, char* buffer, int length);
long Ctrl(BIO* bio, int command, long argument, void* pointer);

// The state of a BIO of this method.
DatagramMemoryBioState* StateOf(BIO* bio);

}  // namespace DatagramMemoryBio

// The method, made once per process and kept until exit.
const BIO_METHOD* DatagramMemoryBioMethod();

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_DATAGRAM_MEMORY_BIO_H_
