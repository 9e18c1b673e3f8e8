// The anchor of the network benchmarks: a plain loopback TCP socket pair
// carrying messages with a varint length prefix, one writer and one reader
// thread that counts whole messages, and a self-signed certificate for the
// TLS variants of the measured side. The writer either makes one `send`
// per message (Write) or packs the same frames into 64 KiB writes
// (WriteBatched), the cost floor of a stream of small messages.
#ifndef QUENDALITH_BENCH_PLAIN_SOCKET_PAIR_H_
#define QUENDALITH_BENCH_PLAIN_SOCKET_PAIR_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

class PlainSocketPair {
 public:
  // Messages of `message_size` bytes (below 16384: a two-byte prefix).
  explicit PlainSocketPair(std::size_t message_size) : frame_(2 + message_size, 0x5a) {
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
    reading_ = std::thread([this] { Read(); });
  }
  ~PlainSocketPair() {
    running_.store(false);
    ::shutdown(writer_, SHUT_RDWR);
    ::close(writer_);
    reading_.join();
    ::close(reader_);
    ::close(listener_);
  }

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
      const ssize_t n = ::recv(reader_, buffer.data() + have, buffer.size() - have, 0);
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

  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> batch_;
  int listener_ = -1, writer_ = -1, reader_ = -1;
  std::atomic<int> received_{0};
  std::atomic<bool> running_{true};
  std::thread reading_;
};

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

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_PLAIN_SOCKET_PAIR_H_
