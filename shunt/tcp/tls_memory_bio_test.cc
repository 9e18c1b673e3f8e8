// TLS over memory BIOs against the openssl command line's own server and
// client on loopback.
#include "shunt/tcp/tls_memory_bio.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "foundations/openssl_setup.h"
#include "shunt/tcp/testing/tcp.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;

// The explicit size keeps zero bytes, which the 40000-byte pattern below contains.
std::string Text(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

class TlsMemoryBio : public ::testing::Test {
 protected:
  // Runs once for the suite: the certificates are shared by its tests through the static pointer
  // and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    EnsureSslIsInitialized();
    certificates_ = new TestCertificates();
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // `trusted` names the certificate added as a trust anchor. The test server presents "a", so
  // passing "a" lets verification succeed and passing "b" makes it fail.
  static SslContextPtr ClientContext(const std::string& trusted) {
    SslContextPtr context = CreateSslContext(TLS_client_method()).value();
    SSL_CTX_set_options(context.get(), SSL_OP_ALL | SSL_OP_NO_SSLv3);
    auto certificate = ReadCertificate(certificates_->Certificate(trusted).c_str()).value();
    EXPECT_TRUE(AddSslTrustedCertificate(context.get(), certificate.get()).ok());
    // On a client, SSL_VERIFY_PEER is what makes a failed certificate check end the handshake
    // instead of merely being recorded.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return context;
  }

  static SslContextPtr ServerContext() {
    SslContextPtr context = CreateSslContext(TLS_server_method()).value();
    auto certificate = ReadCertificate(certificates_->Certificate("a").c_str()).value();
    auto key = ReadPrivateKey(certificates_->Key("a").c_str()).value();
    EXPECT_TRUE(SetSslCertificate(context.get(), certificate.get()).ok());
    EXPECT_TRUE(SetSslPrivateKey(context.get(), key.get()).ok());
    return context;
  }

  // Polls and steps the handshake until it finishes or fails (bounded).
  static Result<bool, ErrorCode> Handshake(BufferedSocketPool& pool, BufferedSocket& socket,
                                           SSL* ssl) {
    // The step comes before the poll because a client has to queue its hello before there is
    // anything to send or wait for. Each later round feeds the handshake whatever the previous
    // poll brought in.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto step = DoTlsHandshake(socket, ssl);
      if (step.has_error() || step.value()) return step;
      (void)pool.Select(5);
      if (socket.has_error()) return socket.check_status().error();
    }
    // Running out of time is reported as an unfinished handshake, not as an error, so callers
    // check both ok() and the value.
    return false;
  }

  // Reads application data until `want` bytes arrived (bounded).
  static std::string ReadApplicationData(BufferedSocketPool& pool, BufferedSocket& socket,
                                         SSL* ssl, std::size_t want) {
    // Returns whatever had arrived when the count was reached, the time ran out or the socket
    // failed, so the result can be shorter than `want`, or longer when one poll brings more.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      (void)pool.Select(5);
      // After the handshake the input BIO is bound to read_buf itself, so this call finds the same
      // buffer on both sides and moves nothing; SSL_read below takes the bytes in place.
      BufferToBio(socket.read_buf, SSL_get_rbio(ssl));
      char chunk[4096];
      // One poll may deliver several records, so reading goes on until SSL_read has no more
      // plaintext to give.
      int n;
      while ((n = SSL_read(ssl, chunk, sizeof(chunk))) > 0) got.append(chunk, n);
      // SSL_read can produce records of its own, such as protocol replies, and these would stay in
      // the output BIO if they were not moved here.
      BioToBuffer(SSL_get_wbio(ssl), socket.write_buffer());
      if (socket.has_error()) break;
    }
    return got;
  }

  static void WriteApplicationData(BufferedSocket& socket, SSL* ssl, const std::string& text) {
    // The output BIO takes every byte offered, so one SSL_write covers the whole text. The fatal
    // assertion needs a void function and leaves only this helper, not the calling test.
    ASSERT_EQ(SSL_write(ssl, text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    BioToBuffer(SSL_get_wbio(ssl), socket.write_buffer());
  }

  static TestCertificates* certificates_;
  InternalMetrics metrics_;
};

TestCertificates* TlsMemoryBio::certificates_ = nullptr;

// `openssl s_server -rev` on an ephemeral loopback port.
class OpensslServer {
 public:
  OpensslServer(const std::string& certificate, const std::string& key) {
    // With exec the shell is replaced, so pclose waits for the command itself. One accepted
    // connection ends the server, the timeout bounds its life, and 2>&1 puts its messages in the
    // same pipe.
    pipe_ = ::popen(("exec timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -cert " +
                     certificate + " -key " + key + " 2>&1")
                        .c_str(),
                    "r");
    char line[512];
    // Reads up to the line that announces the port. If the output ends without one, port_ stays 0,
    // which the tests assert against before connecting.
    while (pipe_ != nullptr && std::fgets(line, sizeof(line), pipe_) != nullptr) {
      const std::string text(line);
      const auto at = text.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 17)));
        break;
      }
    }
  }
  ~OpensslServer() {
    // pclose blocks until the command exits. The tests declare the server before the pool and
    // socket, so those are destroyed first.
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  std::uint16_t port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
};

// Fatal assertions can't be used in a function that returns a value, so a failed connect is
// recorded and the test carries on.
PooledSocket ConnectTo(BufferedSocketPool& pool, InternalMetrics& metrics, std::uint16_t port) {
  auto socket = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  EXPECT_TRUE(socket.Connect(LoopbackV4(port), 5000).ok());
  auto buffered = qsl::make_unique<BufferedSocket>(std::move(socket), metrics);
  buffered->reading = true;
  return pool.Add(std::move(buffered));
}

TEST_F(TlsMemoryBio, HandshakeAndDataWithOpensslServer) {
  OpensslServer server(certificates_->Path("a", "crt"), certificates_->Path("a", "key"));
  ASSERT_NE(server.port(), 0);
  BufferedSocketPool pool;
  PooledSocket socket = ConnectTo(pool, metrics_, server.port());
  SslContextPtr context = ClientContext("a");
  auto objects = StartTlsHandshake(context.get(), false, 1);
  ASSERT_TRUE(objects.ok()) << objects.message();
  // Borrowed from `objects`, which is declared after the socket and so is freed first, while the
  // buffers its BIOs point at still exist.
  SSL* ssl = objects.value()[0].get();

  // A fresh client's first step queues its hello and waits; from then on
  // the socket reads in the larger chunks of a secured stream.
  EXPECT_EQ(socket->read_chunk.load(), BufferedSocket::kReadChunk);
  auto first = DoTlsHandshake(*socket, ssl);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());
  EXPECT_EQ(socket->read_chunk.load(), BufferedSocket::kSecuredReadChunk);
  EXPECT_TRUE(socket->write_pending.load());
  // A TLS record header takes 5 bytes, so more than that means the record has a body too.
  ASSERT_GT(socket->write_buf.size(), 5u);
  EXPECT_EQ(socket->write_buf[0], 0x16);  // a TLS handshake record

  auto done = Handshake(pool, *socket, ssl);
  ASSERT_TRUE(done.ok()) << done.message();
  ASSERT_TRUE(done.value());
  // The server reverses line by line and keeps the newline at the end, so the text needs one, and
  // the reply has the same 10 bytes.
  WriteApplicationData(*socket, ssl, "hello tls\n");
  const std::string reply = ReadApplicationData(pool, *socket, ssl, 10);
  EXPECT_NE(reply.find("slt olleh"), std::string::npos) << reply;
}

TEST_F(TlsMemoryBio, UntrustedServerCertificateFailsWithTheLibrarysReason) {
  OpensslServer server(certificates_->Path("a", "crt"), certificates_->Path("a", "key"));
  ASSERT_NE(server.port(), 0);
  BufferedSocketPool pool;
  PooledSocket socket = ConnectTo(pool, metrics_, server.port());
  SslContextPtr context = ClientContext("b");
  auto objects = StartTlsHandshake(context.get(), false, 1);
  ASSERT_TRUE(objects.ok());
  auto done = Handshake(pool, *socket, objects.value()[0].get());
  ASSERT_TRUE(done.has_error());
  EXPECT_EQ(done.error().code, ErrorCode::TRANSPORT);
  EXPECT_NE(done.error().message.find("certificate verify failed"), std::string::npos)
      << done.error().message;
  // The alert that tells the server why went into the write buffer.
  EXPECT_FALSE(socket->write_buf.empty());
  // The failing step took the oldest reason and cleared this thread's queue, so nothing is left to
  // confuse a later call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// `openssl s_client` against a server-side object of ours.
void RunOpensslClient(std::uint16_t port, const std::string& ca, std::string* output) {
  *output = RunCommand("echo ping | timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " -CAfile " + ca + " -verify_return_error -ign_eof 2>&1");
}

TEST_F(TlsMemoryBio, ServerSideWithOpensslClient) {
  auto listener = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(listener.Bind(LoopbackV4(0)).ok());
  ASSERT_TRUE(listener.Listen(4).ok());
  std::string output;
  // The listener is already listening, so a connection made before Accept waits in the backlog.
  // The thread writes `output`, which may be read only after the join.
  std::thread client(RunOpensslClient, listener.local_address()->port(),
                     certificates_->Path("a", "crt"), &output);
  auto accepted = listener.Accept(20000);
  ASSERT_TRUE(accepted.ok());
  BufferedSocketPool pool;
  auto buffered = qsl::make_unique<BufferedSocket>(std::move(accepted).value(), metrics_);
  buffered->reading = true;
  PooledSocket socket = pool.Add(std::move(buffered));
  SslContextPtr context = ServerContext();
  auto objects = StartTlsHandshake(context.get(), true, 1);
  ASSERT_TRUE(objects.ok());
  SSL* ssl = objects.value()[0].get();
  auto done = Handshake(pool, *socket, ssl);
  ASSERT_TRUE(done.ok()) << done.message();
  ASSERT_TRUE(done.value());
  EXPECT_EQ(ReadApplicationData(pool, *socket, ssl, 5), "ping\n");
  WriteApplicationData(*socket, ssl, "pong\n");
  // This only puts the closing alert in the output BIO; the move to the write buffer and the
  // polling below are what send it.
  SSL_shutdown(ssl);
  BioToBuffer(SSL_get_wbio(ssl), socket->write_buffer());
  // Drains the write buffer, for at most 100 rounds, before the socket is shut down; otherwise the
  // reply could be cut off.
  for (int i = 0; i < 100 && socket->write_pending.load(); ++i) (void)pool.Select(5);
  (void)socket->socket().Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
  client.join();
  EXPECT_NE(output.find("pong"), std::string::npos) << output;
  EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
}

TEST_F(TlsMemoryBio, StartsObjectsInOneStateAndMovesBytesWhole) {
  SslContextPtr server_context = ServerContext();
  // The server context serves both rounds because only the chosen state is checked and no
  // handshake is run.
  for (bool server : {false, true}) {
    auto objects = StartTlsHandshake(server_context.get(), server, 3);
    ASSERT_TRUE(objects.ok());
    ASSERT_EQ(objects.value().size(), 3u);
    for (const auto& ssl : objects.value()) EXPECT_EQ(SSL_is_server(ssl.get()), server ? 1 : 0);
  }
  // A count of zero is a success with an empty vector, not an error.
  EXPECT_TRUE(StartTlsHandshake(server_context.get(), true, 0).value().empty());

  // A plain memory BIO has no stream buffer to expose, so this goes through the copying loops
  // instead of the direct handover.
  BioPtr bio = CreateBio(BIO_s_mem()).value();
  std::string data(40000, 0);
  // The period of 251 doesn't divide the 16384-byte read chunk (the remainder is 69), so a lost,
  // repeated or swapped chunk would change the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ByteBuffer in(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  BufferToBio(in, bio.get());
  EXPECT_TRUE(in.empty());
  ByteBuffer out;
  // A byte already in the buffer shows that the BIO's bytes are appended behind it.
  out.push_back('>');
  BioToBuffer(bio.get(), out);
  EXPECT_TRUE(Text(out) == ">" + data);
  EXPECT_EQ(BIO_ctrl_pending(bio.get()), 0u);
}

}  // namespace
}  // namespace quendalith::shunt::connection
