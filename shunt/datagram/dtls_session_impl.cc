/*
 * Runs DTLS sessions over a pair of in-memory datagram queues that OpenSSL sees as its BIOs. A
 * received datagram joins the input queue, SSL_read opens it and the payload is handed up; a
 * payload to send goes through SSL_write into the output queue, which FlushOutput drains to the
 * session. A server instance first puts its input through Listen and reads records only after a
 * cookie was accepted. The factory builds the contexts and gives each instance a counted reference
 * to one. Create attaches both queues before it returns an instance, and the I/O methods rely on
 * that, as they use the queue pointers unchecked.
 */
#include "shunt/datagram/dtls_session_impl.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "foundations/openssl_setup.h"
#include "foundations/qsl_memory.h"
#include "foundations/ssl_context.h"
#include "shunt/datagram/cookie_verification.h"
#include "shunt/datagram/datagram_memory_bio.h"

namespace quendalith::shunt::datagram {
namespace {

using ContextPtr = DtlsSessionFactory::ContextPtr;
using ByteBuffer = qsl::small_devector<std::uint8_t>;

// A plain byte array with no terminating zero, so sizeof passes exactly 5 bytes, within the 32
// that OpenSSL accepts.
constexpr unsigned char kSessionIdContext[] = {'S', 'H', 'u', 'N', 'T'};

ErrorT<ErrorCode> Transport(std::string_view message) {
  return MakeError(ErrorCode::TRANSPORT, message);
}

// Common to both roles, which differ only in the method. Until release() the context belongs to
// made, so an early return frees it.
Result<ContextPtr, ErrorCode> MakeSslCtx(const SSL_METHOD* method) {
  auto made = CreateSslContext(method);
  if (!made.ok()) return made.convert_error(ErrorCode::TRANSPORT, "couldn't create SSL context");
  SSL_CTX* ctx = made->get();
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return Transport("couldn't set minimum DTLS version to v1.2");
  }
  // The string selects the suites that use this cipher, whatever their key exchange; the call
  // fails when the library offers none.
  if (SSL_CTX_set_cipher_list(ctx, "CHACHA20") != 1) {
    return Transport("couldn't set DTLS ciphers to ChaCha20-Poly1305");
  }
  // By name: OpenSSL 3's SSL_OP_ALL is not 1.1.1's value. Without MTU
  // queries OpenSSL sizes records to the link MTU set per session.
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // release() ends the first owner's claim before the shared pointer takes over, so SSL_CTX_free
  // runs once, when the last user lets go.
  return ContextPtr(made->release(), &SSL_CTX_free, qsl::allocator<SSL_CTX>());
}

// A server instance moves from listening to handshaking to established, a client starts at
// handshaking. Handshake errors are remembered in handshake_failed_ for CheckEstablished to
// return, while later errors go out through FailEstablished.
class DtlsSessionInstance final : public SessionImpl {
 public:
  static Result<qsl::unique_ptr<DtlsSessionInstance>, ErrorCode> Create(Session* session,
                                                                        ContextPtr context);

  DtlsSessionInstance(Session* session, ContextPtr context, SslPtr ssl)
      : SessionImpl(session), context_(std::move(context)), ssl_(std::move(ssl)) {}
  ~DtlsSessionInstance() override {
    // Still set if the session ends before a cookie was accepted; BIO_ADDR_free accepts null.
    // Freeing the SSL then frees the two BIOs it owns.
    BIO_ADDR_free(peer_);
    ssl_.reset();
  }

  void StartConnecting() { SSL_set_connect_state(ssl_.get()); }
  void StartListening() {
    SSL_set_accept_state(ssl_.get());
    listening_ = true;
  }

  std::uint64_t GetOutboundApplicationPayloadMtu() const override {
    const std::uint64_t mtu = GetOutboundSessionDatagramMtu();
    // The comparison keeps the unsigned subtraction from wrapping: 1191 gives 1162, while 20 gives
    // 0 and not a huge number.
    return mtu > detail::kDtlsOverhead ? mtu - detail::kDtlsOverhead : 0;
  }

  // Takes one handshake step: true means finished, false means call again later. An MTU below 533
  // is reported before OpenSSL is touched and leaves handshake_failed_ alone, so a later call with
  // a larger MTU can still go on.
  Result<bool, ErrorCode> CheckEstablished() override {
    if (GetOutboundSessionDatagramMtu() < detail::kDtlsMinimumMtu) {
      return Transport("datagram MTU too small to establish DTLS");
    }
    if (handshake_failed_) return Transport("DTLS handshake failed");
    SetLinkMtu();
    ClearErrorQueue();
    const int result = SSL_do_handshake(ssl_.get());
    // A result of 0 or less is often just a wait for the peer's next flight. SSL_get_error has to
    // come before any other OpenSSL call on this thread, as it also looks at the error queue.
    if (result <= 0 && IsFatal(SSL_get_error(ssl_.get(), result))) {
      handshake_failed_ = true;
      // OpenSSL may have queued an alert for the peer; it has to leave before the error is
      // returned.
      FlushOutput();
      return Transport("DTLS handshake failed");
    }
    FlushOutput();
    established_ = SSL_is_init_finished(ssl_.get()) != 0;
    return established_;
  }

  void InputSessionDatagram(ByteBuffer&& datagram) override {
    // Applied before largest_datagram_ grows, so that value stays at or below 16384 and fits the
    // int that SSL_read takes. A datagram of exactly 16384 bytes still passes.
    if (datagram.empty() || datagram.size() > detail::kDtlsMaxDatagram) return;
    largest_datagram_ = std::max(largest_datagram_, datagram.size());
    input_state()->queue.push_back(std::move(datagram));
    // Reads drive the handshake too: OpenSSL needs the MTU before it
    // writes a flight.
    SetLinkMtu();
    // While listening nothing is decrypted. Listen has already sent its answer, so there is
    // nothing left to flush here.
    if (listening_ && !Listen()) return;
    ReadRecords();
    FlushOutput();
  }

  void SendApplicationPayload(ByteBuffer&& payload) override {
    if (GetOutboundSessionDatagramMtu() >= detail::kDtlsMinimumMtu) SetLinkMtu();
    ClearErrorQueue();
    // SSL_write takes an int. A larger size is clamped rather than wrapped to a negative one, and
    // INT_MAX is still far more than a record holds, so OpenSSL refuses the write.
    const int length = payload.size() > static_cast<std::size_t>(INT_MAX)
                           ? INT_MAX
                           : static_cast<int>(payload.size());
    const int written = SSL_write(ssl_.get(), payload.data(), length);
    if (written <= 0 && IsFatal(SSL_get_error(ssl_.get(), written))) {
      FailEstablished(Transport("DTLS write failed"));
    }
    // Sealed: its buffer takes the next record.
    output_->spare = std::move(payload);
    FlushOutput();
  }

  // The context is shared by the server sessions, so the callback is static and finds its instance
  // in slot 0, which Create filled. Returning 0 makes OpenSSL give up on this cookie.
  static int GenerateCookieCallback(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    auto* self = static_cast<DtlsSessionInstance*>(SSL_get_ex_data(ssl, 0));
    if (self == nullptr) return 0;
    self->GenerateCookie(std::span<std::uint8_t>(cookie, kCookieSize));
    *length = kCookieSize;
    return 1;
  }

  static int VerifyCookieCallback(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    auto* self = static_cast<DtlsSessionInstance*>(SSL_get_ex_data(ssl, 0));
    // The length comes from the peer: a cookie of another size is rejected before its bytes are
    // looked at.
    if (self == nullptr || length != kCookieSize) return 0;
    return self->VerifyCookie(std::span<const std::uint8_t>(cookie, length)) ? 1 : 0;
  }

  // The pointers are borrowed: nothing in this class frees the states.
  void set_queues(DatagramMemoryBioState* input, DatagramMemoryBioState* output) {
    input_ = input;
    output_ = output;
  }

 private:
  // OpenSSL's error queue is thread-wide: a stale entry would make
  // SSL_get_error report a fatal error. Clearing an empty queue walks every
  // slot, so look first.
  static void ClearErrorQueue() {
    if (ERR_peek_error() != 0) ERR_clear_error();
  }

  // Other codes, such as SSL_ERROR_WANT_READ, leave the connection usable. A close by the peer is
  // not counted here either; ReadRecords handles it separately.
  static bool IsFatal(int ssl_error) {
    return ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL;
  }

  DatagramMemoryBioState* input_state() const { return input_; }

  void SetLinkMtu() {
    const std::uint64_t mtu = GetOutboundSessionDatagramMtu();
    // Below the minimum OpenSSL keeps the last value it was given, so a session whose MTU drops to
    // 532 goes on with the earlier one.
    if (mtu < detail::kDtlsMinimumMtu) return;
    // long has 32 bits on some platforms, where a larger MTU would not fit.
    const long link = mtu > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(mtu);
    SSL_ctrl(ssl_.get(), DTLS_CTRL_SET_LINK_MTU, link, nullptr);
  }

  void FlushOutput() {
    while (!output_->queue.empty()) {
      SendSessionDatagram(std::move(output_->queue.front()));
      output_->queue.pop_front();
    }
  }

  // Stateless cookie exchange; true once a ClientHello with a valid cookie
  // arrived (it stays queued for the handshake).
  bool Listen() {
    // Allocated at the first listening attempt and kept for the next ones, so client sessions have
    // none.
    if (peer_ == nullptr) peer_ = BIO_ADDR_new();
    if (peer_ == nullptr) return false;
    ClearErrorQueue();
    // Both 0 (no valid cookie yet) and a negative result (an error) keep the session listening, so
    // a malformed hello does not end it. The flush sends the cookie request, if one was written.
    if (DTLSv1_listen(ssl_.get(), peer_) < 1) {
      FlushOutput();
      return false;
    }
    VerifyClient();
    listening_ = false;
    BIO_ADDR_free(peer_);
    peer_ = nullptr;
    return true;
  }

  // Delivers every complete record waiting, one payload each, decrypted
  // straight into the payload handed on. A record's plaintext is shorter
  // than the datagram that carried it, so a buffer of the largest datagram
  // seen takes any record whole; the pending check is only a safety net.
  void ReadRecords() {
    for (;;) {
      ClearErrorQueue();
      // The buffer of the datagram read last, when it has room.
      ByteBuffer payload = std::move(input_->spare);
      if (payload.capacity() >= largest_datagram_) {
        payload.clear_to_front_room(0);
      } else {
        payload = ByteBuffer(0, largest_datagram_, qsl::initial_capacity_tag{});
      }
      // The payload is stretched to the full size for SSL_read to write into, then cut to what
      // arrived: with a largest datagram of 1191 and a 5-byte record it goes to 1191 and back to
      // 5.
      std::uint8_t* const out = payload.extend_back(largest_datagram_);
      const int read = SSL_read(ssl_.get(), out, static_cast<int>(largest_datagram_));
      if (read <= 0) {
        const int error = SSL_get_error(ssl_.get(), read);
        if (IsFatal(error)) {
          // Not SSL_is_init_finished: a failed read puts OpenSSL back in
          // a handshake, so an established session would never report it.
          if (established_) {
            FailEstablished(Transport("DTLS session failed"));
          } else {
            // Only noted here; the next CheckEstablished returns the error.
            handshake_failed_ = true;
          }
        } else if (error == SSL_ERROR_ZERO_RETURN) {
          FailEstablished(MakeError(ErrorCode::REMOTE_SHUTDOWN, "DTLS session closed by peer"));
        }
        return;
      }
      payload.resize(static_cast<std::size_t>(read));
      // On failure the part already read is discarded, so no truncated payload is handed on.
      if (!ReadRestOfRecord(payload)) return;
      OutputApplicationPayload(std::move(payload));
      // Established, nothing queued and nothing buffered inside OpenSSL: the
      // next read could only ask for more input, so skip it. During a
      // handshake a read with an empty queue also drives OpenSSL's timer.
      if (input_->queue.empty() && SSL_in_init(ssl_.get()) == 0 &&
          SSL_has_pending(ssl_.get()) == 0) {
        return;
      }
    }
  }

  // Appends what is left of the current record, if the buffer was short.
  bool ReadRestOfRecord(ByteBuffer& payload) {
    // The pending count is asked for again after each read, and each read is limited to it, so
    // bytes of the next record are not joined to this payload.
    for (int pending = SSL_pending(ssl_.get()); pending > 0; pending = SSL_pending(ssl_.get())) {
      const std::size_t had = payload.size();
      std::uint8_t* const out = payload.extend_back(static_cast<std::size_t>(pending));
      const int read = SSL_read(ssl_.get(), out, pending);
      if (read <= 0) {
        FailEstablished(Transport("DTLS session failed"));
        return false;
      }
      payload.resize(had + static_cast<std::size_t>(read));
    }
    return true;
  }

  // Only the first error reaches Fail. The flag is set before the call, so a nested failure
  // returns at once.
  void FailEstablished(ErrorT<ErrorCode> error) {
    if (failed_) return;
    failed_ = true;
    Fail(std::move(error));
  }

  // Declared before ssl_ and so destroyed after it. This reference is also what the factory's
  // pruning counts to see that a context is in use.
  ContextPtr context_;
  SslPtr ssl_;
  BIO_ADDR* peer_ = nullptr;
  DatagramMemoryBioState* input_ = nullptr;
  DatagramMemoryBioState* output_ = nullptr;
  // Bounds every record's plaintext still to be read.
  std::size_t largest_datagram_ = 1;
  bool listening_ = false;
  bool handshake_failed_ = false;
  bool established_ = false;  // CheckEstablished has reported the handshake done
  bool failed_ = false;
};

Result<qsl::unique_ptr<DtlsSessionInstance>, ErrorCode> DtlsSessionInstance::Create(
    Session* session, ContextPtr context) {
  auto ssl = CreateSsl(context.get());
  if (!ssl.ok()) return ssl.convert_error(ErrorCode::TRANSPORT, "couldn't create SSL session");
  // Taken before ssl is moved into the instance; it stays valid because the instance then owns the
  // same SSL.
  SSL* raw = ssl->get();
  auto instance = qsl::make_unique<DtlsSessionInstance>(session, std::move(context),
                                                        std::move(ssl).value());
  if (instance == nullptr) return Transport("couldn't create SSL session");
  // Handing the unique_ptr on does not move the object, so the stored address holds for the life
  // of the instance.
  if (SSL_set_ex_data(raw, 0, instance.get()) != 1) return Transport("couldn't set SSL app data");
  auto input = CreateBio(DatagramMemoryBioMethod());
  if (!input.ok()) {
    return input.convert_error(ErrorCode::TRANSPORT, "couldn't create datagram memory BIO");
  }
  auto output = CreateBio(DatagramMemoryBioMethod());
  if (!output.ok()) {
    return output.convert_error(ErrorCode::TRANSPORT, "couldn't create datagram memory BIO");
  }
  instance->set_queues(DatagramMemoryBio::StateOf(input->get()),
                       DatagramMemoryBio::StateOf(output->get()));
  // The SSL takes ownership of both BIOs, input for reading and output for writing. Up to here a
  // failed step frees them through their own holders.
  SSL_set_bio(raw, input->release(), output->release());
  return instance;
}

}  // namespace

// server_context_ starts as an error and becomes a context only on the last line, so each early
// return leaves the reason for NewServer to report. Certificate and key are optional here: without
// them the context is still built.
DtlsSessionFactory::DtlsSessionFactory(const Parameters& parameters)
    : server_context_(MakeError(ErrorCode::INVALID_ARGUMENT, "unknown")) {
  EnsureSslIsInitialized();
  auto context = MakeSslCtx(DTLS_server_method());
  if (!context.ok()) {
    server_context_ = context.error();
    return;
  }
  SSL_CTX* ctx = context->get();
  if (parameters.certificate.has_value()) {
    auto certificate = ReadCertificate(parameters.certificate->c_str());
    if (!certificate.ok()) {
      server_context_ = certificate.convert_error(ErrorCode::PAYLOAD);
      return;
    }
    auto set = SetSslCertificate(ctx, certificate->get());
    if (!set.ok()) {
      server_context_ = set.convert_error(ErrorCode::TRANSPORT);
      return;
    }
  }
  if (parameters.private_key.has_value()) {
    auto key = ReadPrivateKey(parameters.private_key->c_str());
    if (!key.ok()) {
      server_context_ = key.convert_error(ErrorCode::PAYLOAD);
      return;
    }
    // The certificate is already in place, so OpenSSL can compare the two and refuse a key that
    // does not belong to it.
    auto set = SetSslPrivateKey(ctx, key->get());
    if (!set.ok()) {
      server_context_ = set.convert_error(ErrorCode::TRANSPORT);
      return;
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
  SSL_CTX_set_cookie_generate_cb(ctx, &DtlsSessionInstance::GenerateCookieCallback);
  SSL_CTX_set_cookie_verify_cb(ctx, &DtlsSessionInstance::VerifyCookieCallback);
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext));
  server_context_ = std::move(context).value();
}

Result<SessionImplPtr, ErrorCode> DtlsSessionFactory::NewClient(
    Session* session, const std::optional<qsl::string>& trusted_certificate) const {
  if (!trusted_certificate.has_value()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "trusted certificate required for DTLS");
  }
  // Held while a context is built too, so two threads with the same new certificate do not both
  // build one.
  std::lock_guard lock(mutex_);
  ContextPtr context;
  auto cached = client_contexts_.find(*trusted_certificate);
  if (cached != client_contexts_.end()) {
    context = cached->second;
  } else {
    auto made = MakeSslCtx(DTLS_client_method());
    if (!made.ok()) return made.forward_error("SSL client context not configured properly");
    auto certificate = ReadCertificate(trusted_certificate->c_str());
    if (!certificate.ok()) {
      // Mostly DTLS left at its default against a peer that has none.
      ErrorT<ErrorCode> error = certificate.convert_error(ErrorCode::PAYLOAD);
      error.message +=
          " (the connection's security_type is TLS, the default, which runs DTLS over UDP: set "
          "it to WORKER_NETWORK_SECURITY_TYPE_INSECURE for a peer without DTLS, or give the "
          "peer's certificate)";
      return error;
    }
    auto added = AddSslTrustedCertificate(made->get(), certificate->get());
    if (!added.ok()) return added.convert_error(ErrorCode::TRANSPORT);
    SSL_CTX_set_verify(made->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    context = *made;
    // Reached only when each step above succeeded, so a failed certificate leaves no entry. The
    // map's copy counts as one use: a count of 1 in the pruning below means that no session holds
    // the context.
    client_contexts_.emplace(*trusted_certificate, context);
  }
  auto instance = DtlsSessionInstance::Create(session, std::move(context));
  // Returning here skips the pruning; an entry just added stays until a later successful call.
  if (!instance.ok()) return instance.error();
  (*instance)->StartConnecting();
  // A context lives while sessions use it, and until the next NewClient.
  std::erase_if(client_contexts_, [](const auto& entry) { return entry.second.use_count() <= 1; });
  return SessionImplPtr(std::move(instance).value());
}

Result<SessionImplPtr, ErrorCode> DtlsSessionFactory::NewServer(Session* session) const {
  if (!server_context_.ok()) {
    return server_context_.forward_error("SSL server context not configured correctly");
  }
  std::lock_guard lock(mutex_);
  auto instance = DtlsSessionInstance::Create(session, *server_context_);
  if (!instance.ok()) return instance.error();
  (*instance)->StartListening();
  return SessionImplPtr(std::move(instance).value());
}

std::size_t DtlsSessionFactory::cached_client_contexts() const {
  std::lock_guard lock(mutex_);
  return client_contexts_.size();
}

// Null when the certificate has no entry. The returned copy counts as a use, so holding it keeps
// the entry through pruning.
DtlsSessionFactory::ContextPtr DtlsSessionFactory::cached_client_context(
    const qsl::string& certificate) const {
  std::lock_guard lock(mutex_);
  auto it = client_contexts_.find(certificate);
  return it == client_contexts_.end() ? nullptr : it->second;
}

}  // namespace quendalith::shunt::datagram
