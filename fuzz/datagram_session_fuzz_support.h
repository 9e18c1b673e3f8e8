// Support for the session fuzzers: a lossless in-process link between
// session managers (no sockets, no test framework).
#ifndef QUENDALITH_FUZZ_DATAGRAM_SESSION_FUZZ_SUPPORT_H_
#define QUENDALITH_FUZZ_DATAGRAM_SESSION_FUZZ_SUPPORT_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundations/logger.h"
#include "foundations/address.h"
#include "foundations/logsink_config.h"
#include "shunt/datagram/session_manager.h"

namespace quendalith::fuzzing {

using namespace shunt::datagram;
using shunt::netcore::Address;

// Declared early because the two classes need each other: a layer sends through its link, and the
// link owns its layers.
class Link;

class LinkLayer final : public DatagramLayer {
 public:
  LinkLayer(Link* link, Address address) : link_(link), address_(address) {}
  std::uint64_t GetOutboundDatagramPayloadMtu() const override { return 1200; }
  LayerResult SetMode(shunt::netcore::SocketMode) const override { return {}; }
  LayerResult Bind(const Address&) const override { return {}; }
  LayerResult Shutdown() const override { return {}; }
  LayerResult Send(const Address& to, std::span<const std::uint8_t> bytes) override;
  // Ignores the timeout and never waits: an empty inbox gives WOULD_BLOCK, which is what ends
  // FuzzNode::Drain.
  Result<ReceivedDatagram, shunt::netcore::ErrorCode> Receive(std::optional<std::uint64_t>) override {
    if (inbox.empty()) return MakeError(shunt::netcore::ErrorCode::WOULD_BLOCK, "empty");
    // Moved into a member because the result points at its sender; the next Receive overwrites it.
    current = std::move(inbox.front());
    inbox.pop_front();
    return ReceivedDatagram{&current.first, current.second};
  }
  LayerResult Flush() override { return {}; }
  Result<Address, shunt::netcore::ErrorCode> local_address() const override { return address_; }

  std::deque<std::pair<Address, std::vector<std::uint8_t>>> inbox;
  std::pair<Address, std::vector<std::uint8_t>> current;

 private:
  Link* link_;
  Address address_;
};

class Link {
 public:
  // The link keeps ownership and the returned pointer is borrowed. Adding an address again
  // destroys the layer first stored under it, so each node needs its own address.
  LinkLayer* Add(const Address& address) {
    auto layer = std::make_unique<LinkLayer>(this, address);
    LinkLayer* out = layer.get();
    layers_[std::string(address.string())] = std::move(layer);
    return out;
  }
  // Only queues a copy, so a send never runs the receiver's code before its owner drains the
  // inbox. Datagrams to an address without a layer are dropped, such as replies to a port no node
  // uses.
  void Deliver(const Address& from, const Address& to, std::span<const std::uint8_t> bytes) {
    auto it = layers_.find(std::string(to.string()));
    if (it != layers_.end()) it->second->inbox.emplace_back(from, std::vector(bytes.begin(), bytes.end()));
  }

 private:
  std::map<std::string, std::unique_ptr<LinkLayer>> layers_;
};

// Reports success even when the link drops the datagram, so the sender cannot notice an unknown
// destination.
inline LayerResult LinkLayer::Send(const Address& to, std::span<const std::uint8_t> bytes) {
  link_->Deliver(address_, to, bytes);
  return {};
}

// Keeps the outcomes as borrowed session pointers, which pile up until a fuzzer clears them; the
// other callbacks do nothing.
struct Events : SessionManager::Callbacks {
  std::vector<Session*> established;
  std::vector<Session*> failed;
  void OnEstablishmentSuccess(Session* s) override { established.push_back(s); }
  void OnEstablishmentFailure(Session* s, const ErrorT<shunt::ErrorCode>&) override {
    failed.push_back(s);
  }
  void OnReceiveApplicationPayload(Session*, ByteBuffer&&) override {}
  void OnKill(Session*) override {}
  void OnTick() override {}
};

// One endpoint on the link, which must outlive it because the link owns the layer.
struct FuzzNode {
  FuzzNode(Link& link, Address address, SessionManager::Parameters parameters = {})
      : layer(link.Add(address)),
        logger(logging::LogsinkConfigs{}),
        coordinator(*layer, logger, metrics),
        manager(parameters, coordinator, *layer, logger, metrics) {
    manager.SetCallbacks(events);
  }
  // Handles what is queued until Receive fails. Replies land in the other node's inbox, so a
  // handshake needs both nodes drained in turn, with ticks between.
  void Drain() {
    for (;;) {
      auto received = layer->Receive(std::nullopt);
      if (!received.ok()) return;
      ByteBuffer bytes(received->bytes.data(), received->bytes.size());
      manager.InputDatagram(*received->sender, std::move(bytes));
    }
  }

  // Members initialise in this order, not that of the constructor's list: the coordinator needs
  // the layer, logger and metrics, and the manager needs the coordinator. Events precede the
  // manager so they are destroyed after it.
  LinkLayer* layer;
  logging::Logger logger;
  InternalMetrics metrics;
  SessionManager::ShardCoordinator coordinator;
  Events events;
  SessionManager manager;
};

// Nodes differ only by port: 4000 and 5000 give two separate entries in the link's map.
inline Address Ip4(std::uint16_t port) {
  return shunt::netcore::detail::LoopbackAddress(Address::Family::IPV4, port);
}

}  // namespace quendalith::fuzzing

#endif  // QUENDALITH_FUZZ_DATAGRAM_SESSION_FUZZ_SUPPORT_H_
