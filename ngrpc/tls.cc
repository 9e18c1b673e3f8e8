/*
 * Carries a byte stream over TLS by running OpenSSL on two memory buffers and moving the
 * ciphertext to and from a non-blocking socket itself. Connect fills one shared state object with
 * the socket and the session and drives the handshake; until that has finished, send and recv fail
 * and wait returns at once. Outgoing plaintext is encrypted into the output BIO and then flushed
 * to the socket, while incoming ciphertext is pulled into the input BIO and decrypted from there.
 * The cancel signal and the deadline live in the same state, and a flush consults both when the
 * socket is full.
 */
#include "ngrpc/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "foundations/basic_timeout.h"
#include "foundations/isprintf.h"
#include "foundations/openssl_setup.h"
#include "foundations/selector.h"
#include "foundations/ssl_context.h"
#include "ngrpc/tcp_utils.h"

namespace quendalith::ngrpc {
namespace {

namespace netcore = shunt::netcore;

constexpr std::size_t kBufferBytes = 4096;
// Ciphertext taken from the socket ahead of the reader. Left unbounded, a
// fast peer filled it with all the socket held at each read (megabytes,
// with the kernel growing the socket buffer), and each write into it moved
// what it held.
constexpr std::size_t kMaxBufferedCiphertextBytes = 256 * 1024;
// Limit for one wait for room on the socket; it starts anew whenever a later write finds the
// socket full again.
constexpr std::uint64_t kFlushStallMs = 5000;
constexpr std::uint64_t kHandshakeSliceMs = 100;
// OpenSSL's read and write calls take int lengths, so larger requests are cut to this and the
// returned count tells the caller how much was handled.
constexpr std::uint64_t kMaxSslLength = INT_MAX;

// State of one connection, shared by the callbacks through a shared_ptr. No member is guarded by a
// lock, so calls that use the session must not overlap.
struct TlsTransport {
  std::optional<netcore::TcpSocket> socket;
  SslPtr ssl{nullptr, SSL_free};
  qsl::vector<std::uint8_t> read_buffer = qsl::vector<std::uint8_t>(kBufferBytes);
  qsl::vector<std::uint8_t> write_buffer = qsl::vector<std::uint8_t>(kBufferBytes);
  // Ciphertext taken out of OpenSSL and not yet on the socket:
  // write_buffer[write_begin, write_end). A failed flush leaves it for the
  // next one.
  std::size_t write_begin = 0;
  std::size_t write_end = 0;
  // The peer's close, held back until the data that came with it is read.
  std::optional<ErrorT<ErrorCode>> pending_close;
  // Coarse monotonic ms that bounds flush stalls; 0: none.
  std::uint64_t deadline_ms = 0;
  // Ends the handshake, flush stalls and waits at once.
  const CancelSignal* cancel = nullptr;
};

using Shared = std::shared_ptr<TlsTransport>;

ErrorT<ErrorCode> Fail(ErrorCode code, std::string_view message) {
  return MakeError(code, message);
}

qsl::string ErrorText(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return qsl::string(text);
}

// The reason of a failed TLS call: OpenSSL's own queued error when there
// is one (SSL_get_error's code is no error-queue code), else the category.
qsl::string SslFailureText(const SSL* ssl, int ssl_error) {
  qsl::string text;
  // Peeking leaves the queue as it is. Callers clear the queue before their TLS call, so the error
  // found here belongs to that call and not to an earlier one.
  if (unsigned long queued = ERR_peek_last_error(); queued != 0) {
    text = ErrorText(queued);
  } else {
    switch (ssl_error) {
      case SSL_ERROR_SYSCALL: text = "unexpected end of connection or system error"; break;
      case SSL_ERROR_ZERO_RETURN: text = "connection closed by the peer"; break;
      default: text = qsl::isprintf("SSL error %d", ssl_error);
    }
  }
  // The handshake passes its session so that a rejected certificate is named in the text; the data
  // paths pass null and skip this.
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += " (certificate verification: ";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  }
  return text;
}

std::uint64_t NowMs() { return static_cast<std::uint64_t>(shunt::GetCurrentTimeMs()); }

// Moves ciphertext from the output BIO to the socket until the BIO is empty, so success means that
// all of it was handed to the socket. 10000 pending bytes pass through write_buffer as 4096, 4096
// and 1808. The buffer is refilled only once it is fully written, which keeps the bytes in order
// across failed flushes.
TransportResult<> FlushSslWriteBufferToNetwork(TlsTransport& t) {
  BIO* out = SSL_get_wbio(t.ssl.get());
  while (true) {
    if (t.write_begin == t.write_end) {
      const int n = BIO_read(out, t.write_buffer.data(), static_cast<int>(t.write_buffer.size()));
      if (n <= 0) {
        // An empty memory BIO answers with its retry flag set, which is the normal end of the
        // loop.
        if (BIO_should_retry(out)) return {};
        return Fail(ErrorCode::OTHER, "failed to read from SSL write buffer");
      }
      t.write_begin = 0;
      t.write_end = static_cast<std::size_t>(n);
    }
    while (t.write_begin < t.write_end) {
      auto written = t.socket->Write(std::span<const std::uint8_t>(
          t.write_buffer.data() + t.write_begin, t.write_end - t.write_begin));
      if (written) {
        // The socket may take a part: after 1000 of 4096 bytes the next write starts at offset
        // 1000.
        t.write_begin += *written;
        continue;
      }
      if (written.error().code != netcore::ErrorCode::WOULD_BLOCK) {
        return written.convert_error(ConvertNetcoreErrorCode, "socket write failed");
      }
      // A stall is bounded on its own and by the running call's deadline.
      std::uint64_t wait = kFlushStallMs;
      if (t.deadline_ms != 0) {
        const std::uint64_t now = NowMs();
        // With the deadline at 1200 and now at 1000 the wait is at most 200 ms. A deadline already
        // past gives 0 instead of wrapping around in unsigned arithmetic.
        wait = std::min(wait, t.deadline_ms > now ? t.deadline_ms - now : 0);
        if (wait == 0) return Fail(ErrorCode::TIMED_OUT, "socket select timed out");
      }
      // A signal without a descriptor wakes the select in short steps.
      const std::uint64_t stall_end = NowMs() + wait;
      for (;;) {
        netcore::Selector selector;
        selector.tcp_socket = &*t.socket;
        selector.wanted = netcore::Selector::kWritable;
        const std::uint64_t now = NowMs();
        auto ready = SelectOrCancel(selector, stall_end > now ? stall_end - now : 0, t.cancel);
        if (!ready) return ready.convert_error(ConvertNetcoreErrorCode, "socket select failed");
        // Tested before the ready count, so a cancel wins even if the socket became writable
        // during the same wait.
        if (IsCancelled(t.cancel)) return CancelledError();
        // Back to the write with the same unsent range. A wake with nothing ready goes round again
        // until stall_end.
        if (*ready != 0) break;
        if (NowMs() >= stall_end) return Fail(ErrorCode::TIMED_OUT, "socket select timed out");
      }
    }
  }
}

// Pulls the ciphertext the socket holds into the input BIO. Success does not mean that bytes
// arrived: it also covers a wait that ran out, an empty socket and a full BIO. A close can be
// returned after bytes were added in the same call, so callers look at the BIO before they give
// up. A wait of 0 skips the select.
TransportResult<> ReadFromNetworkIntoSslReadBuffer(TlsTransport& t, std::uint64_t wait_ms) {
  if (wait_ms != 0) {
    netcore::Selector selector;
    selector.tcp_socket = &*t.socket;
    selector.wanted = netcore::Selector::kReadable;
    auto ready = SelectOrCancel(selector, wait_ms, t.cancel);
    if (!ready) return ready.convert_error(ConvertNetcoreErrorCode, "socket select failed");
    if (*ready == 0) return {};
  }
  BIO* in = SSL_get_rbio(t.ssl.get());
  // The limit is tested before each read, so it can be passed by less than one buffer: at 262143
  // bytes held, one more read of 4096 gives 266239. What is not read stays in the kernel, where
  // TCP flow control slows the peer.
  while (BIO_ctrl_pending(in) < kMaxBufferedCiphertextBytes) {
    auto read = t.socket->Read(std::span<std::uint8_t>(t.read_buffer.data(), t.read_buffer.size()));
    if (!read) {
      const auto code = read.error().code;
      if (code == netcore::ErrorCode::WOULD_BLOCK) return {};
      if (code == netcore::ErrorCode::CONNECTION_CLOSED) {
        return read.convert_error(ConvertNetcoreErrorCode);
      }
      return read.convert_error(ConvertNetcoreErrorCode, "socket read failed");
    }
    ERR_clear_error();
    const int n = BIO_write(in, t.read_buffer.data(), static_cast<int>(*read));
    if (n < 0 || static_cast<std::size_t>(n) != *read) {
      return Fail(ErrorCode::OTHER, "data decryption failed: " +
                                        SslFailureText(nullptr, SSL_get_error(t.ssl.get(), n)));
    }
  }
  return {};
}

// Decrypts into the buffer. A close-notify after some bytes is kept for
// the next call, so those bytes are delivered first.
TransportResult<std::uint64_t> DecryptDataFromSslReadBuffer(TlsTransport& t, std::uint8_t* buffer,
                                                            std::int32_t capacity) {
  std::int32_t count = 0;
  // One SSL_read returns data of a single record at most, so the loop goes on over several records
  // until the buffer is full or no complete record is left.
  while (count < capacity) {
    ERR_clear_error();
    const int n = SSL_read(t.ssl.get(), buffer + count, capacity - count);
    if (n > 0) {
      count += n;
      continue;
    }
    const int error = SSL_get_error(t.ssl.get(), n);
    if (n == 0 && error == SSL_ERROR_ZERO_RETURN) {
      if (count > 0) {
        t.pending_close = MakeError(ErrorCode::PEER_CLOSED, "SSL shutdown occurred");
        break;
      }
      return Fail(ErrorCode::PEER_CLOSED, "SSL shutdown occurred");
    }
    // No complete record is buffered. The count so far is returned, and 0 then means nothing yet,
    // not the end of the stream.
    if (error == SSL_ERROR_WANT_READ) break;
    if (error == SSL_ERROR_WANT_WRITE) {
      return Fail(ErrorCode::OTHER,
                  "peer tried to re-negotiate protocol which is currently unsupported");
    }
    // Records without their end (the TCP close came mid-record) are not
    // data: the peer's close stands.
    if (t.pending_close && count == 0) return *t.pending_close;
    return Fail(ErrorCode::OTHER,
                "data decryption failed: " + SslFailureText(nullptr, error));
  }
  return std::uint64_t(count);
}

// The connect callback as an object. It holds its own copy of the options, so the caller's need
// not outlive CreateTlsTransport.
struct ConnectState {
  Shared transport;
  TlsOptions options;
  std::uint64_t budget_ms;

  TransportResult<> operator()(const qsl::string& host, std::uint16_t port,
                               const qsl::vector<qsl::string>& alpn) const;
};

int ProtocolVersion(std::uint32_t option) { return option == 0 ? TLS1_2_VERSION : TLS1_3_VERSION; }

TransportResult<> ConnectState::operator()(const qsl::string& host, std::uint16_t port,
                                           const qsl::vector<qsl::string>& alpn) const {
  TlsTransport& t = *transport;
  if (IsCancelled(t.cancel)) return CancelledError();
  // One timer covers both phases: with a budget of 5000 ms, a TCP connect that took 1200 leaves
  // 3800 for the handshake.
  const Timeout timeout(budget_ms);
  auto socket = ConnectNonBlockingSocket(host, port, timeout, t.cancel);
  if (!socket) return socket.error();
  if (IsCancelled(t.cancel)) return CancelledError();
  t.socket.reset();
  t.socket.emplace(std::move(*socket));
  t.pending_close.reset();
  // Ciphertext left from an earlier session must not go out on the new socket, where it would
  // corrupt the stream.
  t.write_begin = t.write_end = 0;

  EnsureSslIsInitialized();
  auto context = CreateSslContext(TLS_client_method());
  if (!context) return context.convert_error(ErrorCode::OTHER, "failed to create SSL context");
  SSL_CTX* ctx = context->get();
  if (SSL_CTX_set_min_proto_version(ctx, ProtocolVersion(options.min_version)) != 1) {
    return Fail(ErrorCode::OTHER, "failed to set minimum TLS protocol version");
  }
  if (SSL_CTX_set_max_proto_version(ctx, ProtocolVersion(options.max_version)) != 1) {
    return Fail(ErrorCode::OTHER, "failed to set maximum TLS protocol version");
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // With SSL_VERIFY_PEER a client's handshake fails when the server's certificate does not verify;
  // without it the roots and the host name set below would not be enforced.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  for (const qsl::string& pem : options.trusted_roots) {
    auto certificate = ReadCertificate(pem.c_str());
    if (!certificate) return certificate.convert_error(ErrorCode::OTHER);
    if (auto added = AddSslTrustedCertificate(ctx, certificate->get()); !added) {
      return added.convert_error(ErrorCode::OTHER);
    }
  }
  if (!alpn.empty()) {
    qsl::vector<unsigned char> wire;
    for (const qsl::string& name : alpn) {
      // On the wire each name follows a single length byte, so "h2" becomes 2, 'h', '2'. Empty
      // names are not allowed, and more than 255 bytes would not fit the length.
      if (name.empty() || name.size() > 255) {
        return Fail(ErrorCode::OTHER, "failed to set ALPN protocols");
      }
      wire.push_back(static_cast<unsigned char>(name.size()));
      wire.insert(wire.end(), name.begin(), name.end());
    }
    // Unlike the other setters here, this call returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return Fail(ErrorCode::OTHER, "failed to set ALPN protocols");
    }
  }
  auto ssl = CreateSsl(ctx);
  if (!ssl) return ssl.convert_error(ErrorCode::OTHER, "failed to create SSL");
  // The session keeps its own reference to the context, so the local context may be released when
  // this function returns.
  t.ssl = std::move(*ssl);
  SSL* s = t.ssl.get();
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) {
    return Fail(ErrorCode::OTHER, "failed to set hostname for SNI");
  }
  SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(s, host.c_str()) != 1) {
    return Fail(ErrorCode::OTHER, "failed to set expected hostname for validation");
  }
  auto in = CreateBio(BIO_s_mem());
  if (!in) return in.convert_error(ErrorCode::OTHER, "failed to create input BIO buffer");
  // An empty input BIO must mean "try again" and not end of file; OpenSSL then asks for more with
  // SSL_ERROR_WANT_READ, on which the handshake and the decrypt loop rely.
  BIO_set_mem_eof_return(in->get(), -1);
  auto out = CreateBio(BIO_s_mem());
  if (!out) return out.convert_error(ErrorCode::OTHER, "failed to create output BIO buffer");
  // The session takes ownership of both BIOs, hence the release calls; keeping them here as well
  // would free them twice.
  SSL_set_bio(s, in->release(), out->release());
  SSL_set_connect_state(s);

  // A server that refuses us sends an alert and closes at once: the alert
  // is read before the close is reported, so it explains the failure.
  std::optional<ErrorT<ErrorCode>> closed;
  while (!SSL_is_init_finished(s)) {
    ERR_clear_error();
    const int rv = SSL_do_handshake(s);
    // The client's last handshake message may still be in the output BIO. It goes out with the
    // next flush, normally that of the first send, ahead of the encrypted data.
    if (rv > 0) break;
    const int error = SSL_get_error(s, rv);
    if (rv == 0) return Fail(ErrorCode::OTHER, "TLS handshake failed: " + SslFailureText(s, error));
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      return Fail(ErrorCode::OTHER, "TLS handshake failed at the protocol or connection level: " +
                                        SslFailureText(s, error));
    }
    // The step above has already worked through the bytes that came with the close and still wants
    // more, so no alert explained the failure and the close itself is reported.
    if (closed) return *closed;
    if (IsCancelled(t.cancel)) return CancelledError();
    // Flushed before the wait: the server answers only what it has received, so unsent handshake
    // bytes would leave both sides waiting.
    if (auto flushed = FlushSslWriteBufferToNetwork(t); !flushed) return flushed;
    // With 30 ms left the slice is 30 and not 100. At 0 the read does not wait, and the expiry
    // test below ends the loop.
    const std::uint64_t slice = std::min(kHandshakeSliceMs, timeout.time_remaining_ms());
    if (auto read = ReadFromNetworkIntoSslReadBuffer(t, slice); !read) {
      // A close with ciphertext still buffered gets one more handshake step; with nothing buffered
      // it is final.
      if (read.error().code != ErrorCode::PEER_CLOSED || BIO_ctrl_pending(SSL_get_rbio(s)) == 0) {
        return read;
      }
      closed = read.error();
      continue;
    }
    if (timeout.expired()) return Fail(ErrorCode::TIMED_OUT, "timed out during TLS handshake");
  }
  return {};
}

TransportResult<> NotConnected() {
  return MakeError(ErrorCode::OTHER, "transport is not connected");
}

bool Secure(const TlsTransport& t) {
  return t.socket && t.ssl && SSL_is_init_finished(t.ssl.get());
}

}  // namespace

TransportCallbacks CreateTlsTransport(const TlsOptions& options, std::uint64_t budget_ms) {
  // Callbacks that touch the connection each hold a reference, so the state lives until the last
  // of them is destroyed.
  Shared transport = qsl::make_shared<TlsTransport>();
  TransportCallbacks callbacks;
  callbacks.connect = ConnectState{transport, options, budget_ms};
  callbacks.close = [transport]() -> TransportResult<> {
    TlsTransport& t = *transport;
    // Without a finished handshake there is no close-notify to send, and just the socket is shut
    // down.
    if (Secure(t)) {
      // A few rounds at most: a connection OpenSSL considers broken never
      // reaches the sent state.
      for (int round = 0; round < 4 && (SSL_get_shutdown(t.ssl.get()) & SSL_SENT_SHUTDOWN) == 0;
           ++round) {
        ERR_clear_error();
        (void)SSL_shutdown(t.ssl.get());
        // SSL_shutdown merely puts the close-notify into the output BIO; the flush is what sends
        // it.
        if (auto flushed = FlushSslWriteBufferToNetwork(t); !flushed) return flushed;
      }
      // Also needed when the loop did not run: a close-notify from an earlier call may still be
      // waiting after a failed flush.
      if (auto flushed = FlushSslWriteBufferToNetwork(t); !flushed) return flushed;
    }
    if (t.socket) {
      auto shut = t.socket->Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
      if (!shut) return shut.convert_error(ConvertNetcoreErrorCode, "socket shutdown failed");
    }
    return {};
  };
  callbacks.scheme = [] { return qsl::string("https"); };
  callbacks.send = [transport](const std::uint8_t* bytes,
                               std::uint64_t length) -> TransportResult<std::uint64_t> {
    TlsTransport& t = *transport;
    if (!Secure(t)) return NotConnected().error();
    const int capped = static_cast<int>(std::min(length, kMaxSslLength));
    if (capped == 0) return std::uint64_t{0};
    ERR_clear_error();
    const int n = SSL_write(t.ssl.get(), bytes, capped);
    // Partial writes are not enabled, so SSL_write takes everything or fails. A full socket never
    // shows here, because the memory BIO grows; it shows in the flush.
    if (n != capped) {
      const int error = SSL_get_error(t.ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ) {
        return Fail(ErrorCode::OTHER,
                    "peer tried to re-negotiate protocol which is currently unsupported");
      }
      return Fail(ErrorCode::OTHER, "data encryption failed: " + SslFailureText(nullptr, error));
    }
    // On failure here the plaintext has already been encrypted and its unsent rest stays queued.
    // The caller must not send the same bytes again, or the peer would get them twice; a later
    // send first flushes what was left.
    if (auto flushed = FlushSslWriteBufferToNetwork(t); !flushed) return flushed.error();
    return std::uint64_t(n);
  };
  callbacks.recv = [transport](std::uint8_t* buffer,
                               std::uint64_t capacity) -> TransportResult<std::uint64_t> {
    TlsTransport& t = *transport;
    if (!Secure(t)) return NotConnected().error();
    // After the peer's close the socket is not read again; later calls just drain what is
    // buffered.
    if (!t.pending_close) {
      auto read = ReadFromNetworkIntoSslReadBuffer(t, 0);
      if (!read) {
        if (read.error().code != ErrorCode::PEER_CLOSED) return read.error();
        // The close is noted and not returned yet, since ciphertext that arrived before it may
        // still hold data.
        t.pending_close = read.error();
      }
    }
    const auto capped = static_cast<std::int32_t>(std::min(capacity, kMaxSslLength));
    auto count = DecryptDataFromSslReadBuffer(t, buffer, capped);
    if (!count) return count;
    // If 300 bytes arrive with the close, the first recv returns 300 and the next one the close. A
    // recv with capacity 0 gets 0, as it cannot tell whether data is left.
    if (*count == 0 && t.pending_close && capped > 0) return *t.pending_close;
    return count;
  };
  callbacks.wait = [transport](bool want_write, std::uint64_t timeout_ms) {
    TlsTransport& t = *transport;
    // With a close pending the next recv has its answer without the socket, so waiting would only
    // delay it.
    if (!Secure(t) || t.pending_close) return;
    // Plaintext or ciphertext already inside OpenSSL needs no socket event.
    if (SSL_pending(t.ssl.get()) > 0 || BIO_ctrl_pending(SSL_get_rbio(t.ssl.get())) > 0) return;
    WaitForSocket(*t.socket, want_write, timeout_ms, t.cancel);
  };
  // The pointer is borrowed: the signal must outlive its use here, or be replaced with null first.
  callbacks.set_cancel = [transport](const CancelSignal* cancel) { transport->cancel = cancel; };
  // An absolute time on the clock of NowMs, not a duration; 0 lifts the bound and leaves the stall
  // limit alone.
  callbacks.set_deadline = [transport](std::uint64_t deadline_ms) {
    transport->deadline_ms = deadline_ms;
  };
  return callbacks;
}

}  // namespace quendalith::ngrpc
