// Test support for DTLS sessions over real loopback UDP: a session manager
// node on a UdpDatagramLayer (optionally with a smaller MTU), pumped by the
// test thread, and a layer wrapper that records what was sent.
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_DTLS_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_DTLS_H_

#include <chrono>
#include <string>

#include "shunt/datagram/testing/session.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace quendalith::shunt::datagram::testing {

// Forwards to another layer; can report a smaller MTU and records the size
// of every datagram sent.
class RecordingLayer final : public DatagramLayer {
 public:
  explicit RecordingLayer(DatagramLayer& inner) : inner_(inner) {}
  std::uint64_t GetOutboundDatagramPayloadMtu() const override {
    // 0 means no override, so the inner layer's own value is reported.
    return mtu_ != 0 ? mtu_ : inner_.GetOutboundDatagramPayloadMtu();
  }
  LayerResult SetMode(netcore::SocketMode mode) const override { return inner_.SetMode(mode); }
  LayerResult Bind(const netcore::Address& a) const override { return inner_.Bind(a); }
  LayerResult Shutdown() const override { return inner_.Shutdown(); }
  LayerResult Send(const netcore::Address& destination,
                   std::span<const std::uint8_t> bytes) override {
    {
      // Recorded before forwarding, so a send that fails is listed too. The lock ends before the
      // inner call and is not held during the actual send.
      std::lock_guard lock(mutex_);
      sizes_.push_back(bytes.size());
    }
    return inner_.Send(destination, bytes);
  }
  Result<ReceivedDatagram, netcore::ErrorCode> Receive(std::optional<std::uint64_t> t) override {
    return inner_.Receive(t);
  }
  LayerResult Flush() override { return inner_.Flush(); }
  Result<netcore::Address, netcore::ErrorCode> local_address() const override {
    return inner_.local_address();
  }
  void set_mtu(std::uint64_t mtu) { mtu_ = mtu; }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  DatagramLayer& inner_;
  // Not covered by the mutex, unlike the sizes, so set it before other threads use the layer.
  std::uint64_t mtu_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

// Binding to port 0 lets the system pick a free port. Nothing reserves it after the return, so
// bind it soon.
inline std::uint16_t FreeUdpPort() {
  auto socket = netcore::testing_support::BoundUdp(Ip4(0));
  return socket.local_address().value().port();
}

// Wires a manager to a real socket in the same way for each end of a test. No thread runs here, so
// a node makes progress only while it is pumped, and a test with two nodes has to pump both.
struct UdpNode {
  explicit UdpNode(SessionManager::Parameters parameters = {}, std::uint64_t mtu = 0)
      : udp(UdpDatagramLayer::Create(netcore::testing_support::BoundUdp(Ip4(0)), false).value()),
        layer(udp),
        logger(MakeLogger(&log)),
        coordinator(layer, *logger, metrics),
        manager(parameters, coordinator, layer, *logger, metrics) {
    layer.set_mtu(mtu);
    manager.SetCallbacks(events);
  }

  netcore::Address address() const { return udp.local_address().value(); }

  // One tick, then what arrives within `wait_ms`.
  void Pump(std::uint64_t wait_ms = 5) {
    manager.Tick();
    // Only the first Receive gets this wait. Once a datagram has come in, the later calls pass
    // none and collect what else is there.
    std::optional<std::uint64_t> wait = wait_ms;
    for (;;) {
      auto received = layer.Receive(wait);
      if (!received.ok()) {
        // An oversized datagram is skipped so that those behind it are still read; any other
        // error, a timeout included, ends the pump.
        if (received.error().code == netcore::ErrorCode::MESSAGE_TOO_LARGE) continue;
        return;
      }
      manager.InputDatagram(*received->sender, ToBuffer(ToBytes(received->bytes), 0));
      wait.reset();
    }
  }

  template <typename Done>
  bool PumpUntil(Done done, int timeout_ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // pumping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump();
    }
    return true;
  }

  // Reads gauges only, which covers the counters too, as each feeds a gauge under its plain name.
  // A name not found gives -1, which sets it apart from a metric at 0.
  double Metric(const std::string& name) {
    for (const auto& sample : metrics.GetMetricSamples(0).gauges) {
      if (name == sample.key) return sample.value;
    }
    return -1;
  }

  // The order matters: each member is built from those above it, and the manager, declared last,
  // is destroyed first, while the layer, logger and callbacks it uses still exist.
  UdpDatagramLayer udp;
  RecordingLayer layer;
  CapturedLog log;
  std::unique_ptr<logging::Logger> logger;
  InternalMetrics metrics;
  SessionManager::ShardCoordinator coordinator;
  Recorder events;
  SessionManager manager;
};

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_DTLS_H_
