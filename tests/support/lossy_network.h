// Seeded loss, duplication, reordering and delay for datagram tests.
//
// LossyChannel is one direction of a link on a clock the caller drives: a
// test that pushes and pops on its own virtual clock replays exactly from
// one seed. LossyNetwork joins DatagramLayer endpoints through such
// channels, so session managers and protocols run over it unchanged.
// LossyUdpRelay does the same for real sockets on loopback: a client talks
// to the relay's port instead of the server's.
//
// Test support only; never linked into the library.
#ifndef QUENDALITH_TESTS_SUPPORT_LOSSY_NETWORK_H_
#define QUENDALITH_TESTS_SUPPORT_LOSSY_NETWORK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundations/address.h"
#include "shunt/runtime/datagram_layer.h"

namespace quendalith::testing {

struct LossyOptions {
  std::uint64_t seed = 1;
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability a datagram is delivered twice
  double reorder = 0;    // probability a datagram is held back by reorder_delay_ms more
  std::uint64_t min_delay_ms = 0, max_delay_ms = 0;  // uniform one-way delay
  std::uint64_t reorder_delay_ms = 5;
};

struct LossyCounters {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t delivered = 0;
};

inline std::uint64_t SteadyNowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// One direction of a link. Thread-safe; deterministic for a seed when the
// pushes and their clock values are.
class LossyChannel {
 public:
  explicit LossyChannel(LossyOptions options) : options_(options), random_(options.seed) {}

  void Push(std::span<const std::uint8_t> bytes, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    ++counters_.sent;
    if (Chance(options_.loss)) {
      ++counters_.dropped;
      return;
    }
    int copies = 1;
    if (Chance(options_.duplicate)) {
      ++counters_.duplicated;
      copies = 2;
    }
    for (int i = 0; i < copies; ++i) {
      std::uint64_t due = now_ms + Delay();
      if (Chance(options_.reorder)) {
        ++counters_.reordered;
        due += options_.reorder_delay_ms;
      }
      // The sequence number keeps datagrams due at the same time in push order.
      queue_.emplace(std::make_pair(due, next_sequence_++),
                     std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }

  // The datagrams due at `now_ms`, in delivery order.
  std::vector<std::vector<std::uint8_t>> PopDue(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    while (!queue_.empty() && queue_.begin()->first.first <= now_ms) {
      out.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
      ++counters_.delivered;
    }
    return out;
  }

  std::optional<std::uint64_t> NextDueMs() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  LossyCounters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

 private:
  bool Chance(double p) {
    if (p <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p;
  }
  std::uint64_t Delay() {
    if (options_.max_delay_ms <= options_.min_delay_ms) return options_.min_delay_ms;
    return std::uniform_int_distribution<std::uint64_t>(options_.min_delay_ms,
                                                        options_.max_delay_ms)(random_);
  }

  const LossyOptions options_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::uint64_t next_sequence_ = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint8_t>> queue_;
  LossyCounters counters_;
};

// An in-memory network of DatagramLayer endpoints. Every datagram passes one
// shared LossyChannel per destination, so one seed decides every fate.
class LossyNetwork {
 public:
  explicit LossyNetwork(LossyOptions options, std::function<std::uint64_t()> clock_ms = {})
      : state_(std::make_shared<State>(options, std::move(clock_ms))) {}

  // A DatagramLayer bound to `address`; datagrams longer than `mtu` are
  // refused with MESSAGE_TOO_LARGE, as a socket would.
  std::unique_ptr<shunt::datagram::DatagramLayer> CreateEndpoint(
      shunt::netcore::Address address, std::uint64_t mtu = 1200) {
    return std::make_unique<Endpoint>(state_, address, mtu);
  }

  LossyCounters counters() const { return state_->channel.counters(); }

  // Wakes every endpoint waiting in Receive (after a manual clock moved).
  void Notify() { state_->changed.notify_all(); }

 private:
  struct Datagram {
    shunt::netcore::Address from;
    shunt::netcore::Address to;
  };

  struct State {
    State(LossyOptions options, std::function<std::uint64_t()> clock)
        : channel(options), clock_ms(clock ? std::move(clock) : SteadyNowMs) {}
    // The channel carries an 8-byte routing index in front of each payload.
    LossyChannel channel;
    std::function<std::uint64_t()> clock_ms;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Datagram> routes;  // index -> (from, to), appended per distinct pair
    std::vector<std::pair<Datagram, std::vector<std::uint8_t>>> arrived;

    std::uint64_t RouteIndex(const shunt::netcore::Address& from,
                             const shunt::netcore::Address& to) {
      for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].from == from && routes[i].to == to) return i;
      }
      routes.push_back({from, to});
      return routes.size() - 1;
    }
    // Moves due datagrams from the channel to the arrival list.
    void Advance() {
      for (auto& bytes : channel.PopDue(clock_ms())) {
        std::uint64_t index = 0;
        std::copy_n(bytes.data(), 8, reinterpret_cast<std::uint8_t*>(&index));
        arrived.emplace_back(routes[index], std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end()));
      }
    }
  };

  class Endpoint : public shunt::datagram::DatagramLayer {
   public:
    Endpoint(std::shared_ptr<State> state, shunt::netcore::Address address, std::uint64_t mtu)
        : state_(std::move(state)), address_(address), mtu_(mtu) {}

    std::uint64_t GetOutboundDatagramPayloadMtu() const override { return mtu_; }
    shunt::datagram::LayerResult SetMode(shunt::netcore::SocketMode) const override { return {}; }
    shunt::datagram::LayerResult Bind(const shunt::netcore::Address&) const override { return {}; }
    shunt::datagram::LayerResult Shutdown() const override {
      shut_down_ = true;
      state_->changed.notify_all();
      return {};
    }
    shunt::datagram::LayerResult Send(const shunt::netcore::Address& destination,
                                      std::span<const std::uint8_t> bytes) override {
      if (bytes.size() > mtu_) {
        return MakeError(shunt::netcore::ErrorCode::MESSAGE_TOO_LARGE, "datagram too large");
      }
      std::lock_guard lock(state_->mutex);
      std::uint64_t index = state_->RouteIndex(address_, destination);
      std::vector<std::uint8_t> framed(8 + bytes.size());
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&index), 8, framed.data());
      std::copy(bytes.begin(), bytes.end(), framed.begin() + 8);
      state_->channel.Push(framed, state_->clock_ms());
      state_->changed.notify_all();
      return {};
    }
    Result<shunt::datagram::ReceivedDatagram, shunt::netcore::ErrorCode> Receive(
        std::optional<std::uint64_t> timeout_ms) override {
      std::unique_lock lock(state_->mutex);
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(timeout_ms.value_or(0));
      for (;;) {
        if (shut_down_) {
          return MakeError(shunt::netcore::ErrorCode::SHUT_DOWN, "layer shut down");
        }
        state_->Advance();
        for (auto it = state_->arrived.begin(); it != state_->arrived.end(); ++it) {
          if (it->first.to != address_) continue;
          sender_ = it->first.from;
          slot_ = std::move(it->second);
          state_->arrived.erase(it);
          return shunt::datagram::ReceivedDatagram{&sender_, slot_};
        }
        if (!timeout_ms || std::chrono::steady_clock::now() >= deadline) {
          return MakeError(shunt::netcore::ErrorCode::WOULD_BLOCK, "no datagram");
        }
        // Short steps: delayed datagrams fall due without anyone notifying.
        state_->changed.wait_until(
            lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
      }
    }
    shunt::datagram::LayerResult Flush() override { return {}; }
    Result<shunt::netcore::Address, shunt::netcore::ErrorCode> local_address() const override {
      return address_;
    }

   private:
    std::shared_ptr<State> state_;
    shunt::netcore::Address address_;
    std::uint64_t mtu_;
    mutable std::atomic<bool> shut_down_{false};
    shunt::netcore::Address sender_;
    std::vector<std::uint8_t> slot_;
  };

  std::shared_ptr<State> state_;
};

// A UDP relay on 127.0.0.1 between clients and one server, with one seeded
// channel per direction on the real clock. Clients send to port(); each
// client gets its own upstream socket, so the server sees one address per
// client. `rewrite`, when set, may change each server-to-client datagram
// (on the relay's thread) before its channel takes it. Loopback only.
class LossyUdpRelay {
 public:
  using Rewrite = std::function<void(std::span<std::uint8_t> datagram)>;

  LossyUdpRelay(LossyOptions options, std::uint16_t server_port, Rewrite rewrite = {})
      : upstream_channel_(options),
        downstream_channel_(Reseeded(options)),
        rewrite_(std::move(rewrite)) {
    front_ = BoundLoopbackSocket(&port_);
    server_ = Loopback(server_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyUdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (auto& [client, socket] : clients_) ::close(socket.fd);
  }
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  LossyCounters upstream_counters() const { return upstream_channel_.counters(); }
  LossyCounters downstream_counters() const { return downstream_channel_.counters(); }

 private:
  struct Upstream {
    int fd;
    std::uint64_t index;
  };

  static LossyOptions Reseeded(LossyOptions options) {
    options.seed = options.seed * 0x9E3779B97F4A7C15ull + 1;
    return options;
  }
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int BoundLoopbackSocket(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (port) *port = ntohs(a.sin_port);
    return fd;
  }
  static std::uint64_t Key(const sockaddr_in& a) {
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
  }

  // Channel payloads carry the client's index in front (8 bytes).
  void Run() {
    std::vector<std::uint8_t> buffer(65536 + 8);
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [key, up] : clients_) fds.push_back({up.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 1);
      std::uint64_t now = SteadyNowMs();
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(front_, buffer.data() + 8, buffer.size() - 8, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        auto it = clients_.find(Key(from));
        if (it == clients_.end()) {
          it = clients_.emplace(Key(from), Upstream{BoundLoopbackSocket(nullptr), addresses_.size()}).first;
          addresses_.push_back(from);
        }
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&it->second.index), 8, buffer.data());
        upstream_channel_.Push({buffer.data(), static_cast<std::size_t>(n) + 8}, now);
      }
      for (auto& [key, up] : clients_) {
        for (;;) {
          ssize_t n = ::recv(up.fd, buffer.data() + 8, buffer.size() - 8, 0);
          if (n < 0) break;
          if (rewrite_) rewrite_(std::span(buffer.data() + 8, static_cast<std::size_t>(n)));
          std::copy_n(reinterpret_cast<const std::uint8_t*>(&up.index), 8, buffer.data());
          downstream_channel_.Push({buffer.data(), static_cast<std::size_t>(n) + 8}, now);
        }
      }
      for (auto& bytes : upstream_channel_.PopDue(now)) {
        std::uint64_t index = 0;
        std::copy_n(bytes.data(), 8, reinterpret_cast<std::uint8_t*>(&index));
        int fd = clients_.at(Key(addresses_[index])).fd;
        ::sendto(fd, bytes.data() + 8, bytes.size() - 8, 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      }
      for (auto& bytes : downstream_channel_.PopDue(now)) {
        std::uint64_t index = 0;
        std::copy_n(bytes.data(), 8, reinterpret_cast<std::uint8_t*>(&index));
        ::sendto(front_, bytes.data() + 8, bytes.size() - 8, 0,
                 reinterpret_cast<const sockaddr*>(&addresses_[index]), sizeof(sockaddr_in));
      }
    }
  }

  LossyChannel upstream_channel_;
  LossyChannel downstream_channel_;
  Rewrite rewrite_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  std::map<std::uint64_t, Upstream> clients_;  // relay thread only
  std::vector<sockaddr_in> addresses_;         // relay thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_SUPPORT_LOSSY_NETWORK_H_
