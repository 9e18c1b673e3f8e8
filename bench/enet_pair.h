// An anchor of the end-to-end benchmarks: two ENet hosts on loopback (Debian
// libenet-dev, used by benchmarks only), one connected peer, carrying
// reliable messages on one channel. One thread services both hosts, as a
// game loop would, and counts whole messages at the receiver.
#ifndef QUENDALITH_BENCH_ENET_PAIR_H_
#define QUENDALITH_BENCH_ENET_PAIR_H_

#include <enet/enet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quendalith::bench {

class EnetPair {
 public:
  explicit EnetPair(std::size_t message_size) : message_(message_size, 'e') {
    if (enet_initialize() != 0) return;
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    server_ = enet_host_create(&address, 1, 1, 0, 0);
    client_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (server_ == nullptr || client_ == nullptr) return;
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = server_->address.port;
    peer_ = enet_host_connect(client_, &to, 1, 0);
    if (peer_ == nullptr) return;
    bool client_up = false;
    bool server_up = false;
    ENetEvent event;
    for (int i = 0; i < 5000 && !(client_up && server_up); ++i) {
      if (enet_host_service(client_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
        client_up = true;
      }
      if (enet_host_service(server_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
        server_up = true;
      }
    }
    ready_ = client_up && server_up;
  }
  ~EnetPair() {
    if (client_ != nullptr) enet_host_destroy(client_);
    if (server_ != nullptr) enet_host_destroy(server_);
    enet_deinitialize();
  }
  EnetPair(const EnetPair&) = delete;
  EnetPair& operator=(const EnetPair&) = delete;

  bool ready() const { return ready_; }

  // Sends `count` reliable messages and services both hosts until all
  // arrived (false after 20 s), then lets the acknowledgements settle.
  bool Transfer(int count) {
    for (int i = 0; i < count; ++i) {
      enet_peer_send(peer_, 0,
                     enet_packet_create(message_.data(), message_.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int received = 0;
    ENetEvent event;
    while (received < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      enet_host_service(client_, &event, 0);
      while (enet_host_service(server_, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          ++received;
          enet_packet_destroy(event.packet);
        }
      }
    }
    for (int i = 0; i < 3; ++i) {
      enet_host_service(client_, &event, 0);
      enet_host_service(server_, &event, 0);
    }
    return true;
  }

 private:
  std::vector<char> message_;
  ENetHost* server_ = nullptr;
  ENetHost* client_ = nullptr;
  ENetPeer* peer_ = nullptr;
  bool ready_ = false;
};

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_ENET_PAIR_H_
