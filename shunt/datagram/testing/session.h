// Test support for the session machinery: a hand-stepped clock, an
// in-memory datagram network with a recording endpoint, a recording
// callback receiver, a capturing logger and a node that bundles a session
// manager with its coordinator and datagram layer.
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_SESSION_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_SESSION_H_

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/logsink_config.h"
#include "foundations/testing/socket.h"
#include "shunt/datagram/session_manager.h"
#include "shunt/datagram/testing/manual_clock.h"

namespace quendalith::shunt::datagram::testing {

using Bytes = std::vector<std::uint8_t>;

// Runs whole session managers against each other inside one process. A `Node` sends through its
// `MemoryLayer`, which records the datagram and passes it to the `MemoryNetwork`; the network
// filters it, may rewrite its source, and queues it in the target layer's inbox. Nothing reaches a
// manager until `Drain` pops that inbox, so a test decides when traffic arrives, usually through
// `RunUntil`. The network owns the layers and must outlive the nodes. Layer, network and log each
// have their own mutex, and datagrams are handed on with none of the senders' locks held.
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes ToBytes(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }
inline ByteBuffer ToBuffer(const Bytes& bytes, std::size_t front_room = 32) {
  ByteBuffer out(front_room, bytes.size(), qsl::initial_capacity_tag{});
  out.append(bytes.data(), bytes.size());
  return out;
}

inline netcore::Address Ip4(std::uint16_t port) {
  return netcore::testing_support::Loopback(netcore::Address::Family::IPV4, port);
}

// Every "(NetStatus)" line from Debug up.
struct CapturedLog {
  // Mutable so that the const lookups below can lock it.
  mutable std::mutex mutex;
  std::vector<std::pair<logging::Level, std::string>> lines;

  // Matches a whole line exactly; use ContainsSubstring for lines with variable parts such as
  // addresses.
  bool Contains(const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const auto& [level, line] : lines) {
      if (line == text) return true;
    }
    return false;
  }
  bool ContainsSubstring(const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const auto& [level, line] : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The sink keeps the raw pointer, so `log` must outlive the returned logger.
inline std::unique_ptr<logging::Logger> MakeLogger(CapturedLog* log) {
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Category::kNetStatus, logging::Level::kDebug),
      qsl::make_unique<logging::CallbackLogsink>([log](const logging::LogData& record) {
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(record.level, std::string(record.message));
      })));
  return std::make_unique<logging::Logger>(std::move(configs));
}

class MemoryNetwork;

// One endpoint: Send hands the datagram to the network (which may drop,
// duplicate or hold it); Receive pops what arrived.
class MemoryLayer final : public DatagramLayer {
 public:
  MemoryLayer(MemoryNetwork* network, netcore::Address address, std::uint64_t mtu)
      : network_(network), address_(address), mtu_(mtu) {}

  std::uint64_t GetOutboundDatagramPayloadMtu() const override { return mtu_; }
  LayerResult SetMode(netcore::SocketMode) const override { return {}; }
  LayerResult Bind(const netcore::Address&) const override { return {}; }
  LayerResult Shutdown() const override { return {}; }
  LayerResult Send(const netcore::Address& destination,
                   std::span<const std::uint8_t> bytes) override;
  // Records the batch's length, runs the batch hook once (if set), then
  // sends each datagram alone.
  LayerResult SendBatch(const netcore::Address& destination,
                        std::span<qsl::small_devector<std::uint8_t>> datagrams) override {
    // The hook is taken out under the lock but run after it is released: it may well send through
    // this same layer, and Send locks the same non-recursive mutex. The swap also leaves
    // `before_batch_` empty, which is what makes the hook run once.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      batch_sizes_.push_back(datagrams.size());
      hook.swap(before_batch_);
    }
    if (hook) hook();
    for (const auto& datagram : datagrams) (void)Send(destination, datagram.span());
    return {};
  }
  // Runs before the next batch leaves: another sender overtaking it.
  void BeforeNextBatch(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_batch_ = std::move(hook);
  }
  std::vector<std::size_t> batch_sizes() const {
    std::lock_guard lock(mutex_);
    return batch_sizes_;
  }
  // Never waits: the time-out is ignored and an empty inbox gives WOULD_BLOCK at once.
  Result<ReceivedDatagram, netcore::ErrorCode> Receive(std::optional<std::uint64_t>) override {
    std::lock_guard lock(mutex_);
    if (inbox_.empty()) {
      return MakeError(netcore::ErrorCode::WOULD_BLOCK, "socket would block");
    }
    // The result refers to the sender held in `current_`, not to a copy, so it must be used before
    // the next Receive overwrites it.
    current_ = std::move(inbox_.front());
    inbox_.pop_front();
    return ReceivedDatagram{&current_.first, current_.second};
  }
  LayerResult Flush() override { return {}; }
  Result<netcore::Address, netcore::ErrorCode> local_address() const override { return address_; }

  void Deliver(const netcore::Address& from, Bytes bytes) {
    std::lock_guard lock(mutex_);
    inbox_.emplace_back(from, std::move(bytes));
  }
  // Everything sent from here, in order.
  std::vector<std::pair<netcore::Address, Bytes>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  void set_mtu(std::uint64_t mtu) { mtu_ = mtu; }
  const netcore::Address& address() const { return address_; }

 private:
  MemoryNetwork* network_;
  netcore::Address address_;
  // Atomic, so that a test can change the MTU without the mutex while a manager reads it.
  std::atomic<std::uint64_t> mtu_;
  mutable std::mutex mutex_;
  std::deque<std::pair<netcore::Address, Bytes>> inbox_;
  std::pair<netcore::Address, Bytes> current_;
  std::vector<std::pair<netcore::Address, Bytes>> sent_;
  std::vector<std::size_t> batch_sizes_;
  std::function<void()> before_batch_;
};

// Endpoints by address; a datagram to an unknown address is lost. A filter
// may rewrite or drop datagrams on the way (return false to drop).
class MemoryNetwork {
 public:
  using Filter = std::function<bool(const netcore::Address& from, const netcore::Address& to,
                                    Bytes& bytes)>;

  // The network keeps ownership; the returned pointer is good for as long as the network lives.
  // Adding an address again redirects its traffic to the new layer but keeps the old one alive.
  MemoryLayer* Add(const netcore::Address& address, std::uint64_t mtu = 1200) {
    auto layer = std::make_unique<MemoryLayer>(this, address, mtu);
    MemoryLayer* out = layer.get();
    std::lock_guard lock(mutex_);
    endpoints_[std::string(address.string())] = out;
    owned_.push_back(std::move(layer));
    return out;
  }
  // Datagrams to `alias` arrive at `layer` (the far side of a NAT).
  void AddAlias(const netcore::Address& alias, MemoryLayer* layer) {
    std::lock_guard lock(mutex_);
    endpoints_[std::string(alias.string())] = layer;
  }
  void SetFilter(Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
  }
  // Datagrams sent from `from` arrive as if sent from `as` (a NAT
  // rebinding).
  void RewriteSource(const netcore::Address& from, const netcore::Address& as) {
    std::lock_guard lock(mutex_);
    rewrites_[std::string(from.string())] = as;
  }
  // The filter sees the real source, and rewriting comes after it: with RewriteSource(A, B), a
  // datagram from A is filtered as A and delivered as B. The destination lookup uses the address
  // as sent, so a filter can change bytes but not the route.
  void Route(netcore::Address from, const netcore::Address& to, Bytes bytes) {
    MemoryLayer* target = nullptr;
    {
      std::lock_guard lock(mutex_);
      // The filter runs with the network's mutex held, so it must not send or call back into the
      // network, or it would deadlock.
      if (filter_ && !filter_(from, to, bytes)) return;
      auto rewrite = rewrites_.find(std::string(from.string()));
      if (rewrite != rewrites_.end()) from = rewrite->second;
      auto it = endpoints_.find(std::string(to.string()));
      if (it != endpoints_.end()) target = it->second;
    }
    // Delivered after the lock is released, so the network's mutex and a layer's are not held
    // together.
    if (target != nullptr) target->Deliver(from, std::move(bytes));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, MemoryLayer*> endpoints_;
  std::vector<std::unique_ptr<MemoryLayer>> owned_;
  std::map<std::string, netcore::Address> rewrites_;
  Filter filter_;
};

inline LayerResult MemoryLayer::Send(const netcore::Address& destination,
                                     std::span<const std::uint8_t> bytes) {
  {
    // Recorded before routing, so `sent()` also lists datagrams that are then dropped, with their
    // bytes as they were before any filter. The lock ends with this block because a datagram to
    // the layer's own address comes back through Deliver, which takes it again.
    std::lock_guard lock(mutex_);
    sent_.emplace_back(destination, Bytes(bytes.begin(), bytes.end()));
  }
  network_->Route(address_, destination, Bytes(bytes.begin(), bytes.end()));
  return {};
}

// Records every callback; copies payloads.
struct Recorder : SessionManager::Callbacks {
  struct Failure {
    // Session pointers are kept only to compare identities; the recorder does not own the
    // sessions.
    Session* session;
    ErrorCode code;
    std::string message;
  };
  std::vector<Session*> established;
  std::vector<Failure> failures;
  std::vector<std::pair<Session*, Bytes>> payloads;
  std::vector<Session*> killed;
  int ticks = 0;

  void OnEstablishmentSuccess(Session* session) override { established.push_back(session); }
  void OnEstablishmentFailure(Session* session, const ErrorT<ErrorCode>& error) override {
    failures.push_back({session, error.code, std::string(error.message)});
  }
  void OnReceiveApplicationPayload(Session* session, ByteBuffer&& payload) override {
    payloads.emplace_back(session, ToBytes(payload.span()));
  }
  void OnKill(Session* session) override { killed.push_back(session); }
  void OnTick() override { ++ticks; }

  std::vector<Bytes> PayloadsOf(Session* session) const {
    std::vector<Bytes> out;
    for (const auto& [s, bytes] : payloads) {
      if (s == session) out.push_back(bytes);
    }
    return out;
  }
};

// A session manager with its own coordinator, layer, logger and metrics.
struct Node {
  // Members are built in declaration order, not in the order of this list, which is why the
  // declarations below put `log` before `logger` and both before what uses them.
  Node(MemoryNetwork& network, netcore::Address address,
       SessionManager::Parameters parameters = {}, std::uint64_t mtu = 1200)
      : layer(network.Add(address, mtu)),
        logger(MakeLogger(&log)),
        coordinator(*layer, *logger, metrics),
        manager(parameters, coordinator, *layer, *logger, metrics) {
    manager.SetCallbacks(events);
  }

  // Feeds every datagram that arrived; returns how many.
  int Drain() {
    // Runs until the inbox is empty, so datagrams that arrive while earlier ones are being handled
    // are taken and counted in the same call.
    int n = 0;
    for (;;) {
      auto received = layer->Receive(std::nullopt);
      if (!received.ok()) return n;
      // The bytes are copied out of the layer first, because the manager takes a buffer of its
      // own.
      manager.InputDatagram(*received->sender, ToBuffer(ToBytes(received->bytes), 0));
      ++n;
    }
  }

  // Looks through the gauges only. An unknown name marks the test failed but does not stop it, and
  // yields -1.
  double Metric(const std::string& name) {
    auto samples = metrics.GetMetricSamples(0);
    for (const auto& sample : samples.gauges) {
      if (name == sample.key) return sample.value;
    }
    ADD_FAILURE() << "no metric " << name;
    return -1;
  }

  // Owned by the network, not by the node.
  MemoryLayer* layer;
  CapturedLog log;
  std::unique_ptr<logging::Logger> logger;
  InternalMetrics metrics;
  SessionManager::ShardCoordinator coordinator;
  // Declared before `manager`, which calls it, so it is still there while the manager is
  // destroyed.
  Recorder events;
  SessionManager manager;
};

// Ticks and drains every node until `done` or the round limit.
template <typename Done>
bool RunUntil(std::initializer_list<Node*> nodes, Done done, int max_rounds = 200,
              ManualClock* clock = nullptr, std::uint64_t step_ms = 10) {
  for (int round = 0; round < max_rounds; ++round) {
    if (done()) return true;
    // All nodes tick before any drains, so what one node sends in a round reaches the others in
    // that round, whatever their order in the list. With a clock, the defaults cover at most 200
    // rounds of 10 ms, or 2000 ms; without one, time is not moved here.
    for (Node* node : nodes) node->manager.Tick();
    for (Node* node : nodes) node->Drain();
    if (clock != nullptr) clock->Advance(step_ms);
  }
  // Catches a condition met by the last round; with zero rounds it is the only check.
  return done();
}

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_SESSION_H_
