// Two reliability layers wired together in memory, for tests and
// benchmarks: a test clock and a seeded link that can drop, duplicate and
// reorder datagrams. Nothing here touches the network.
#ifndef QUENDALITH_RAKNET_TESTING_LAYER_PAIR_H_
#define QUENDALITH_RAKNET_TESTING_LAYER_PAIR_H_

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/reliability_layer.h"

namespace RakNet::testing {

// A socket that keeps what is sent.
class CaptureSocket : public RakNetSocket2 {
 public:
  RNS2SendResult Send(RNS2_SendParameters* parameters, const char*, unsigned int) override {
    sent.emplace_back(parameters->data, parameters->data + parameters->length);
    return parameters->length;
  }
  std::vector<std::vector<char>> sent;
};

// The receipt numbers of the 5-byte receipt notices with identifier `id`
// among delivered messages, in order.
inline std::vector<std::uint32_t> ReceiptsIn(const std::vector<std::vector<unsigned char>>& delivered,
                                             unsigned char id) {
  std::vector<std::uint32_t> out;
  for (const auto& message : delivered) {
    if (message.size() == 5 && message[0] == id) {
      std::uint32_t receipt;
      std::memcpy(&receipt, message.data() + 1, 4);
      out.push_back(receipt);
    }
  }
  return out;
}

struct LinkConfig {
  double drop = 0;       // probability a datagram is lost
  double duplicate = 0;  // probability it arrives twice
  TimeUS latency = 5000;
  TimeUS jitter = 0;     // extra random delay: reorders datagrams
  std::uint32_t seed = 1;
};

class LayerPair {
 public:
  explicit LayerPair(LinkConfig config, int mtu = 1492)
      : config_(config), random_(config.seed), mtu_(mtu) {
    now_ = GetTimeUS() + 1000;
    for (auto& side : sides_) {
      side.layer = std::make_unique<ReliabilityLayer>();
      side.layer->Reset(true, mtu, false);
    }
    sides_[0].address = SystemAddress("10.0.0.1", 1000);
    sides_[1].address = SystemAddress("10.0.0.2", 2000);
  }

  ReliabilityLayer& layer(int i) { return *sides_[i].layer; }
  TimeUS now() const { return now_; }
  void SetLink(LinkConfig config) { config_ = config; }

  bool Send(int from, const std::vector<unsigned char>& bytes, PacketReliability reliability,
            unsigned char channel = 0, PacketPriority priority = PriorityHigh,
            std::uint32_t receipt = 0) {
    return sides_[from].layer->Send(reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.data())),
                                    static_cast<std::uint32_t>(bytes.size() * 8), priority,
                                    reliability, channel, true, mtu_, now_, receipt);
  }

  // Advances the clock by `step` and runs one update on both sides, moving
  // datagrams across the link and collecting delivered messages.
  void Step(TimeUS step = 1000) {
    now_ += step;
    for (int i = 0; i < 2; ++i) {
      Side& side = sides_[i];
      side.layer->Update(&side.socket, sides_[1 - i].address, mtu_, now_, 0, plugins_, nullptr,
                         scratch_);
      for (auto& datagram : side.socket.sent) Transmit(1 - i, std::move(datagram));
      side.socket.sent.clear();
    }
    while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
      auto node = in_flight_.extract(in_flight_.begin());
      Arrival& arrival = node.mapped();
      Side& side = sides_[arrival.to];
      side.layer->HandleSocketReceiveFromConnectedPlayer(
          arrival.bytes.data(), static_cast<std::uint32_t>(arrival.bytes.size()),
          sides_[1 - arrival.to].address, plugins_, mtu_, &side.socket, nullptr, now_, scratch_);
      for (auto& datagram : side.socket.sent) Transmit(1 - arrival.to, std::move(datagram));
      side.socket.sent.clear();
    }
    for (int i = 0; i < 2; ++i) Drain(i);
  }

  // Steps until `done` holds or `max_steps` ran; returns whether it held.
  bool RunUntil(const std::function<bool()>& done, int max_steps, TimeUS step = 1000) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step(step);
    }
    return done();
  }

  // Messages delivered to side i, in delivery order.
  std::vector<std::vector<unsigned char>>& received(int i) { return sides_[i].received; }
  std::size_t datagrams_carried() const { return carried_; }

 private:
  struct Side {
    std::unique_ptr<ReliabilityLayer> layer;
    CaptureSocket socket;
    SystemAddress address;
    std::vector<std::vector<unsigned char>> received;
  };
  struct Arrival {
    int to;
    std::vector<char> bytes;
  };

  void Transmit(int to, std::vector<char> bytes) {
    ++carried_;
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(random_) < config_.drop) return;
    const int copies = chance(random_) < config_.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      TimeUS delay = config_.latency;
      if (config_.jitter > 0) {
        delay += std::uniform_int_distribution<TimeUS>(0, config_.jitter)(random_);
      }
      in_flight_.emplace(now_ + delay, Arrival{to, bytes});
    }
  }

  void Drain(int i) {
    unsigned char* data = nullptr;
    for (std::uint32_t bits; (bits = sides_[i].layer->Receive(&data)) != 0;) {
      sides_[i].received.emplace_back(data, data + BitsToBytes(bits));
      rakFree_Ex(data, __FILE__, __LINE__);
    }
  }

  LinkConfig config_;
  std::mt19937 random_;
  int mtu_;
  TimeUS now_;
  Side sides_[2];
  std::multimap<TimeUS, Arrival> in_flight_;
  ReliabilityLayer::PluginList plugins_;
  BitStream scratch_;
  std::size_t carried_ = 0;
};

}  // namespace RakNet::testing

#endif  // QUENDALITH_RAKNET_TESTING_LAYER_PAIR_H_
