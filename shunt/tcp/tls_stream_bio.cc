/*
 * Implements the OpenSSL callbacks of a BIO that works on a byte buffer, and the functions that
 * tie such a BIO to a socket. Creating the BIO hangs a state object on its data pointer, where the
 * other callbacks find it, and destroying it frees that state. Binding an input redirects its
 * buffer pointer to the socket's read_buf; binding an output records only the socket, so records
 * keep gathering in the BIO's own buffer until TakeTlsStreamOutput moves them under write_mutex.
 * Functions that are handed a BIO from outside check its type first and leave other kinds alone.
 */
#include "shunt/tcp/tls_stream_bio.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "foundations/qsl_memory.h"

namespace quendalith::shunt::connection {
namespace {

// `buffer` points into the object itself until an input is bound, so the state must stay at one
// address: a copy would still point at the original's `own`.
struct TlsStreamBioState {
  ByteBuffer own;
  ByteBuffer* buffer = &own;
  BufferedSocket* socket = nullptr;  // where a bound output's bytes go
  TlsStreamOutput output;
};

// A type of its own, so that a BIO can be told apart from other kinds.
int TlsStreamBioType() {
  // The index is drawn once, so every BIO made here carries the same type and StateOf can compare
  // against it.
  static const int type = [] {
    const int index = BIO_get_new_index();
    return (index > 0 ? index : 0) | BIO_TYPE_SOURCE_SINK;
  }();
  return type;
}

TlsStreamBioState* StateOf(BIO* bio) {
  if (bio == nullptr || BIO_method_type(bio) != TlsStreamBioType()) return nullptr;
  return static_cast<TlsStreamBioState*>(BIO_get_data(bio));
}

int Create(BIO* bio) {
  if (bio == nullptr) return 0;
  auto state = qsl::make_unique<TlsStreamBioState>();
  if (state == nullptr) return 0;
  BIO_set_data(bio, state.release());
  // OpenSSL refuses reads and writes on a BIO that isn't marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

int Destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  // Frees the state with its own buffer; a bound socket is only pointed at and stays untouched.
  qsl::unique_ptr<TlsStreamBioState> state(static_cast<TlsStreamBioState*>(BIO_get_data(bio)));
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

int Write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<TlsStreamBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state == nullptr || length < 0) return -1;
  if (length == 0) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // Records collect here without a lock; TakeTlsStreamOutput hands them to
  // the socket at once, so a send never interleaves with encryption.
  const bool was_empty = state->buffer->empty();
  try {
    state->buffer->append(bytes, static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return -1;  // no exception may cross OpenSSL's C frames: the call fails
  }
  if (was_empty) state->output.to_idle = true;
  state->output.wrote = true;
  return length;
}

int Read(BIO* bio, char* out, int length) {
  auto* state = static_cast<TlsStreamBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state == nullptr || length < 0) return -1;
  ByteBuffer& buffer = *state->buffer;
  if (buffer.empty()) {
    // Nothing yet is not the end of the stream: ask to come back.
    BIO_set_retry_read(bio);
    return -1;
  }
  // With 10 bytes buffered, reads of 4 return 4, 4 and 2; the next finds the buffer empty and asks
  // for a retry.
  const std::size_t size = std::min(buffer.size(), static_cast<std::size_t>(length));
  if (size > 0) std::memcpy(out, buffer.data(), size);
  buffer.consume_front(size);
  return static_cast<int>(size);
}

long Ctrl(BIO* bio, int command, long, void*) {
  auto* state = static_cast<TlsStreamBioState*>(BIO_get_data(bio));
  if (state == nullptr) return 0;
  switch (command) {
    // The handshake flushes after each flight and goes on only if the answer is positive.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(std::min<std::size_t>(state->buffer->size(), LONG_MAX));
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_EOF:
      return state->buffer->empty() ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

// The two must be different buffers: a non-empty one passed as both would be appended to itself
// and then cleared. Callers compare the addresses first.
void TakeInto(ByteBuffer& from, ByteBuffer& to) {
  if (from.empty()) return;
  if (to.empty()) {
    // Nothing queued: the whole buffer changes hands, no copy.
    std::swap(from, to);
  } else {
    to.append(from.data(), from.size());
  }
  from.clear();
}

const BIO_METHOD* TlsStreamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(TlsStreamBioType(), "tls_stream");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, &Write);
    BIO_meth_set_read(m, &Read);
    BIO_meth_set_ctrl(m, &Ctrl);
    BIO_meth_set_create(m, &Create);
    BIO_meth_set_destroy(m, &Destroy);
    return m;
  }();
  return method;
}

ByteBuffer* TlsStreamBioBuffer(BIO* bio) {
  TlsStreamBioState* state = StateOf(bio);
  return state == nullptr ? nullptr : state->buffer;
}

void BindTlsStreamBio(BIO* bio, BufferedSocket& socket, bool output) {
  TlsStreamBioState* state = StateOf(bio);
  if (state == nullptr) return;
  if (output) {
    state->socket = &socket;
  } else {
    // Handshake steps bind again each time, so an input that is already bound must be left as it
    // is.
    if (state->buffer == &socket.read_buf) return;
    if (!state->own.empty()) {
      // What the BIO already holds came first.
      ByteBuffer merged = std::move(state->own);
      // If the BIO held "AB" and the socket has since received "CD", read_buf becomes "ABCD",
      // keeping the stream in order.
      merged.append(socket.read_buf.data(), socket.read_buf.size());
      socket.read_buf = std::move(merged);
      state->own.clear();
    }
    state->buffer = &socket.read_buf;
  }
}

TlsStreamOutput TakeTlsStreamOutput(BIO* bio) {
  TlsStreamBioState* state = StateOf(bio);
  if (state == nullptr) return {};
  TlsStreamOutput output = state->output;
  state->output = {};
  // Write set this flag from the BIO's own buffer; for a bound output only the state of write_buf
  // counts.
  if (state->socket != nullptr) output.to_idle = false;
  if (state->socket != nullptr && !state->own.empty()) {
    BufferedSocket& socket = *state->socket;
    std::lock_guard lock(socket.write_mutex);
    // Has to be read before the move, which fills write_buf, and under the same lock, so that no
    // sender changes it in between.
    output.to_idle = socket.write_buf.empty();
    TakeInto(state->own, socket.write_buffer());
  }
  return output;
}

}  // namespace quendalith::shunt::connection
