// The anchor of the network benchmarks: a plain loopback TCP socket pair
// carrying messages with a varint length prefix, one writer and one reader
// thread that counts whole messages, and a self-signed certificate for the
// TLS variants of the measured side. The writer either makes one `send`
// per message (Write) or packs the same frames into 64 KiB writes
// (WriteBatched), the cost floor of a stream of small messages. Given a
// certificate, both ends speak TLS through OpenSSL on the same sockets
// (default suites; a write's records sealed into memory and sent at once,
// the reader reading ahead): what TLS itself costs such a pair.
#ifndef QUENDALITH_BENCH_PLAIN_SOCKET_PAIR_H_
#define QUENDALITH_BENCH_PLAIN_SOCKET_PAIR_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/counter_wait.h"

namespace quendalith::bench {

// A self-signed P-256 certificate for 127.0.0.1 made with the openssl
// command line; both empty when that fails.
struct TestCertificate {
  std::string certificate;
  std::string private_key;

  static TestCertificate Make() {
    char pattern[] = "/tmp/qw_bench_cert_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return {};
    const std::string dir = pattern;
    const int made_rc =
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                     " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                     " -keyout " + dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                        .c_str());
    TestCertificate made;
    if (made_rc == 0) made = {ReadAll(dir + "/c.pem"), ReadAll(dir + "/k.pem")};
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return made;
  }

 private:
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

class PlainSocketPair {
 public:
  // Messages of `message_size` bytes (below 16384: a two-byte prefix).
  // With a certificate (see TestCertificate), the pair speaks TLS.
  explicit PlainSocketPair(std::size_t message_size, const TestCertificate* tls = nullptr)
      : frame_(2 + message_size, 0x5a) {
    frame_[0] = static_cast<std::uint8_t>(0x80 | (message_size & 0x7f));
    frame_[1] = static_cast<std::uint8_t>(message_size >> 7);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without Nagle, as the library's sockets: a batch's last message must
    // not wait for a delayed acknowledgement.
    const int on = 1;
    ::setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::connect(writer_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    reader_ = ::accept(listener_, nullptr, nullptr);
    if (tls != nullptr && !StartTls(*tls)) return;
    reading_ = std::thread([this] { Read(); });
  }
  ~PlainSocketPair() {
    running_.store(false);
    ::shutdown(writer_, SHUT_RDWR);
    ::close(writer_);
    if (reading_.joinable()) reading_.join();
    ::close(reader_);
    ::close(listener_);
    SSL_free(writer_ssl_);
    SSL_free(reader_ssl_);
  }
  // False when a TLS pair could not be set up.
  bool ready() const { return reading_.joinable(); }

  void Write() { SendAll(frame_.data(), frame_.size()); }
  // `count` messages, packed back to back into writes of at most 64 KiB.
  void WriteBatched(int count) {
    constexpr std::size_t kWrite = 64 * 1024;
    batch_.resize(kWrite);
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
      if (used + frame_.size() > kWrite) {
        SendAll(batch_.data(), used);
        used = 0;
      }
      std::memcpy(batch_.data() + used, frame_.data(), frame_.size());
      used += frame_.size();
    }
    SendAll(batch_.data(), used);
  }
  const std::atomic<int>& received() const { return received_; }

 private:
  void SendAll(const std::uint8_t* data, std::size_t size) {
    if (writer_ssl_ != nullptr) {
      // The records of the whole write, then one send of them all.
      (void)SSL_write(writer_ssl_, data, static_cast<int>(size));
      char* sealed = nullptr;
      const long length = BIO_get_mem_data(SSL_get_wbio(writer_ssl_), &sealed);
      SendRaw(reinterpret_cast<const std::uint8_t*>(sealed), static_cast<std::size_t>(length));
      (void)BIO_reset(SSL_get_wbio(writer_ssl_));
      return;
    }
    SendRaw(data, size);
  }
  void SendRaw(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(writer_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void Read() {
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t have = 0;
    while (running_.load()) {
      const ssize_t n =
          reader_ssl_ != nullptr
              ? SSL_read(reader_ssl_, buffer.data() + have, static_cast<int>(buffer.size() - have))
              : ::recv(reader_, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      int whole = 0;
      while (have - at >= frame_.size()) {
        at += frame_.size();
        ++whole;
      }
      if (whole != 0) Raise(received_, whole);
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
    }
  }

  // Both handshakes, the server's on a thread of its own; each end's
  // context is freed with its last connection.
  bool StartTls(const TestCertificate& tls) {
    // The reader answers the writer's close with an alert, which OpenSSL's
    // socket BIO writes without MSG_NOSIGNAL.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    BIO* cert_bio = BIO_new_mem_buf(tls.certificate.data(), static_cast<int>(tls.certificate.size()));
    BIO* key_bio = BIO_new_mem_buf(tls.private_key.data(), static_cast<int>(tls.private_key.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(server, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(server, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (loaded) {
      writer_ssl_ = SSL_new(client);
      reader_ssl_ = SSL_new(server);
      SSL_set_fd(writer_ssl_, writer_);
      SSL_set_fd(reader_ssl_, reader_);
      // The reader reads ahead, whole batches per call (its buffer is made
      // during the handshake).
      SSL_set_read_ahead(reader_ssl_, 1);
      SSL_set_default_read_buffer_len(reader_ssl_, 80 * 1024);
    }
    SSL_CTX_free(server);
    SSL_CTX_free(client);
    if (!loaded) return false;
    int accepted = 0;
    std::thread accepting([&] { accepted = SSL_accept(reader_ssl_); });
    const int connected = SSL_connect(writer_ssl_);
    accepting.join();
    if (connected != 1 || accepted != 1) return false;
    // Sealed records gather in memory for one send per write.
    SSL_set0_wbio(writer_ssl_, BIO_new(BIO_s_mem()));
    return true;
  }

  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> batch_;
  int listener_ = -1, writer_ = -1, reader_ = -1;
  SSL* writer_ssl_ = nullptr;
  SSL* reader_ssl_ = nullptr;
  std::atomic<int> received_{0};
  std::atomic<bool> running_{true};
  std::thread reading_;
};


}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_PLAIN_SOCKET_PAIR_H_
