// The "tls_stream" BIO on its own and under real TLS between two objects in
// this process: partial reads, retry on empty, bytes cut at every size, and
// bound BIOs working in the socket's buffers.
#include "shunt/tcp/tls_stream_bio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "foundations/openssl_setup.h"
#include "shunt/tcp/testing/tcp.h"
#include "shunt/tcp/tls_memory_bio.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;

std::string Pattern(std::size_t size, std::size_t seed) {
  std::string data(size, 0);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + seed) % 251);
  return data;
}

TEST(TlsStreamBio, ReadsWhatIsThereAndAsksForRetryWhenEmpty) {
  struct Case {
    std::size_t written;
    int read_size;
    std::vector<int> reads;  // what each read returns until the retry
  };
  const Case cases[] = {
      {0, 16, {}},
      {10, 4, {4, 4, 2}},
      {10, 10, {10}},
      {10, 64, {10}},
      {5, 1, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    BIO* bio = BIO_new(TlsStreamBioMethod());
    ASSERT_NE(bio, nullptr);
    const std::string data = Pattern(c.written, 3);
    if (c.written > 0) {
      ASSERT_EQ(BIO_write(bio, data.data(), static_cast<int>(data.size())),
                static_cast<int>(data.size()));
    }
    EXPECT_EQ(BIO_ctrl_pending(bio), c.written);
    EXPECT_EQ(BIO_ctrl_wpending(bio), 0u);
    EXPECT_EQ(BIO_flush(bio), 1);
    EXPECT_EQ(BIO_eof(bio), c.written == 0 ? 1 : 0);
    std::string got;
    for (const int expected : c.reads) {
      char buffer[64];
      const int n = BIO_read(bio, buffer, c.read_size);
      ASSERT_EQ(n, expected);
      EXPECT_FALSE(BIO_should_retry(bio));
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, data);
    char buffer[64];
    EXPECT_EQ(BIO_read(bio, buffer, c.read_size), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_read(bio));
    EXPECT_EQ(BIO_eof(bio), 1);
    // A later write clears the retry and is readable.
    EXPECT_EQ(BIO_write(bio, "z", 1), 1);
    EXPECT_FALSE(BIO_should_retry(bio));
    EXPECT_EQ(BIO_read(bio, buffer, 8), 1);
    BIO_free(bio);
  }
  // Other BIOs are left alone.
  BIO* mem = BIO_new(BIO_s_mem());
  EXPECT_EQ(TlsStreamBioBuffer(mem), nullptr);
  EXPECT_FALSE(TakeTlsStreamOutput(mem).wrote);
  BIO_free(mem);
}

// Out of memory while TLS writes records: the write fails inside OpenSSL's
// call (which reports it) instead of throwing through its C frames.
TEST(TlsStreamBio, AWriteWithoutMemoryFailsAndTheBioStaysUsable) {
  BIO* bio = BIO_new(TlsStreamBioMethod());
  ASSERT_NE(bio, nullptr);
  const std::string data = Pattern(1 << 20, 5);
  {
    quendalith::testing_support::CountingAllocator refusing;
    refusing.FailNextAllocationOf(1 << 20, /*or_larger=*/true);
    EXPECT_EQ(BIO_write(bio, data.data(), static_cast<int>(data.size())), -1);
    EXPECT_EQ(refusing.failures(), 1);
  }
  EXPECT_EQ(BIO_ctrl_pending(bio), 0u);
  ASSERT_EQ(BIO_write(bio, "ab", 2), 2);
  char buffer[4];
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 2);
  BIO_free(bio);
}

class TlsStreamBioPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureSslIsInitialized();
    certificates_ = new TestCertificates();
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    client_context_ = CreateSslContext(TLS_client_method()).value();
    auto certificate = ReadCertificate(certificates_->Certificate("a").c_str()).value();
    ASSERT_TRUE(AddSslTrustedCertificate(client_context_.get(), certificate.get()).ok());
    SSL_CTX_set_verify(client_context_.get(), SSL_VERIFY_PEER, nullptr);
    server_context_ = CreateSslContext(TLS_server_method()).value();
    auto key = ReadPrivateKey(certificates_->Key("a").c_str()).value();
    ASSERT_TRUE(SetSslCertificate(server_context_.get(), certificate.get()).ok());
    ASSERT_TRUE(SetSslPrivateKey(server_context_.get(), key.get()).ok());
    client_ = std::move(StartTlsHandshake(client_context_.get(), false, 1).value()[0]);
    server_ = std::move(StartTlsHandshake(server_context_.get(), true, 1).value()[0]);
  }

  // Moves at most `slice` bytes of what `from` sent into `to`'s input.
  static void Pump(SSL* from, SSL* to, std::size_t slice) {
    ByteBuffer sent;
    BioToBuffer(SSL_get_wbio(from), sent);
    ByteBuffer* input = TlsStreamBioBuffer(SSL_get_rbio(to));
    ASSERT_NE(input, nullptr);
    while (!sent.empty()) {
      const std::size_t n = std::min(slice, sent.size());
      ByteBuffer piece(sent.data(), n);
      BufferToBio(piece, SSL_get_rbio(to));
      sent.consume_front(n);
    }
  }

  static TestCertificates* certificates_;
  SslContextPtr client_context_{nullptr, &SSL_CTX_free};
  SslContextPtr server_context_{nullptr, &SSL_CTX_free};
  SslPtr client_{nullptr, &SSL_free};
  SslPtr server_{nullptr, &SSL_free};
};

TestCertificates* TlsStreamBioPair::certificates_ = nullptr;

// TLS reads a record in pieces as they come: every slice size, from one
// byte to several records at once, yields the same plaintext.
TEST_F(TlsStreamBioPair, CarriesBytesAcrossManyRecordsWhateverTheSlices) {
  for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                  std::size_t{1} << 20}) {
    SCOPED_TRACE(slice);
    SetUp();
    SSL* client = client_.get();
    SSL* server = server_.get();
    for (int round = 0;
         round < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++round) {
      (void)SSL_do_handshake(client);
      Pump(client, server, slice);
      (void)SSL_do_handshake(server);
      Pump(server, client, slice);
    }
    ASSERT_TRUE(SSL_is_init_finished(client) && SSL_is_init_finished(server));

    // Writes from one byte to past the record size, 300 KB in all.
    std::string sent;
    for (const std::size_t size : {1, 100, 16383, 16384, 16385, 40000, 3, 200000}) {
      const std::string data = Pattern(size, sent.size());
      ASSERT_EQ(SSL_write(client, data.data(), static_cast<int>(size)), static_cast<int>(size));
      sent += data;
    }
    Pump(client, server, slice);
    std::string received;
    char chunk[5000];
    int n;
    while ((n = SSL_read(server, chunk, sizeof(chunk))) > 0) received.append(chunk, n);
    EXPECT_EQ(SSL_get_error(server, n), SSL_ERROR_WANT_READ);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
    EXPECT_EQ(BIO_ctrl_pending(SSL_get_rbio(server)), 0u);
  }
}

// Bound BIOs: the handshake and application data run through the two
// sockets' buffers; bytes an output held before binding follow what the
// socket had queued; taking the output reports whether the write buffer
// was empty.
TEST_F(TlsStreamBioPair, BoundBiosWorkInTheSocketBuffers) {
  InternalMetrics metrics;
  auto make_socket = [&] {
    return std::make_unique<BufferedSocket>(
        netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value(), metrics);
  };
  auto client_socket = make_socket();
  auto server_socket = make_socket();
  SSL* client = client_.get();
  SSL* server = server_.get();

  // The client's hello is written before the BIO is bound.
  ASSERT_EQ(SSL_do_handshake(client), -1);
  ASSERT_GT(BIO_ctrl_pending(SSL_get_wbio(client)), 0u);
  client_socket->write_buf.push_back('!');  // something queued already
  auto step = DoTlsHandshake(*client_socket, client);
  ASSERT_TRUE(step.ok());
  EXPECT_FALSE(step.value());
  EXPECT_TRUE(client_socket->write_pending.load());
  ASSERT_GT(client_socket->write_buf.size(), 1u);
  EXPECT_EQ(client_socket->write_buf.data()[0], '!');
  client_socket->write_buf.consume_front(1);
  EXPECT_EQ(BIO_ctrl_pending(SSL_get_wbio(client)), 0u);
  EXPECT_EQ(TlsStreamBioBuffer(SSL_get_rbio(client)), &client_socket->read_buf);

  auto carry = [](BufferedSocket& from, BufferedSocket& to, std::size_t slice) {
    const std::size_t n = std::min(slice, from.write_buf.size());
    to.read_buf.append(from.write_buf.data(), n);
    from.write_buf.consume_front(n);
  };
  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 400 && !(client_done && server_done); ++round) {
    carry(*client_socket, *server_socket, 100);
    auto s = DoTlsHandshake(*server_socket, server);
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_done = s.value();
    carry(*server_socket, *client_socket, 100);
    auto c = DoTlsHandshake(*client_socket, client);
    ASSERT_TRUE(c.ok()) << c.error().message;
    client_done = c.value();
  }
  ASSERT_TRUE(client_done && server_done);
  (void)TakeTlsStreamOutput(SSL_get_wbio(client));

  const std::string data = Pattern(50000, 9);
  client_socket->write_buf.clear();
  ASSERT_EQ(SSL_write(client, data.data(), 25000), 25000);
  TlsStreamOutput output = TakeTlsStreamOutput(SSL_get_wbio(client));
  EXPECT_TRUE(output.wrote && output.to_idle);
  EXPECT_GT(client_socket->write_buf.size(), 25000u);
  ASSERT_EQ(SSL_write(client, data.data() + 25000, 25000), 25000);
  output = TakeTlsStreamOutput(SSL_get_wbio(client));
  EXPECT_TRUE(output.wrote);
  EXPECT_FALSE(output.to_idle);
  EXPECT_FALSE(TakeTlsStreamOutput(SSL_get_wbio(client)).wrote);

  std::string received;
  while (!client_socket->write_buf.empty()) {
    carry(*client_socket, *server_socket, 3000);
    BufferToBio(server_socket->read_buf, SSL_get_rbio(server));  // bound: reads in place
    char chunk[4096];
    int n;
    while ((n = SSL_read(server, chunk, sizeof(chunk))) > 0) received.append(chunk, n);
    ASSERT_EQ(SSL_get_error(server, n), SSL_ERROR_WANT_READ);
  }
  EXPECT_TRUE(received == data) << received.size();
  EXPECT_TRUE(server_socket->read_buf.empty());
}

}  // namespace
}  // namespace quendalith::shunt::connection
