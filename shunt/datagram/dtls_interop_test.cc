// The DTLS layer against the openssl command line over loopback UDP:
// our client against s_server, our server against s_client, header-less
// (the command line speaks plain DTLS records) and, through a small shim
// that adds and strips the session header, in header mode.
#include <gtest/gtest.h>

#include <thread>

#include "foundations/testing/openssl.h"
#include "shunt/datagram/testing/child_process.h"
#include "shunt/datagram/testing/dtls.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;
using quendalith::testing_support::PemFixtures;

// Restricting openssl to one suite makes the record overhead known: 13 bytes of DTLS record header
// plus a 16-byte tag make the 29 subtracted from the MTU below.
constexpr const char* kCipher = "ECDHE-ECDSA-CHACHA20-POLY1305";

PemFixtures& Pem() {
  // Never deleted, so the fixtures stay usable until the process ends and no destructor runs at
  // exit.
  static PemFixtures* pem = new PemFixtures();
  return *pem;
}

SessionManager::Parameters HeaderLess() {
  SessionManager::Parameters parameters;
  parameters.header_less_security_layer = kDtlsSecurityLayer;
  return parameters;
}

// Starts s_server for one connection and returns once it reports that it is accepting, so the
// client's first datagram does not reach a closed port. With -listen it makes the client echo a
// cookie before the handshake goes on.
std::unique_ptr<ChildProcess> StartServer(std::uint16_t port) {
  auto server = std::make_unique<ChildProcess>(std::vector<std::string>{
      "openssl", "s_server", "-dtls1_2", "-cipher", kCipher, "-listen", "-mtu", "1200",
      "-accept", "127.0.0.1:" + std::to_string(port), "-cert", Pem().Path("a", "crt"), "-key",
      Pem().Path("a", "key"), "-naccept", "1"});
  EXPECT_TRUE(server->WaitForOutput("ACCEPT", [] {
    // Nothing on our side needs pumping yet, so the wait merely yields.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }));
  return server;
}

TEST(DtlsInterop, OurClientAgainstOpensslServer) {
  const std::uint16_t port = FreeUdpPort();
  auto server = StartServer(port);
  UdpNode client(HeaderLess());
  Session* session = client.manager.CreateClientSession(
      Ip4(port), qsl::string(Pem().Pem("a", "crt")), kDtlsSecurityLayer, 15000);
  client.manager.InitiateClientSession(session);
  // Stopping on a failure as well lets the next assertion report the reason instead of waiting on
  // for a session that will not come.
  ASSERT_TRUE(client.PumpUntil([&] {
    return !client.events.established.empty() || !client.events.failures.empty();
  }));
  ASSERT_EQ(client.events.established.size(), 1u) << client.events.failures[0].message;
  // 1171 bytes: the whole 1200-byte datagram less the record overhead, as no session header is
  // used.
  EXPECT_EQ(client.manager.GetOutboundApplicationPayloadMtu(session), 1200u - 29u);

  client.manager.Send(session, ToBuffer(ToBytes("hello from quendalith\n")));
  // The wait pumps the client so that its side keeps moving while the other process is awaited.
  EXPECT_TRUE(server->WaitForOutput("hello from quendalith", [&] { client.Pump(); }));
  EXPECT_NE(server->Output().find(kCipher), std::string::npos) << server->Output();

  server->Write("hello from openssl\n");
  ASSERT_TRUE(client.PumpUntil([&] { return !client.events.payloads.empty(); }));
  EXPECT_EQ(client.events.payloads[0].second, ToBytes("hello from openssl\n"));
  EXPECT_TRUE(client.events.failures.empty());
}

TEST(DtlsInterop, RecordsFitTheLinkMtu) {
  const std::uint16_t port = FreeUdpPort();
  auto server = StartServer(port);
  UdpNode client(HeaderLess(), 600);
  Session* session = client.manager.CreateClientSession(
      Ip4(port), qsl::string(Pem().Pem("a", "crt")), kDtlsSecurityLayer, 15000);
  client.manager.InitiateClientSession(session);
  ASSERT_TRUE(client.PumpUntil([&] { return !client.events.established.empty(); }));
  const std::uint64_t mtu = client.manager.GetOutboundApplicationPayloadMtu(session);
  ASSERT_EQ(mtu, 600u - 29u);
  // 570 letters and the newline make exactly the 571 bytes allowed, so the record fills the
  // 600-byte link.
  std::string text(mtu - 1, 'q');
  text += '\n';
  client.manager.Send(session, ToBuffer(ToBytes(text)));
  // 579 bytes, 8 over the limit.
  client.manager.Send(session, ToBuffer(ToBytes(text + "too long")));  // dropped
  EXPECT_TRUE(server->WaitForOutput(std::string(mtu - 1, 'q'), [&] { client.Pump(); }));
  const auto sizes = client.layer.sizes();
  ASSERT_FALSE(sizes.empty());
  for (std::size_t size : sizes) EXPECT_LE(size, 600u);
  // Being the last entry, it also shows that the longer payload put nothing on the link.
  EXPECT_EQ(sizes.back(), 600u);  // the full record fills the datagram exactly
  EXPECT_EQ(server->Output().find("too long"), std::string::npos);
}

TEST(DtlsInterop, OpensslClientAgainstOurServer) {
  SessionManager::Parameters parameters = HeaderLess();
  parameters.certificate = qsl::string(Pem().Pem("a", "crt"));
  parameters.private_key = qsl::string(Pem().Pem("a", "key"));
  UdpNode server(parameters);
  server.manager.AllowNewIncomingConnections(true, 15000);
  // The server's certificate doubles as the client's trust anchor, which is what lets the
  // verification below report 0.
  ChildProcess client({"openssl", "s_client", "-dtls1_2", "-cipher", kCipher, "-connect",
                       "127.0.0.1:" + std::to_string(server.address().port()), "-CAfile",
                       Pem().Path("a", "crt"), "-mtu", "1200"});
  ASSERT_TRUE(server.PumpUntil([&] { return !server.events.established.empty(); }))
      << client.Output();
  Session* session = server.events.established[0];
  EXPECT_TRUE(session->is_server());
  // s_client's first hello was answered with a cookie.
  EXPECT_GE(server.Metric("udp_session_establishment_verifications_requested"), 1);
  EXPECT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)", [&] { server.Pump(); }))
      << client.Output();

  client.Write("ping\n");
  ASSERT_TRUE(server.PumpUntil([&] { return !server.events.payloads.empty(); }));
  EXPECT_EQ(server.events.payloads[0].second, ToBytes("ping\n"));
  server.manager.Send(session, ToBuffer(ToBytes("pong from quendalith\n")));
  EXPECT_TRUE(client.WaitForOutput("pong from quendalith", [&] { server.Pump(); }));

  // End of input: s_client closes with close_notify, which ends the session.
  client.CloseInput();
  // The peer's orderly close arrives through the failure event, with REMOTE_SHUTDOWN as its code.
  ASSERT_TRUE(server.PumpUntil([&] { return !server.events.failures.empty(); }));
  EXPECT_EQ(server.events.failures[0].session, session);
  EXPECT_EQ(server.events.failures[0].code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(server.events.failures[0].message, "DTLS session closed by peer");
  server.manager.Send(session, ToBuffer(ToBytes("dropped")));
}

// Between a header-mode client and a plain DTLS peer: strips the session
// header on the way in, puts a full-id header in front on the way back.
class HeaderShim {
 public:
  // Port 0 lets the system choose both ports. The client talks to front_ and s_server sees back_,
  // so each socket faces one peer.
  explicit HeaderShim(std::uint16_t server_port)
      : front_(netcore::testing_support::BoundUdp(Ip4(0))),
        back_(netcore::testing_support::BoundUdp(Ip4(0))),
        server_(Ip4(server_port)) {
    // Pump reads until nothing is waiting; a blocking socket would hang it there.
    EXPECT_TRUE(front_.SetMode(netcore::SocketMode::NON_BLOCKING).ok());
    EXPECT_TRUE(back_.SetMode(netcore::SocketMode::NON_BLOCKING).ok());
  }
  netcore::Address address() const { return front_.local_address().value(); }

  // Moves whatever is waiting in both directions.
  void Pump() {
    std::uint8_t buffer[2048];
    netcore::Address from;
    for (;;) {
      netcore::UdpRecvMessage slot{&from, buffer, false};
      auto n = front_.Receive({&slot, 1});
      if (!n.ok() || *n == 0) break;
      ByteBuffer datagram(slot.buffer.data(), slot.buffer.size());
      // Consuming the header advances the datagram past it, so the span sent on holds the plain
      // DTLS records.
      auto header = wire::consume<SessionHeader>(datagram);
      if (!header.ok()) continue;
      // A header with a shorter id does not carry the whole value, so the last full id is kept for
      // the replies.
      if (header->id_length() == SessionHeader::IdLength::k64) id_ = header->id_value();
      // Replies go to wherever the latest datagram with a readable header came from.
      client_ = from;
      (void)back_.Send(server_, datagram.span());
    }
    for (;;) {
      netcore::UdpRecvMessage slot{&from, buffer, false};
      auto n = back_.Receive({&slot, 1});
      if (!n.ok() || *n == 0) break;
      SessionHeader header;
      header.security_layer = kDtlsSecurityLayer;
      header.SetId(SessionHeader::IdLength::k64, id_);
      // The buffer is first sized to the header, WriteHeader fills it, and the received bytes are
      // appended behind.
      Bytes out(HeaderSize(header));
      WriteHeader(header, out);
      out.insert(out.end(), slot.buffer.begin(), slot.buffer.end());
      (void)front_.Send(client_, out);
    }
  }

 private:
  netcore::UdpSocket front_;
  netcore::UdpSocket back_;
  netcore::Address server_;
  netcore::Address client_;
  // Learned from client headers with a 64-bit id; zero until the first one.
  std::uint64_t id_ = 0;
};

TEST(DtlsInterop, HeaderModeThroughAShim) {
  const std::uint16_t port = FreeUdpPort();
  auto server = StartServer(port);
  HeaderShim shim(port);
  UdpNode client;
  Session* session = client.manager.CreateClientSession(
      shim.address(), qsl::string(Pem().Pem("a", "crt")), kDtlsSecurityLayer, 15000);
  client.manager.InitiateClientSession(session);
  ASSERT_TRUE(client.PumpUntil([&] {
    // The shim has no thread of its own, so it must be pumped in every wait or neither side hears
    // the other.
    shim.Pump();
    return !client.events.established.empty() || !client.events.failures.empty();
  }));
  ASSERT_EQ(client.events.established.size(), 1u) << client.events.failures[0].message;
  // Beyond the 29 bytes of record overhead, the session header takes 9, leaving 1162.
  EXPECT_EQ(client.manager.GetOutboundApplicationPayloadMtu(session), 1200u - 9u - 29u);
  client.manager.Send(session, ToBuffer(ToBytes("through the shim\n")));
  EXPECT_TRUE(server->WaitForOutput("through the shim", [&] {
    client.Pump();
    shim.Pump();
  }));
  server->Write("and back\n");
  ASSERT_TRUE(client.PumpUntil([&] {
    shim.Pump();
    return !client.events.payloads.empty();
  }));
  EXPECT_EQ(client.events.payloads[0].second, ToBytes("and back\n"));
}

}  // namespace
}  // namespace quendalith::shunt::datagram
