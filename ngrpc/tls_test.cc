#include "ngrpc/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes keep the heap's count themselves.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "foundations/coarse_steady_clock.h"
#include "ngrpc/testing/tls_identity.h"

namespace quendalith::ngrpc {
namespace {

using Identity = testing_support::TlsTestIdentity;

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
  return bytes;
}

// A listening loopback TCP socket on a free port (its port in *port, 0 when
// it could not be made); a receive buffer of 0 leaves the kernel's.
int ListenOnLoopback(int receive_buffer, std::uint16_t* port) {
  *port = 0;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    *port = ntohs(address.sin_port);
  }
  return listener;
}

// A loopback TLS server with a small receive buffer, which completes the
// handshake and reads nothing until told to; then it reads `expected` bytes
// of plaintext (each socket step bounded by 5 s).
class StallingServer {
 public:
  explicit StallingServer(const Identity& id) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, id.certificate);
    SSL_CTX_use_PrivateKey(context_, id.key);
    listener_ = ListenOnLoopback(4096, &port_);
  }
  ~StallingServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }

  void Start(std::size_t expected) {
    thread_ = std::thread([this, expected] { received_ = Serve(expected); });
  }
  void StartReading() { read_.set_value(); }
  // What the server read, once it is done.
  std::string Received() {
    thread_.join();
    return received_;
  }

 private:
  std::string Serve(std::size_t expected) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return "";
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return "";
    const timeval step{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string received;
    if (SSL_accept(ssl) == 1) {
      (void)read_.get_future().wait_for(std::chrono::seconds(10));
      char buffer[16384];
      while (received.size() < expected) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
    }
    SSL_free(ssl);
    close(fd);
    return received;
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> read_;
  std::string received_;
};

TEST(TlsTransport, SendThatTimedOutOnAStalledSocketLosesNoBytes) {
  Identity id;
  ASSERT_TRUE(testing_support::MakeTlsTestIdentity(id, "tls-test"));
  StallingServer server(id);
  ASSERT_NE(server.port(), 0);
  const std::string first = Pattern(1 << 20);
  const std::string second = "and the rest";
  server.Start(first.size() + second.size());

  TlsOptions options;
  options.trusted_roots.emplace_back(id.pem.c_str());
  TransportCallbacks transport = CreateTlsTransport(options, 5000);
  auto connected = transport.connect("127.0.0.1", server.port(), {qsl::string("h2")});
  ASSERT_TRUE(connected.ok()) << connected.message();

  // The server reads nothing: the flush stalls until the deadline.
  transport.set_deadline(static_cast<std::uint64_t>(shunt::GetCurrentTimeMs()) + 100);
  auto sent = transport.send(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code, ErrorCode::TIMED_OUT);

  // Once the server reads again, what the stalled send had taken goes out
  // ahead of the next bytes, whole and in order.
  server.StartReading();
  transport.set_deadline(0);
  sent = transport.send(reinterpret_cast<const std::uint8_t*>(second.data()), second.size());
  EXPECT_TRUE(sent.ok()) << sent.message();
  const std::string received = server.Received();
  EXPECT_EQ(received.size(), first.size() + second.size());
  EXPECT_TRUE(received == first + second);
  (void)transport.close();
}

// Heap bytes in use by the whole process.
std::int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

// A loopback TLS server that sends `bytes` of plaintext as fast as the
// socket takes them.
class SendingServer {
 public:
  SendingServer(const Identity& id, std::string bytes) : bytes_(std::move(bytes)) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, id.certificate);
    SSL_CTX_use_PrivateKey(context_, id.key);
    listener_ = ListenOnLoopback(0, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SendingServer() {
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const timeval step{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (std::size_t sent = 0; sent < bytes_.size();) {
        const int n = SSL_write(ssl, bytes_.data() + sent,
                                static_cast<int>(std::min<std::size_t>(bytes_.size() - sent, 16384)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // Until the client closes.
      char byte;
      while (SSL_read(ssl, &byte, 1) > 0) {
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  std::string bytes_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A fast sender used to fill the transport's ciphertext buffer with all the
// socket held at each read, however slowly the channel took the plaintext:
// with the kernel left to grow the socket buffer, megabytes.
TEST(TlsTransport, CiphertextHeldAheadOfTheReaderIsBounded) {
  Identity id;
  ASSERT_TRUE(testing_support::MakeTlsTestIdentity(id, "tls-test"));
  const std::string sent = Pattern(24 << 20);
  SendingServer server(id, sent);
  ASSERT_NE(server.port(), 0);
  TlsOptions options;
  options.trusted_roots.emplace_back(id.pem.c_str());
  TransportCallbacks transport = CreateTlsTransport(options, 5000);
  auto connected = transport.connect("127.0.0.1", server.port(), {qsl::string("h2")});
  ASSERT_TRUE(connected.ok()) << connected.message();
  // As the channel's preface does, this also completes the handshake on the
  // server's side.
  const std::uint8_t hello = 'h';
  ASSERT_TRUE(transport.send(&hello, 1).ok());

  std::string received;
  received.reserve(sent.size());
  std::uint8_t buffer[16384];
  const std::int64_t before = HeapInUse();
  std::int64_t peak = 0;
  // nghttp2 asks for at most 16 KiB at a time.
  while (received.size() < sent.size()) {
    auto read = transport.recv(buffer, sizeof buffer);
    ASSERT_TRUE(read.ok()) << read.message() << " after " << received.size();
    peak = std::max(peak, HeapInUse() - before);
    if (*read == 0) {
      transport.wait(false, 5000);
      continue;
    }
    received.append(reinterpret_cast<const char*>(buffer), *read);
  }
  EXPECT_TRUE(received == sent);
  EXPECT_LT(peak, 2 << 20);
  (void)transport.close();
}

}  // namespace
}  // namespace quendalith::ngrpc
