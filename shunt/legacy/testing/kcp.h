// Helpers of the legacy KCP transport's tests: connection pairs over the
// seeded lossy network and transport pairs over loopback UDP.
#ifndef QUENDALITH_SHUNT_LEGACY_TESTING_KCP_H_
#define QUENDALITH_SHUNT_LEGACY_TESTING_KCP_H_

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "foundations/testing/socket.h"
#include "shunt/legacy/kcp.h"
#include "shunt/legacy/kcp_connection.h"
#include "shunt/legacy/testing/legacy.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::testing {

// Builds two KCP connections that talk in one process over a simulated network, so a test can
// choose how datagrams are lost. MakeKcpConnectionPair wraps each network endpoint in a
// ForwardingLayer, puts a KcpSession on it, waits until both sides are established, then moves the
// sessions into KcpConnections and starts them. The two layers share one atomic flag, false during
// the handshake and set just before the start, so the extra loss channels never see handshake
// traffic.
inline netcore::Address Loopback4(std::uint16_t port) {
  return netcore::testing_support::Loopback(netcore::Address::Family::IPV4, port);
}

// Made on the first call and never deleted, so the reference stays valid during static
// destruction. Pairs in one process share this object, so a test cannot assume it starts fresh.
inline InternalMetrics& TestMetrics() {
  static InternalMetrics* const metrics = new InternalMetrics();
  return *metrics;
}

// Owns a test datagram layer behind the library's pointer type. Once armed,
// its sends pass a seeded lossy channel first (so that sessions can be
// established before the link turns lossy).
class ForwardingLayer final : public datagram::DatagramLayer {
 public:
  // Loss needs both `loss` and `armed`; with either left null, each send goes straight to the
  // inner layer.
  explicit ForwardingLayer(std::unique_ptr<datagram::DatagramLayer> inner,
                           std::shared_ptr<quendalith::testing::LossyChannel> loss = nullptr,
                           std::shared_ptr<std::atomic<bool>> armed = nullptr)
      : inner_(std::move(inner)), loss_(std::move(loss)), armed_(std::move(armed)) {}
  std::uint64_t GetOutboundDatagramPayloadMtu() const override {
    return inner_->GetOutboundDatagramPayloadMtu();
  }
  datagram::LayerResult SetMode(netcore::SocketMode mode) const override {
    return inner_->SetMode(mode);
  }
  datagram::LayerResult Bind(const netcore::Address& a) const override { return inner_->Bind(a); }
  datagram::LayerResult Shutdown() const override { return inner_->Shutdown(); }
  datagram::LayerResult Send(const netcore::Address& d, std::span<const std::uint8_t> b) override {
    // Read again on each send, so arming takes effect from the next datagram without a lock.
    if (loss_ && armed_ && armed_->load()) {
      // The channel has no delay here: what it does not drop is due at once.
      loss_->Push(b, 0);
      for (const auto& bytes : loss_->PopDue(0)) {
        // The first failure ends the loop and is what the caller sees; datagrams popped after it
        // are not sent.
        if (auto sent = inner_->Send(d, bytes); !sent.ok()) return sent;
      }
      // A dropped datagram also ends here and reports success, as with real UDP: the sender can
      // learn of the loss only from the peer's silence.
      return {};
    }
    return inner_->Send(d, b);
  }
  Result<datagram::ReceivedDatagram, netcore::ErrorCode> Receive(
      std::optional<std::uint64_t> timeout_ms) override {
    // Loss is applied on sends only. Each direction is still covered, because the peer's layer
    // filters what it sends.
    return inner_->Receive(timeout_ms);
  }
  datagram::LayerResult Flush() override { return inner_->Flush(); }
  Result<netcore::Address, netcore::ErrorCode> local_address() const override {
    return inner_->local_address();
  }

 private:
  std::unique_ptr<datagram::DatagramLayer> inner_;
  std::shared_ptr<quendalith::testing::LossyChannel> loss_;
  std::shared_ptr<std::atomic<bool>> armed_;
};

// Small windows and the engine's own minimum RTO, congestion window on,
// no heartbeat: what the transport tests were written against.
inline transport::KcpParameters InsecureKcpParameters(std::uint32_t multiplex_level = 3) {
  transport::KcpParameters parameters;
  parameters.insecure = 1;
  parameters.no_delay = 1;
  parameters.fast_resend = 1;
  parameters.no_congestion_window = 0;
  parameters.multiplex_level = multiplex_level;
  parameters.update_interval_ms = 5;
  parameters.min_rto_ms = 0;
  parameters.send_window_size = 128;
  parameters.recv_window_size = 128;
  parameters.shutdown_timeout_ms = 5000;
  return parameters;
}

// Two started connections over one lossy network: insecure header-less
// sessions established in process. With `loss_once_established`, each
// side's sends also pass a channel of those options (seeded apart per
// side) once both sessions are established.
struct KcpConnectionPair {
  // Declared first so that it is destroyed last: the connections go while the network that made
  // their endpoints still exists.
  std::unique_ptr<quendalith::testing::LossyNetwork> network;
  qsl::unique_ptr<transport::detail::KcpConnection> client;
  qsl::unique_ptr<transport::detail::KcpConnection> server;
};

// `options` shapes the network from the first datagram, handshake included, while
// `loss_once_established` adds loss later. If a session or connection cannot be created, the
// failure is recorded and the pair comes back with null `client` and `server`, so check them
// before use.
inline KcpConnectionPair MakeKcpConnectionPair(const transport::KcpParameters& client_parameters,
                                               const transport::KcpParameters& server_parameters,
                                               quendalith::testing::LossyOptions options,
                                               std::optional<quendalith::testing::LossyOptions>
                                                   loss_once_established = std::nullopt) {
  using transport::detail::KcpSession;
  using quendalith::testing::LossyChannel;
  KcpConnectionPair pair;
  // Shared ownership, because both layers keep reading the flag after this function has returned.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LossyChannel> client_loss, server_loss;
  if (loss_once_established) {
    client_loss = std::make_shared<LossyChannel>(*loss_once_established);
    auto server_options = *loss_once_established;
    // XOR with a non-zero constant always changes the seed: 1 becomes 0x9E3779B97F4A7C14. With
    // equal seeds both directions would draw the same random sequence.
    server_options.seed ^= 0x9E3779B97F4A7C15ull;
    server_loss = std::make_shared<LossyChannel>(server_options);
  }
  pair.network = std::make_unique<quendalith::testing::LossyNetwork>(options);
  const auto client_address = Loopback4(4000);
  const auto server_address = Loopback4(5000);
  auto client = KcpSession::CreateOverLayer(
      client_parameters,
      qsl::make_unique<ForwardingLayer>(pair.network->CreateEndpoint(client_address), client_loss,
                                        armed),
      QuietLogger(), TestMetrics());
  auto server = KcpSession::CreateOverLayer(
      server_parameters,
      qsl::make_unique<ForwardingLayer>(pair.network->CreateEndpoint(server_address), server_loss,
                                        armed),
      QuietLogger(), TestMetrics());
  EXPECT_TRUE(client.ok() && server.ok());
  // EXPECT_TRUE records a failure but carries on, so this return keeps the code below from
  // dereferencing a failed result.
  if (!client.ok() || !server.ok()) return pair;
  (*server)->session_manager().AllowNewIncomingConnections(true, 10000);
  auto& manager = (*client)->session_manager();
  auto* session = manager.CreateClientSession(server_address, std::nullopt,
                                              shunt::kInsecureSecurityLayer, 10000);
  // Must follow the server's AllowNewIncomingConnections call above, or the first handshake
  // datagram could reach a side that is not yet accepting.
  manager.InitiateClientSession(session);
  std::atomic<bool> never{false};
  transport::TransportResult server_established;
  // The server waits on its own thread so that neither wait has to return before the other can
  // begin.
  std::thread server_wait([&] {
    server_established = transport::Kcp::WaitForSessionEstablishment(**server, never, QuietLogger());
  });
  auto client_established =
      transport::Kcp::WaitForSessionEstablishment(**client, never, QuietLogger());
  // The thread writes `server_established` and uses other locals by reference, so it has to end
  // before that result is read or this function returns.
  server_wait.join();
  EXPECT_TRUE(client_established.ok()) << client_established.error().message;
  EXPECT_TRUE(server_established.ok()) << server_established.error().message;
  auto client_connection = transport::detail::KcpConnection::Create(
      client_parameters, QuietLogger(), std::move(*client), TestMetrics());
  auto server_connection = transport::detail::KcpConnection::Create(
      server_parameters, QuietLogger(), std::move(*server), TestMetrics());
  EXPECT_TRUE(client_connection.ok() && server_connection.ok());
  if (!client_connection.ok() || !server_connection.ok()) return pair;
  // Set after both handshakes and before either Start, so traffic of the started connections meets
  // the loss from the beginning. Without `loss_once_established` the layers hold no channel and
  // the flag changes nothing.
  armed->store(true);
  pair.client = std::move(*client_connection);
  pair.server = std::move(*server_connection);
  pair.client->Start({});
  pair.server->Start({});
  return pair;
}

}  // namespace quendalith::shunt::testing

#endif  // QUENDALITH_SHUNT_LEGACY_TESTING_KCP_H_
