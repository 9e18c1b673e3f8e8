// Shards and the server on their own threads, the owner creating
// connections and several writers sending on them concurrently.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"
#include "shunt/tcp/testing/tcp.h"
#include "shunt/tcp/testing/tcp_threads.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;

// Per connection and socket, the messages in arrival order.
struct LockedRecorder : LockedRecorderBase {
  std::map<TcpConnection*, std::map<std::uint64_t, std::vector<std::string>>> received;

  void OnReceive(TcpConnection* connection, std::span<const std::uint8_t> message,
                 std::uint64_t socket) override {
    std::lock_guard lock(mutex);
    received[connection][socket].emplace_back(reinterpret_cast<const char*>(message.data()),
                                              message.size());
    ++count;
  }
};

TEST(TcpShardThreads, ConcurrentWritersKeepEveryStreamInOrder) {
  TestCertificates certificates;
  LockedRecorder client_events;
  LockedRecorder server_events;
  ShardsOnThreads shards(certificates, client_events, server_events);
  ASSERT_TRUE(shards.ok()) << shards.error();
  TcpShard& client = shards.client();
  const netcore::Address address = shards.address();

  // Created from this thread while the shard runs.
  std::vector<TcpConnection*> connections;
  for (bool tls : {false, true}) {
    TcpShard::ClientParameters client_parameters;
    client_parameters.security = tls ? 1 : 0;
    client_parameters.trusted_certificate = certificates.Certificate("a");
    client_parameters.socket_count = 3;
    client_parameters.timeout_ms = 60000;
    connections.push_back(client.CreateClientConnection(address, client_parameters));
    connections.back()->InitiateConnection();
  }
  ASSERT_TRUE(client_events.WaitFor([&] { return client_events.successes.size() == 2; }));
  ASSERT_TRUE(server_events.WaitFor([&] { return server_events.successes.size() == 2; }));

  constexpr int kWriters = 4;
  constexpr int kMessages = 150;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMessages; ++i) {
        for (TcpConnection* connection : connections) {
          // Writer w owns stream w; streams 0 and 3 share socket 0.
          const std::string text = std::to_string(w) + ":" + std::to_string(i);
          EXPECT_TRUE(connection->Write(w, Payload(text)).ok());
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::size_t expected = 2u * kWriters * kMessages;
  EXPECT_TRUE(server_events.WaitFor([&] { return server_events.count == expected; }));
  {
    std::lock_guard lock(server_events.mutex);
    EXPECT_EQ(server_events.count, expected);
    for (auto& [connection, sockets] : server_events.received) {
      std::map<int, int> next;
      for (auto& [socket, messages] : sockets) {
        for (const std::string& text : messages) {
          const int w = std::stoi(text.substr(0, text.find(':')));
          const int i = std::stoi(text.substr(text.find(':') + 1));
          EXPECT_EQ(i, next[w]++) << "writer " << w;
        }
      }
    }
  }
  for (TcpConnection* connection : connections) connection->RequestShutdown();
  EXPECT_TRUE(server_events.WaitFor([&] { return server_events.disconnects == 2; }));
  EXPECT_TRUE(client_events.WaitFor([&] { return client_events.disconnects == 2; }));
  for (TcpConnection* connection : connections) connection->KillConnection();
  shards.Stop();
}

// Writers mixing short frames, frames longer than a TLS record and frames
// as large as the runtime's batches on the shared sockets of a secured
// connection, from the client or from the server (whose large frames go
// through its sealing thread): each writer's frames arrive whole and in
// order.
void MixedWritersKeepTheirOrder(bool from_server) {
  TestCertificates certificates;
  LockedRecorder client_events;
  LockedRecorder server_events;
  ShardsOnThreads shards(certificates, client_events, server_events);
  ASSERT_TRUE(shards.ok()) << shards.error();
  TcpShard& client = shards.client();
  const netcore::Address address = shards.address();

  TcpShard::ClientParameters client_parameters;
  client_parameters.security = 1;
  client_parameters.trusted_certificate = certificates.Certificate("a");
  client_parameters.socket_count = 2;
  client_parameters.timeout_ms = 60000;
  TcpConnection* connection = client.CreateClientConnection(address, client_parameters);
  connection->InitiateConnection();
  ASSERT_TRUE(client_events.WaitFor([&] { return client_events.successes.size() == 1; }));
  ASSERT_TRUE(server_events.WaitFor([&] { return server_events.successes.size() == 1; }));

  // Writers 0 and 2 share socket 0, 1 and 3 socket 1. Every third frame is
  // longer than a record, every fifth as large as the batches the sealing
  // thread takes; the text up to the first '.' says whose it is.
  constexpr int kWriters = 4;
  constexpr int kMessages = 60;
  const auto padding = [](int w, int i) -> std::size_t {
    const auto writer = static_cast<std::size_t>(w);
    if (i % 5 == 0) return 70000 + 1000 * writer;
    return i % 3 == 0 ? 20000 + 1000 * writer : 0;
  };
  TcpConnection* writing = connection;
  LockedRecorder* receiving = &server_events;
  if (from_server) {
    std::lock_guard lock(server_events.mutex);
    writing = server_events.successes[0];
    receiving = &client_events;
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMessages; ++i) {
        std::string text = std::to_string(w) + ":" + std::to_string(i) + ".";
        text.append(padding(w, i), 'x');
        EXPECT_TRUE(writing->Write(w, Payload(text)).ok());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::size_t expected = static_cast<std::size_t>(kWriters) * kMessages;
  EXPECT_TRUE(receiving->WaitFor([&] { return receiving->count == expected; }));
  {
    std::lock_guard lock(receiving->mutex);
    EXPECT_EQ(receiving->count, expected);
    for (auto& [receiving_connection, sockets] : receiving->received) {
      std::map<int, int> next;
      for (auto& [socket, messages] : sockets) {
        for (const std::string& text : messages) {
          const std::size_t colon = text.find(':');
          const std::size_t dot = text.find('.');
          const int w = std::stoi(text.substr(0, colon));
          const int i = std::stoi(text.substr(colon + 1, dot - colon - 1));
          EXPECT_EQ(static_cast<int>(socket), w % 2);
          EXPECT_EQ(i, next[w]++) << "writer " << w;
          EXPECT_EQ(text.size(), dot + 1 + padding(w, i));
        }
      }
    }
  }
  connection->RequestShutdown();
  EXPECT_TRUE(server_events.WaitFor([&] { return server_events.disconnects == 1; }));
  EXPECT_TRUE(client_events.WaitFor([&] { return client_events.disconnects == 1; }));
  connection->KillConnection();
  shards.Stop();
}

// A TLS 1.2 server of its own (OpenSSL on a blocking socket) that asks the
// client to renegotiate once the first frame is in, while the client's
// writer thread goes on sending and its shard reads: writes made during the
// handshake wait for it to end (made inside SSL_write, the handshake would
// read what the shard is receiving, and the write would fail). Every frame
// arrives whole and in order, and the renegotiation completes.
class RenegotiatingServer {
 public:
  RenegotiatingServer(const TestCertificates& certificates, int messages)
      : messages_(messages) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    const std::string certificate = certificates.Certificate("a");
    const std::string key = certificates.Key("a");
    BIO* certificate_bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    BIO* key_bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    X509* x509 = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(context_, x509), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context_, pkey), 1);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certificate_bio);
    BIO_free(key_bio);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RenegotiatingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the server's thread; then the fields below are its results.
  void Join() { thread_.join(); }
  std::vector<std::string> received;  // the frames, in order
  bool renegotiated = false;
  std::string failure;

 private:
  void Serve() {
    const int socket = ::accept(listener_, nullptr, nullptr);
    if (socket < 0) return void(failure = "no connection");
    // A client that stops answering fails the test instead of hanging it.
    const timeval limit{20, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The handshake in clear: the client's 11-byte request, our acceptance.
    std::uint8_t request[11];
    std::size_t got = 0;
    while (got < sizeof request) {
      const ssize_t n = ::recv(socket, request + got, sizeof request - got, 0);
      if (n <= 0) return void(failure = "no handshake request");
      got += static_cast<std::size_t>(n);
    }
    const std::uint8_t accept[] = {0x01, 0x00};
    (void)::send(socket, accept, sizeof accept, MSG_NOSIGNAL);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) != 1) failure = "TLS handshake failed";
    bool asked = false;
    std::string stream;  // received plaintext not yet cut into frames
    char buffer[16384];
    while (failure.empty() && static_cast<int>(received.size()) < messages_) {
      if (!asked && !received.empty()) {
        if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) failure = "renegotiate failed";
        asked = true;
      }
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) {
        failure = "read failed";
        break;
      }
      stream.append(buffer, static_cast<std::size_t>(n));
      // Frames: a varint length, then the payload.
      for (;;) {
        std::uint64_t length = 0;
        std::size_t at = 0;
        bool whole = false;
        for (int shift = 0; at < stream.size() && shift < 35; shift += 7) {
          const auto byte = static_cast<std::uint8_t>(stream[at++]);
          length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
          if ((byte & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        if (!whole || stream.size() - at < length) break;
        received.push_back(stream.substr(at, length));
        stream.erase(0, at + length);
      }
    }
    // It may still be under way (only handshake records are left to read):
    // the client's shard answers it.
    if (failure.empty() && SSL_renegotiate_pending(ssl) != 0 && SSL_do_handshake(ssl) != 1) {
      failure = "renegotiation did not end";
    }
    renegotiated = failure.empty() && asked && SSL_renegotiate_pending(ssl) == 0;
    SSL_free(ssl);
    ::close(socket);
  }

  const int messages_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
};

TEST(TcpShardThreads, RenegotiationAskedByATls12ServerKeepsTheClientsFrames) {
  TestCertificates certificates;
  constexpr int kMessages = 400;
  RenegotiatingServer server(certificates, kMessages);
  CapturedLog log;
  auto logger = MakeLogger(&log);
  InternalMetrics metrics;
  TcpShard client(*logger, metrics, 1 << 20);
  LockedRecorder events;
  client.SetCallbacks(events);
  std::atomic<bool> stop{false};
  std::thread shard_thread([&] {
    while (!stop) {
      client.Tick();
      client.Process(1, 1);
    }
  });
  TcpShard::ClientParameters parameters;
  parameters.security = 1;
  parameters.trusted_certificate = certificates.Certificate("a");
  parameters.socket_count = 1;
  parameters.timeout_ms = 60000;
  TcpConnection* connection = client.CreateClientConnection(LoopbackV4(server.port()), parameters);
  connection->InitiateConnection();
  ASSERT_TRUE(events.WaitFor([&] { return events.successes.size() == 1 || events.failures != 0; }));
  // Frames of a few bytes to a few records, numbered.
  const auto frame = [](int i) {
    std::string text = std::to_string(i) + ".";
    text.append(static_cast<std::size_t>(i % 7) * 5000, static_cast<char>('a' + i % 26));
    return text;
  };
  // Sealing them all takes far longer than the server takes to ask once
  // the first is in.
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(connection->Write(0, Payload(frame(i))).ok());
  });
  writer.join();
  server.Join();
  EXPECT_EQ(server.failure, "");
  EXPECT_TRUE(server.renegotiated);
  ASSERT_EQ(server.received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(server.received[i], frame(i)) << i;
  connection->KillConnection();
  stop = true;
  shard_thread.join();
}

TEST(TcpShardThreads, MixedFrameSizesFromASecuredClientKeepEachWritersOrder) {
  MixedWritersKeepTheirOrder(false);
}

TEST(TcpShardThreads, MixedFrameSizesFromASecuredServerKeepEachWritersOrder) {
  MixedWritersKeepTheirOrder(true);
}

}  // namespace
}  // namespace quendalith::shunt::connection
