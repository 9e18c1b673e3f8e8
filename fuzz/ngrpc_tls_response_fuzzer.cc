// The gRPC client over real TLS: a loopback server with a certificate made
// at start-up (trusted through the test-only root override) completes the
// handshake, sends its SETTINGS, reads the client's request to its end and
// then answers with the input's bytes, written in chunks over TLS. So the
// HTTP/2 and gRPC framing is reached through the TLS record layer, not an
// in-memory pipe. The first input byte picks the chunk size. Every wait is
// bounded (1 s per socket step, 2 s per call).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "login/ngrpc_transport.h"
#include "login/testing/trusted_roots.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/testing/tls_identity.h"

namespace {

using namespace quendalith;

constexpr int kStepTimeoutMs = 1000;

int SelectH2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
             unsigned in_length, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kH2, sizeof kH2, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The listening socket and the server's TLS context, made once.
struct Server {
  SSL_CTX* context = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
};

Server& TheServer() {
  static Server server = [] {
    Server s;
    // The server's TLS writes go through write(): a client that already
    // hung up must not end the run with SIGPIPE, which leaves no report.
    signal(SIGPIPE, SIG_IGN);
    // The context keeps its own references to the key and certificate.
    testing_support::TlsTestIdentity id;
    if (!testing_support::MakeTlsTestIdentity(id, "fuzz-root")) std::abort();
    SetTrustedRootsForTesting({qsl::string(id.pem)});
    s.context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate(s.context, id.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(s.context, id.key) != 1) {
      std::abort();
    }
    SSL_CTX_set_alpn_select_cb(s.context, &SelectH2, nullptr);
    s.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(s.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(s.listener, 4) != 0 ||
        getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    s.port = ntohs(address.sin_port);
    return s;
  }();
  return server;
}

bool ReadExactly(SSL* ssl, std::size_t count, std::string* out) {
  char buffer[4096];
  while (count > 0) {
    const int n = SSL_read(ssl, buffer, static_cast<int>(std::min(count, sizeof buffer)));
    if (n <= 0) return false;
    if (out != nullptr) out->append(buffer, static_cast<std::size_t>(n));
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the client's preface and frames until a frame that ends stream 1
// (its request), so the answer comes after the request as from a server.
bool ReadRequest(SSL* ssl) {
  if (!ReadExactly(ssl, 24, nullptr)) return false;
  for (int frames = 0; frames < 64; ++frames) {
    std::string header;
    if (!ReadExactly(ssl, 9, &header)) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const unsigned type = h[3];
    const unsigned flags = h[4];
    if (length > (1u << 20) || !ReadExactly(ssl, length, nullptr)) return false;
    if ((type == 0 || type == 1) && (flags & 1) != 0) return true;
  }
  return false;
}

void Serve(int listener, const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  pollfd waiting{listener, POLLIN, 0};
  if (poll(&waiting, 1, kStepTimeoutMs) != 1) return;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const timeval step{kStepTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
  SSL* ssl = SSL_new(TheServer().context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    static const char kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    if (SSL_write(ssl, kSettings, sizeof kSettings) == sizeof kSettings && ReadRequest(ssl)) {
      for (std::size_t offset = 0; offset < size;) {
        const std::size_t n = std::min(chunk, size - offset);
        if (SSL_write(ssl, data + offset, static_cast<int>(n)) <= 0) break;
        offset += n;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Server& server = TheServer();
  std::thread peer(Serve, server.listener, data + 1, size - 1,
                   std::size_t{1} + data[0] % 64 * 37);
  {
    auto channel = ngrpc::ProtocolChannel::Create("127.0.0.1", server.port,
                                                  CreateNgrpcTransport(2000, false));
    if (channel) {
      ngrpc::ClientContext context;
      context.timeout = 2000;
      auto call = (*channel)->MakeCall("/f/m", context);
      const std::uint8_t request[] = {1, 2, 3};
      qsl::vector<std::uint8_t> response;
      if (call.Send(request, sizeof request)) (void)call.Receive(response);
      (void)call.Finish();
    }
  }
  peer.join();
  return 0;
}
