// The legacy KCP transport's receive path after establishment: each input is
// a sequence of datagram payloads ([length u16 le][bytes]) handed to one
// connection, as its session delivers them, with and without erasure
// coding (first byte). Nothing may crash, leak or grow without bound; the
// receive credit never exceeds the window.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "shunt/legacy/kcp_connection.h"
#include "shunt/legacy/kcp_session.h"
#include "tests/support/lossy_network.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt;

// Created on first use and never deleted, so it outlives the sessions and connections below, which
// are kept for the whole process and were built with it.
logging::Logger& Logger() {
  static logging::Logger* logger = new logging::Logger(logging::LogsinkConfigs{});
  return *logger;
}

InternalMetrics& Metrics() {
  static InternalMetrics* metrics = new InternalMetrics();
  return *metrics;
}

// Joins two kinds of ownership: the network's endpoint is held by a std::unique_ptr, while
// CreateOverLayer is handed a qsl pointer. Each call is passed on unchanged, so what the session
// sees is the inner layer's behaviour.
class Layer final : public datagram::DatagramLayer {
 public:
  explicit Layer(std::unique_ptr<datagram::DatagramLayer> inner) : inner_(std::move(inner)) {}
  std::uint64_t GetOutboundDatagramPayloadMtu() const override {
    return inner_->GetOutboundDatagramPayloadMtu();
  }
  datagram::LayerResult SetMode(netcore::SocketMode m) const override { return inner_->SetMode(m); }
  datagram::LayerResult Bind(const netcore::Address& a) const override { return inner_->Bind(a); }
  datagram::LayerResult Shutdown() const override { return inner_->Shutdown(); }
  datagram::LayerResult Send(const netcore::Address& d, std::span<const std::uint8_t> b) override {
    return inner_->Send(d, b);
  }
  Result<datagram::ReceivedDatagram, netcore::ErrorCode> Receive(
      std::optional<std::uint64_t> t) override {
    return inner_->Receive(t);
  }
  datagram::LayerResult Flush() override { return inner_->Flush(); }
  Result<netcore::Address, netcore::ErrorCode> local_address() const override {
    return inner_->local_address();
  }

 private:
  std::unique_ptr<datagram::DatagramLayer> inner_;
};

netcore::Address Loopback(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

// One established connection (thread not started) per coding mode.
transport::detail::KcpConnection* Connection(bool fec) {
  // Keeps the network and the server end alive as long as the connection under test; the client
  // session has no field because the connection takes it over.
  struct Holder {
    std::unique_ptr<quendalith::testing::LossyNetwork> network;
    qsl::unique_ptr<transport::detail::KcpSession> server;
    qsl::unique_ptr<transport::detail::KcpConnection> connection;
  };
  // One slot per coding mode, filled on first use and kept between inputs. A connection therefore
  // carries state from earlier inputs, and a failure may need more than the last input to
  // reproduce.
  static Holder* holders[2] = {nullptr, nullptr};
  // A reference to the slot, so the assignment below fills the static array. Every setup failure
  // after it aborts, so a half-built holder is never returned.
  Holder*& holder = holders[fec ? 1 : 0];
  if (holder != nullptr) return holder->connection.get();
  holder = new Holder();
  transport::KcpParameters parameters;
  parameters.insecure = 1;
  parameters.no_delay = 0;
  parameters.fast_resend = 0;
  parameters.no_congestion_window = 0;
  parameters.multiplex_level = 3;
  parameters.min_rto_ms = 0;
  parameters.send_window_size = 128;
  // The final credit check in the entry point compares against this same 16; change both together.
  parameters.recv_window_size = 16;
  if (fec) parameters.erasure_codec = transport::KcpErasureCodec{4, 2, 16};
  holder->network = std::make_unique<quendalith::testing::LossyNetwork>(
      quendalith::testing::LossyOptions{});
  // Each mode uses two neighbouring ports: 6000 for the client and 6001 for the server with
  // erasure coding, 7000 and 7001 without.
  const std::uint16_t base = fec ? 6000 : 7000;
  auto client = transport::detail::KcpSession::CreateOverLayer(
      parameters, qsl::make_unique<Layer>(holder->network->CreateEndpoint(Loopback(base))),
      Logger(), Metrics());
  auto server = transport::detail::KcpSession::CreateOverLayer(
      parameters, qsl::make_unique<Layer>(holder->network->CreateEndpoint(Loopback(base + 1))),
      Logger(), Metrics());
  if (!client.ok() || !server.ok()) std::abort();
  holder->server = std::move(*server);
  holder->server->session_manager().AllowNewIncomingConnections(true, 10000);
  auto& manager = (*client)->session_manager();
  auto* session = manager.CreateClientSession(Loopback(base + 1), std::nullopt,
                                              shunt::kInsecureSecurityLayer, 10000);
  manager.InitiateClientSession(session);
  // The setup loop polls the established pointer, which stays null until success is reported. A
  // failed establishment aborts at once instead of using up the rounds.
  struct Events final : datagram::SessionManager::Callbacks {
    datagram::Session* established = nullptr;
    void OnEstablishmentSuccess(datagram::Session* s) override { established = s; }
    void OnEstablishmentFailure(datagram::Session*, const ErrorT<ErrorCode>&) override {
      std::abort();
    }
    void OnReceiveApplicationPayload(datagram::Session*, datagram::ByteBuffer&&) override {}
    void OnKill(datagram::Session*) override {}
    void OnTick() override {}
  } client_events, server_events;
  manager.SetCallbacks(client_events);
  holder->server->session_manager().SetCallbacks(server_events);
  // One thread drives both ends in turn, since each needs the other's datagrams to make progress.
  // The round limit turns a stalled handshake into the abort below rather than a hang.
  for (int i = 0; i < 2000 && (!client_events.established || !server_events.established); ++i) {
    manager.Tick();
    holder->server->session_manager().Tick();
    (void)(*client)->ReadOne(1);
    (void)holder->server->ReadOne(1);
  }
  if (!client_events.established || !server_events.established) std::abort();
  (*client)->set_session(client_events.established);
  // The session must be set before this call, because client gives up its ownership here and is
  // empty afterwards.
  auto connection = transport::detail::KcpConnection::Create(parameters, Logger(),
                                                             std::move(*client), Metrics());
  if (!connection.ok()) std::abort();
  holder->connection = std::move(*connection);
  return holder->connection.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Only the lowest bit counts: 0x02 selects the same connection as 0x00, and 0x03 the one with
  // erasure coding.
  auto* connection = Connection((data[0] & 1) != 0);
  std::size_t offset = 1;
  // A single byte left at the end cannot hold a length and is ignored.
  while (offset + 2 <= size) {
    // The low byte comes first, so 0x34 0x12 gives 0x1234, or 4660.
    std::size_t length = data[offset] | static_cast<std::size_t>(data[offset + 1]) << 8;
    offset += 2;
    // An overlong length is cut to what remains, not rejected: with size 10 and offset 5, a length
    // of 300 becomes 5 and the loop then ends. The loop condition keeps offset within size, so the
    // subtraction cannot wrap. A zero length still delivers an empty payload.
    if (length > size - offset) length = size - offset;
    (void)connection->InputDatagramUnstarted(data + offset, length);
    offset += length;
  }
  // Everything complete was taken: the credit never exceeds the window
  // (a wrap-around would show here).
  if (connection->receive_credit() > 16) std::abort();
  return 0;
}
