// Loopback UDP helpers for the peer's tests and benchmarks: a plain socket
// and a relay between one client and one server that can drop (seeded),
// duplicate, reorder, cut datagrams over a size, or go silent. Everything
// binds 127.0.0.1 port 0 and sends only to 127.0.0.1.
#ifndef QUENDALITH_RAKNET_TESTING_UDP_RELAY_H_
#define QUENDALITH_RAKNET_TESTING_UDP_RELAY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace RakNet::testing {

class LoopbackSocket {
 public:
  LoopbackSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void SendTo(std::uint16_t port, const void* data, std::size_t length) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void SendTo(std::uint16_t port, const std::vector<unsigned char>& data) const {
    SendTo(port, data.data(), data.size());
  }
  // One datagram, or an empty vector after `timeout_ms`. `from_port` gets
  // the sender's port.
  std::vector<unsigned char> Receive(int timeout_ms, std::uint16_t* from_port = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<unsigned char> buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return {};
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct RelayConfig {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;          // probability a datagram is held back behind the next
  std::size_t maxLength = 65536;  // longer datagrams are lost
  std::uint32_t seed = 1;
};

// Clients send to port(); the relay forwards to the server and answers go
// back to the last client port seen.
class UdpRelay {
 public:
  UdpRelay(std::uint16_t server_port, RelayConfig config)
      : serverPort_(server_port), config_(config), random_(config.seed) {
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_.store(true);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.port(); }
  void SetBlackHole(bool on) { blackHole_.store(on); }
  std::uint64_t Forwarded() const { return forwarded_.load(); }

 private:
  // Two sockets, so that the server sees another port than the client
  // sends to (else each side would take the other's address for its own).
  void Run() {
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<unsigned char> held;
    const LoopbackSocket* held_on = nullptr;
    std::uint16_t held_to = 0;
    while (!stop_.load()) {
      pollfd p[2] = {{socket_.fd(), POLLIN, 0}, {serverSide_.fd(), POLLIN, 0}};
      if (poll(p, 2, 10) <= 0) {
        if (!held.empty()) {
          held_on->SendTo(held_to, held);
          held.clear();
        }
        continue;
      }
      for (int side = 0; side < 2; ++side) {
        if ((p[side].revents & POLLIN) == 0) continue;
        std::uint16_t from = 0;
        const LoopbackSocket& in = side == 0 ? socket_ : serverSide_;
        const LoopbackSocket& out = side == 0 ? serverSide_ : socket_;
        std::vector<unsigned char> datagram = in.Receive(0, &from);
        if (datagram.empty()) continue;
        if (side == 0) clientPort_ = from;
        const std::uint16_t to = side == 0 ? serverPort_ : clientPort_;
        if (to == 0 || blackHole_.load() || datagram.size() > config_.maxLength) continue;
        if (chance(random_) < config_.drop) continue;
        if (held.empty() && chance(random_) < config_.reorder) {
          held = datagram;
          held_on = &out;
          held_to = to;
          continue;
        }
        out.SendTo(to, datagram);
        forwarded_.fetch_add(1);
        if (chance(random_) < config_.duplicate) out.SendTo(to, datagram);
        if (!held.empty()) {
          held_on->SendTo(held_to, held);
          held.clear();
        }
      }
    }
  }

  LoopbackSocket socket_;
  LoopbackSocket serverSide_;
  std::uint16_t serverPort_;
  std::uint16_t clientPort_ = 0;
  RelayConfig config_;
  std::mt19937 random_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blackHole_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace RakNet::testing

#endif  // QUENDALITH_RAKNET_TESTING_UDP_RELAY_H_
