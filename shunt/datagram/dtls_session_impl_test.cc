// DTLS sessions between two of our session managers (in memory), the
// factory's contexts and the datagram BIO. Interoperation with the openssl
// command line is in dtls_interop_test.cc.
#include "shunt/datagram/dtls_session_impl.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "foundations/ssl_context.h"
#include "foundations/testing/openssl.h"
#include "shunt/datagram/datagram_memory_bio.h"
#include "shunt/datagram/testing/session.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;
using quendalith::testing_support::PemFixtures;

// Built at first use and shared by the tests. It is deliberately not deleted, which avoids any
// question of destruction order at exit.
PemFixtures& Pem() {
  static PemFixtures* pem = new PemFixtures();
  return *pem;
}

// The server shows certificate "a" with its matching key, so a client that trusts "a" connects and
// one that trusts "b" does not.
SessionManager::Parameters ServerParameters() {
  SessionManager::Parameters parameters;
  parameters.certificate = qsl::string(Pem().Pem("a", "crt"));
  parameters.private_key = qsl::string(Pem().Pem("a", "key"));
  return parameters;
}

// Gives each test a fresh client and server on one in-memory network. Nothing moves by itself: a
// test has to run or drain the nodes for datagrams to be handled.
class DtlsSessionTest : public ::testing::Test {
 protected:
  // 10000 is the time limit in milliseconds for an incoming session to become established.
  DtlsSessionTest() { server_.manager.AllowNewIncomingConnections(true, 10000); }

  // The certificate named here is the one the client trusts, not the one the server shows. The
  // call only starts the session; the handshake proceeds once the nodes are run, for example by
  // Established.
  Session* Connect(const std::string& certificate = "a") {
    Session* s = client_.manager.CreateClientSession(
        server_.layer->address(), qsl::string(Pem().Pem(certificate, "crt")), kDtlsSecurityLayer,
        10000);
    client_.manager.InitiateClientSession(s);
    return s;
  }
  // Watches the client's side only. In a full DTLS 1.2 handshake the server sends the last
  // message, so its own handshake is complete when the client's is.
  bool Established(Session* s) {
    return RunUntil({&client_, &server_}, [&] {
      for (Session* e : client_.events.established) {
        if (e == s) return true;
      }
      return false;
    });
  }

  // Declared before the nodes, which are built on it, so it is also destroyed after them.
  MemoryNetwork network_;
  Node client_{network_, Ip4(4000)};
  Node server_{network_, Ip4(5000), ServerParameters()};
};

TEST_F(DtlsSessionTest, EstablishesAndCarriesRecordsOfTheFullMtu) {
  Session* session = Connect();
  ASSERT_TRUE(Established(session));
  ASSERT_EQ(server_.events.established.size(), 1u);
  Session* incoming = server_.events.established[0];
  EXPECT_EQ(incoming->id(), session->id());
  // At least one cookie request shows that the server did not admit the first hello directly.
  EXPECT_GE(server_.Metric("udp_session_establishment_verifications_requested"), 1);
  EXPECT_TRUE(client_.log.ContainsSubstring("DTLS connection to 127.0.0.1:5000 established"));

  const std::uint64_t mtu = client_.manager.GetOutboundApplicationPayloadMtu(session);
  // The layer's 1200 bytes, less 9 for the session header and 29 for the DTLS record, leave 1162.
  EXPECT_EQ(mtu, 1200u - 9u - 29u);
  Bytes big(mtu, 0);
  // Neighbouring bytes differ (0, 7, 14 and so on, modulo 256), so a shifted or partly copied
  // payload would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  client_.manager.Send(session, ToBuffer(big));
  client_.manager.Send(session, ToBuffer(ToBytes("small")));
  server_.Drain();
  // The payloads stay separate although both were waiting when the server read: one record gives
  // one payload.
  EXPECT_EQ(server_.events.PayloadsOf(incoming), (std::vector<Bytes>{big, ToBytes("small")}));
  server_.manager.Send(incoming, ToBuffer(ToBytes("back")));
  client_.Drain();
  EXPECT_EQ(client_.events.PayloadsOf(session), std::vector<Bytes>{ToBytes("back")});
  // Covers the handshake flights as well as the payloads, so the link MTU must have reached
  // OpenSSL before its first flight.
  for (const auto& [to, bytes] : client_.layer->sent()) EXPECT_LE(bytes.size(), 1200u);
  for (const auto& [to, bytes] : server_.layer->sent()) EXPECT_LE(bytes.size(), 1200u);
}

TEST_F(DtlsSessionTest, MigratesOnlyOnAuthenticatedPayloads) {
  Session* session = Connect();
  ASSERT_TRUE(Established(session));
  Session* incoming = server_.events.established[0];
  // The client's NAT maps it to a new port.
  network_.RewriteSource(client_.layer->address(), Ip4(4100));
  network_.AddAlias(Ip4(4100), client_.layer);
  // Its first datagram carries no id: unknown at the new address, so the
  // server asks for full ids, and the payload is lost.
  client_.manager.Send(session, ToBuffer(ToBytes("lost")));
  server_.Drain();
  EXPECT_EQ(server_.Metric("udp_session_id_truncation_resets_requested"), 1);
  // The client has to receive the server's request first; only then does its next datagram carry
  // the full id by which the server finds the session at the new address.
  client_.Drain();
  client_.manager.Send(session, ToBuffer(ToBytes("moved")));
  server_.Drain();
  // Only "moved" arrives; "lost" is not sent again.
  EXPECT_EQ(server_.events.PayloadsOf(incoming), std::vector<Bytes>{ToBytes("moved")});
  EXPECT_EQ(incoming->peer_address(), Ip4(4100));
  EXPECT_TRUE(server_.log.Contains(std::string(SessionIdToString(incoming->id())) +
                                   " migrated to 127.0.0.1:4100"));
  server_.manager.Send(incoming, ToBuffer(ToBytes("x")));
  EXPECT_EQ(server_.layer->sent().back().first, Ip4(4100));
  // The session's count moves with it: one at the new address and none left at the old, so the
  // coordinator does not count it twice.
  EXPECT_EQ(server_.coordinator.GetPeerSessionCount(Ip4(4100)), 1u);
  EXPECT_EQ(server_.coordinator.GetPeerSessionCount(client_.layer->address()), 0u);

  // A replayed record from yet another address moves nothing.
  const Bytes replay = client_.layer->sent().back().second;
  // The bytes are a genuine datagram of this session, id included, but DTLS has already seen that
  // record number. It yields no payload, so the peer address must stay where it was.
  network_.Route(Ip4(4200), server_.layer->address(), replay);
  server_.Drain();
  EXPECT_EQ(incoming->peer_address(), Ip4(4100));
}

TEST_F(DtlsSessionTest, IncomingSessionsTimeOutAfterTheServerLimit) {
  ManualClock clock;
  server_.manager.AllowNewIncomingConnections(true, 250);
  int client_datagrams = 0;
  // The client's hello and its cookie echo pass; the rest of the handshake
  // is lost.
  network_.SetFilter([&](const netcore::Address& from, const netcore::Address&, Bytes&) {
    // True lets a datagram through. Because of the short circuit, datagrams from the server pass
    // uncounted, while the client's are counted 1, 2, 3: the first two pass and the third is the
    // first to be lost.
    return from != client_.layer->address() || ++client_datagrams <= 2;
  });
  Connect();
  // The third client datagram follows the cookie echo, so by now the handshake proper has begun
  // and is stuck.
  RunUntil({&client_, &server_}, [&] { return client_datagrams > 2; });
  ASSERT_EQ(server_.Metric("udp_session_establishment_initiations"), 1);
  // The limit is exact: at 249 ms nothing has failed, and one more millisecond reaches 250 and
  // fails the session.
  clock.Advance(249);
  server_.manager.Tick();
  EXPECT_TRUE(server_.events.failures.empty());
  clock.Advance(1);
  server_.manager.Tick();
  ASSERT_EQ(server_.events.failures.size(), 1u);
  EXPECT_EQ(server_.events.failures[0].message,
            "timeout during session establishment (after 250ms)");
}

// A long batch leaves in chunks the peer can open while the next is
// sealed; every record still arrives once, whole and in order.
TEST_F(DtlsSessionTest, LongBatchesLeaveInOrderedChunks) {
  Session* session = Connect();
  ASSERT_TRUE(Established(session));
  Session* incoming = server_.events.established[0];
  const std::uint64_t mtu = client_.manager.GetOutboundApplicationPayloadMtu(session);
  // Three full chunks and a remainder of 5, so the batch has to leave in four parts.
  constexpr std::size_t kCount = 3 * SessionManager::kDtlsSendChunk + 5;
  std::vector<Bytes> expected;
  std::vector<ByteBuffer> batch;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Sizes run from 1 to the MTU and are never 0: with an MTU of 1162, i = 0 gives 1, i = 1 gives
    // 38, and i = 32 wraps round to 23. The fill byte tells neighbouring payloads apart.
    Bytes payload(1 + (i * 37) % mtu, static_cast<std::uint8_t>(i));
    expected.push_back(payload);
    batch.push_back(ToBuffer(payload));
  }
  // The handshake may have left batches of its own, so only those added from here on are counted.
  const std::size_t batches_before = client_.layer->batch_sizes().size();
  client_.manager.SendBatch(session, std::span<ByteBuffer>(batch.data(), batch.size()));
  server_.Drain();
  EXPECT_EQ(server_.events.PayloadsOf(incoming), expected);

  const auto sizes = client_.layer->batch_sizes();
  ASSERT_EQ(sizes.size() - batches_before, 4u);
  std::size_t total = 0;
  for (std::size_t i = batches_before; i < sizes.size(); ++i) {
    EXPECT_LE(sizes[i], SessionManager::kDtlsSendChunk);
    total += sizes[i];
  }
  // Together with the chunk limit above this shows that the split neither lost nor repeated a
  // datagram.
  EXPECT_EQ(total, kCount);
}

// A send from another thread may overtake a batch on its way out. Had the
// whole batch left at once, its first records would fall behind DTLS's
// 64-record replay window and be dropped as replays.
TEST_F(DtlsSessionTest, ASendOvertakingABatchLosesNothing) {
  Session* session = Connect();
  ASSERT_TRUE(Established(session));
  Session* incoming = server_.events.established[0];
  constexpr std::size_t kCount = 100;
  std::vector<Bytes> batch_bytes;
  std::vector<ByteBuffer> batch;
  for (std::size_t i = 0; i < kCount; ++i) {
    batch_bytes.push_back(Bytes(40, static_cast<std::uint8_t>(i)));
    batch.push_back(ToBuffer(batch_bytes.back()));
  }
  // The hook runs just before the first chunk reaches the network, when its records are already
  // sealed. The extra payload thus gets a later record number but arrives earlier.
  client_.layer->BeforeNextBatch(
      [&] { client_.manager.Send(session, ToBuffer(ToBytes("overtaking"))); });
  client_.manager.SendBatch(session, std::span<ByteBuffer>(batch.data(), batch.size()));
  server_.Drain();
  // The overtaking payload comes first and the batch keeps its order. Had all 100 records been
  // sealed beforehand, numbered from 0, the extra one would be 100, the window would reach back to
  // 37, and records 0 to 36 would be refused.
  std::vector<Bytes> expected = {ToBytes("overtaking")};
  expected.insert(expected.end(), batch_bytes.begin(), batch_bytes.end());
  const std::vector<Bytes> received = server_.events.PayloadsOf(incoming);
  // Checked before the contents, so a loss shows up as a plain count and not as a long dump of
  // payloads.
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A peer whose link carries longer datagrams sends longer records: each is
// still delivered whole, as one payload.
TEST(DtlsRecords, RecordsLongerThanOurMtuArriveWhole) {
  MemoryNetwork network;
  // Only the client's link is large. The server itself would send at most 1200 bytes, so its own
  // MTU is no guide to how large a read buffer it needs.
  Node client(network, Ip4(4000), {}, 9000);
  Node server(network, Ip4(5000), ServerParameters(), 1200);
  server.manager.AllowNewIncomingConnections(true, 10000);
  Session* s = client.manager.CreateClientSession(Ip4(5000), qsl::string(Pem().Pem("a", "crt")),
                                                  kDtlsSecurityLayer, 10000);
  client.manager.InitiateClientSession(s);
  ASSERT_TRUE(RunUntil({&client, &server}, [&] { return !client.events.established.empty(); }));
  const std::uint64_t mtu = client.manager.GetOutboundApplicationPayloadMtu(s);
  // 9000 less 9 and 29 gives 8962, several times what the server's own MTU would allow in a
  // record.
  ASSERT_GT(mtu, 4000u);
  Bytes big(mtu);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  client.manager.Send(s, ToBuffer(big));
  client.manager.Send(s, ToBuffer(ToBytes("next")));
  server.Drain();
  ASSERT_EQ(server.events.established.size(), 1u);
  // The short record behind the long one must not be joined to it, nor carry any of its bytes.
  EXPECT_EQ(server.events.PayloadsOf(server.events.established[0]),
            (std::vector<Bytes>{big, ToBytes("next")}));
}

TEST(DtlsMtu, EstablishesFrom533Bytes) {
  struct Case {
    std::uint64_t layer_mtu;
    bool ok;
  };
  // The 9-byte session header comes off first: 541 leaves 532, one short of the minimum, and 542
  // leaves exactly 533.
  for (const Case c : {Case{541, false}, Case{542, true}}) {
    SCOPED_TRACE(c.layer_mtu);
    MemoryNetwork network;
    Node client(network, Ip4(4000), {}, c.layer_mtu);
    Node server(network, Ip4(5000), ServerParameters(), c.layer_mtu);
    server.manager.AllowNewIncomingConnections(true, 10000);
    Session* s = client.manager.CreateClientSession(Ip4(5000), qsl::string(Pem().Pem("a", "crt")),
                                                    kDtlsSecurityLayer, 10000);
    client.manager.InitiateClientSession(s);
    // Waits for either outcome, so the case that must fail also ends the wait.
    ASSERT_TRUE(RunUntil({&client, &server}, [&] {
      return !client.events.established.empty() || !client.events.failures.empty();
    }));
    if (!c.ok) {
      EXPECT_EQ(client.events.failures[0].code, ErrorCode::TRANSPORT);
      EXPECT_EQ(client.events.failures[0].message, "datagram MTU too small to establish DTLS");
      continue;
    }
    ASSERT_EQ(client.events.established.size(), 1u);
    // The smallest payload MTU of an established session: 504 bytes.
    EXPECT_EQ(client.manager.GetOutboundApplicationPayloadMtu(s), 533u - 29u);
    for (const auto& [to, bytes] : client.layer->sent()) EXPECT_LE(bytes.size(), 542u);
    for (const auto& [to, bytes] : server.layer->sent()) EXPECT_LE(bytes.size(), 542u);
    // Below the minimum after establishment the payload is still written.
    client.layer->set_mtu(541);
    // The session's MTU is now 532, so OpenSSL is not given a new link MTU and keeps 533 from
    // before. A payload of 100 bytes with 29 of overhead fits easily.
    client.manager.Send(s, ToBuffer(Bytes(100, 1)));
    server.Drain();
    EXPECT_EQ(server.events.payloads.size(), 1u);
  }
}

// The server shows "a" while the client trusts only "b". The client is the side that verifies, so
// the failure is looked for there.
TEST_F(DtlsSessionTest, WrongTrustFailsTheHandshake) {
  Session* session = Connect("b");
  ASSERT_TRUE(RunUntil({&client_, &server_}, [&] { return !client_.events.failures.empty(); }));
  EXPECT_EQ(client_.events.failures[0].session, session);
  EXPECT_EQ(client_.events.failures[0].code, ErrorCode::TRANSPORT);
  EXPECT_EQ(client_.events.failures[0].message, "DTLS handshake failed");
}

// A payload longer than a DTLS record holds (16384 bytes of plaintext),
// which only a link of larger datagrams lets through: OpenSSL refuses the
// write, and the session fails rather than lose the payload unseen.
TEST(DtlsFailures, ARefusedWriteFailsTheSession) {
  MemoryNetwork network;
  Node client(network, Ip4(4000), {}, 20000);
  Node server(network, Ip4(5000), ServerParameters(), 20000);
  server.manager.AllowNewIncomingConnections(true, 10000);
  Session* session = client.manager.CreateClientSession(
      Ip4(5000), qsl::string(Pem().Pem("a", "crt")), kDtlsSecurityLayer, 10000);
  client.manager.InitiateClientSession(session);
  // Both sides must be ready, since it is the server that sends in this test.
  ASSERT_TRUE(RunUntil({&client, &server}, [&] {
    return !client.events.established.empty() && !server.events.established.empty();
  }));
  Session* incoming = server.events.established[0];
  // 20000 less 9 and 29 is 19962, so the MTU would allow the payload and only the record limit
  // stands in its way.
  ASSERT_GT(server.manager.GetOutboundApplicationPayloadMtu(incoming), 16385u);
  // One byte more than the 16384 a record can carry.
  server.manager.Send(incoming, ToBuffer(Bytes(16385, 7)));
  ASSERT_TRUE(RunUntil({&client, &server}, [&] { return !server.events.failures.empty(); }));
  ASSERT_EQ(server.events.failures.size(), 1u);
  EXPECT_EQ(server.events.failures[0].session, incoming);
  EXPECT_EQ(server.events.failures[0].code, ErrorCode::TRANSPORT);
  EXPECT_EQ(server.events.failures[0].message, "DTLS write failed");
  // Nothing arrives, not even a shortened payload: the write is refused as a whole.
  EXPECT_TRUE(client.events.PayloadsOf(session).empty());
}

// A bare OpenSSL DTLS server on the memory network (no cookie exchange),
// driven by the test: it strips the session header from what arrives and
// puts a full-id header in front of what it sends.
class BareDtlsServer {
 public:
  // Uses the same protocol version and cipher as the sessions under test, since otherwise no
  // handshake could succeed. The SSL made here owns both BIOs, so input_ and output_ may be used
  // only while ssl_ lives.
  BareDtlsServer(MemoryNetwork& network, netcore::Address address)
      : layer_(network.Add(address)),
        context_(SSL_CTX_new(DTLS_server_method()), &SSL_CTX_free),
        ssl_(nullptr, &SSL_free) {
    SSL_CTX* ctx = context_.get();
    EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION), 1);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, "CHACHA20"), 1);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    auto certificate = ReadCertificate(Pem().Pem("a", "crt").c_str());
    auto key = ReadPrivateKey(Pem().Pem("a", "key").c_str());
    EXPECT_TRUE(certificate.ok() && key.ok());
    EXPECT_TRUE(SetSslCertificate(ctx, certificate->get()).ok());
    EXPECT_TRUE(SetSslPrivateKey(ctx, key->get()).ok());
    ssl_.reset(SSL_new(ctx));
    BIO* input = BIO_new(DatagramMemoryBioMethod());
    BIO* output = BIO_new(DatagramMemoryBioMethod());
    input_ = DatagramMemoryBio::StateOf(input);
    output_ = DatagramMemoryBio::StateOf(output);
    SSL_set_bio(ssl_.get(), input, output);
    SSL_set_accept_state(ssl_.get());
    // Leaves room for the session header that Flush puts in front, within the 1200 bytes of the
    // default link.
    SSL_ctrl(ssl_.get(), DTLS_CTRL_SET_LINK_MTU, 1100, nullptr);
  }

  // Takes what arrived, lets OpenSSL read it (driving any handshake) and
  // sends what it wrote.
  void Pump() {
    // Takes everything waiting before OpenSSL runs, so a flight split over several datagrams is
    // seen whole in one round.
    for (;;) {
      auto received = layer_->Receive(std::nullopt);
      if (!received.ok()) break;
      ByteBuffer datagram = ToBuffer(ToBytes(received->bytes), 0);
      // Removes the header from the front of datagram, so what remains is the DTLS part alone. A
      // datagram without a readable header is skipped.
      auto header = wire::consume<SessionHeader>(datagram);
      if (!header.ok()) continue;
      // Only a header with a full id sets id_. Later ones may carry a shorter id or none, and the
      // last full one stays in use for replies.
      if (header->id_length() == SessionHeader::IdLength::k64) id_ = header->id_value();
      client_ = *received->sender;
      input_->queue.push_back(ByteBuffer(datagram.span().data(), datagram.size()));
    }
    if (SSL_is_init_finished(ssl_.get()) == 0) (void)SSL_do_handshake(ssl_.get());
    char buffer[4096];
    // The data read is thrown away. The loop still matters after the handshake: reading is what
    // makes OpenSSL process the messages of a renegotiation. It ends when the input queue runs dry
    // or the connection fails.
    while (SSL_read(ssl_.get(), buffer, sizeof buffer) > 0) {
    }
    Flush();
  }

  // Asks for a new handshake in which the client must show a certificate:
  // a client without one is refused with a fatal alert.
  void RenegotiateRequiringAClientCertificate() {
    // Set before the renegotiation is requested, because the first handshake has already finished
    // without asking for a client certificate.
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // This only marks a new handshake as due; the SSL_do_handshake call after it writes the
    // request, and the flush sends it.
    ASSERT_EQ(SSL_renegotiate(ssl_.get()), 1);
    (void)SSL_do_handshake(ssl_.get());
    Flush();
  }

  // A failed ASSERT returns from this method only, so the test wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Write(const std::string& text) {
    ASSERT_EQ(SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    Flush();
  }

 private:
  void Flush() {
    // Each queued datagram gets its own header and leaves on its own, which keeps the datagram
    // boundaries OpenSSL chose.
    while (!output_->queue.empty()) {
      SessionHeader header;
      header.security_layer = kDtlsSecurityLayer;
      header.SetId(SessionHeader::IdLength::k64, id_);
      // The header's size depends on the id it carries, so the id has to be set before the buffer
      // is sized.
      Bytes out(HeaderSize(header));
      WriteHeader(header, out);
      const auto bytes = output_->queue.front().span();
      out.insert(out.end(), bytes.begin(), bytes.end());
      output_->queue.pop_front();
      (void)layer_->Send(client_, out);
    }
  }

  MemoryLayer* layer_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  DatagramMemoryBioState* input_ = nullptr;
  DatagramMemoryBioState* output_ = nullptr;
  netcore::Address client_;
  std::uint64_t id_ = 0;
};

// An established session whose peer ends it with a fatal alert fails with
// "DTLS session failed" (OpenSSL counts itself back in a handshake once a
// read has failed, so the read cannot tell an established session by that).
TEST(DtlsFailures, AFatalAlertOnAnEstablishedSessionFailsIt) {
  MemoryNetwork network;
  Node client(network, Ip4(4000));
  BareDtlsServer server(network, Ip4(5000));
  Session* session = client.manager.CreateClientSession(
      Ip4(5000), qsl::string(Pem().Pem("a", "crt")), kDtlsSecurityLayer, 10000);
  client.manager.InitiateClientSession(session);
  // Runs at most 200 rounds, so a handshake that never completes fails the test and does not hang
  // it. In each round the client acts, the server answers and the client takes in the answer.
  const auto run_until = [&](auto done) {
    for (int round = 0; round < 200 && !done(); ++round) {
      client.manager.Tick();
      server.Pump();
      client.Drain();
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return !client.events.established.empty(); }))
      << (client.events.failures.empty() ? "" : client.events.failures[0].message);
  // A payload that gets through first proves the session is in normal use, so the failure below
  // cannot be a late error of the first handshake.
  ASSERT_NO_FATAL_FAILURE(server.Write("before"));
  ASSERT_TRUE(run_until([&] { return !client.events.payloads.empty(); }));
  EXPECT_EQ(client.events.PayloadsOf(session), std::vector<Bytes>{ToBytes("before")});
  // The client has no certificate to show, so the server refuses the new handshake with a fatal
  // alert.
  ASSERT_NO_FATAL_FAILURE(server.RenegotiateRequiringAClientCertificate());
  EXPECT_TRUE(run_until([&] { return !client.events.failures.empty(); }));
  // Exactly one failure: later rounds must not report the same end again.
  ASSERT_EQ(client.events.failures.size(), 1u);
  EXPECT_EQ(client.events.failures[0].session, session);
  EXPECT_EQ(client.events.failures[0].code, ErrorCode::TRANSPORT);
  // The message tells the two read paths apart: for an unfinished handshake the client would have
  // reported "DTLS handshake failed".
  EXPECT_EQ(client.events.failures[0].message, "DTLS session failed");
}

TEST_F(DtlsSessionTest, OversizedDatagramsAreDropped) {
  Session* session = Connect();
  ASSERT_TRUE(Established(session));
  Session* incoming = server_.events.established[0];
  // Far longer than any record: must not block the records behind it.
  SessionHeader header;
  // With the real session id and security layer the datagram reaches the DTLS session, so it is
  // the session's own size limit that has to drop it.
  header.SetId(SessionHeader::IdLength::k64, session->id());
  header.security_layer = kDtlsSecurityLayer;
  Bytes huge(HeaderSize(header));
  WriteHeader(header, huge);
  // 30000 bytes are well over the 16384 the session accepts.
  huge.resize(30000, 0x17);
  network_.Route(client_.layer->address(), server_.layer->address(), huge);
  client_.manager.Send(session, ToBuffer(ToBytes("after")));
  server_.Drain();
  EXPECT_EQ(server_.events.PayloadsOf(incoming), std::vector<Bytes>{ToBytes("after")});
  // Dropping the datagram is not an error, so the session lives on.
  EXPECT_TRUE(server_.events.failures.empty());
}

TEST(DtlsSessionFactory, SharesClientContextsPerCertificate) {
  DtlsSessionFactory factory({});
  Session a(1, nullptr, false, kDtlsSecurityLayer, 1000);
  Session b(2, nullptr, false, kDtlsSecurityLayer, 1000);
  const qsl::string cert_a(Pem().Pem("a", "crt"));
  const qsl::string cert_b(Pem().Pem("b", "crt"));
  auto first = factory.NewClient(&a, cert_a);
  auto second = factory.NewClient(&b, cert_a);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(factory.cached_client_contexts(), 1u);
  auto context = factory.cached_client_context(cert_a);
  // One for the cache, two for the sessions and one for the local copy. A private context per
  // session would give a smaller number.
  EXPECT_EQ(context.use_count(), 4);  // cache, two sessions, this copy
  // The local copy has to go, or it would keep the entry through the pruning tested below.
  context.reset();
  first->reset();
  second->reset();
  EXPECT_EQ(factory.cached_client_contexts(), 1u);  // kept until the next NewClient
  // This call adds an entry for "b", held by the map and the new session, and then prunes "a",
  // which only the map still holds. The size stays 1 but the entry is another one.
  auto other = factory.NewClient(&a, cert_b);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(factory.cached_client_contexts(), 1u);
  EXPECT_EQ(factory.cached_client_context(cert_a), nullptr);

  auto none = factory.NewClient(&a, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(none.message(), "trusted certificate required for DTLS");
  // The text does not parse, so the call stops before anything is cached and the hint is added to
  // the reader's message.
  auto garbage = factory.NewClient(&a, qsl::string("not a certificate"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(garbage.message(),
            "failed to read X509 certificate (the connection's security_type is TLS, the "
            "default, which runs DTLS over UDP: set it to WORKER_NETWORK_SECURITY_TYPE_INSECURE "
            "for a peer without DTLS, or give the peer's certificate)");
}

TEST(DtlsSessionFactory, ServerContextErrorsAreKept) {
  Session s(1, nullptr, true, kDtlsSecurityLayer, 0);
  DtlsSessionFactory bare({});
  // A factory without certificate and key still makes server sessions; only a value that is given
  // but unusable blocks them.
  EXPECT_TRUE(bare.NewServer(&s).ok());
  DtlsSessionFactory bad_key({qsl::string(Pem().Pem("a", "crt")), qsl::string("-----BEGIN junk")});
  // The second round shows that the stored error is handed out again unchanged, not used up by the
  // first call.
  for (int i = 0; i < 2; ++i) {
    auto server = bad_key.NewServer(&s);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(server.message(), "SSL server context not configured correctly: failed to read private key");
  }
  // Both texts parse, so the code is not PAYLOAD: the mismatch comes to light only when the key
  // meets the certificate in the context.
  DtlsSessionFactory mismatch({qsl::string(Pem().Pem("a", "crt")), qsl::string(Pem().Pem("b", "key"))});
  auto server = mismatch.NewServer(&s);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().code, ErrorCode::TRANSPORT);
}

// Record and payload buffers are reused from one record to the next: a
// short record after a long one, and a long one after a short one, must
// still arrive exactly, in both directions.
TEST_F(DtlsSessionTest, RecordsOfChangingSizesArriveExactly) {
  Session* session = Connect();
  ASSERT_TRUE(Established(session));
  ASSERT_EQ(server_.events.established.size(), 1u);
  Session* incoming = server_.events.established[0];
  const std::size_t mtu = client_.manager.GetOutboundApplicationPayloadMtu(session);
  std::vector<Bytes> payloads;
  // With an MTU of 1162 the sizes are 1162, 1, 1162, 300, 1161, 1162 and 2, so a reused buffer has
  // to shrink, grow and stop one byte short of full.
  const std::size_t sizes[] = {mtu, 1, mtu, 300, mtu - 1, mtu, 2};
  for (const std::size_t size : sizes) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) {
      // payloads.size() is the index of the payload being built, so each one starts at a different
      // value (0, 31, 62 and so on). Bytes left over from an earlier record would show at the same
      // position.
      payload[i] = static_cast<std::uint8_t>(payloads.size() * 31 + i);
    }
    payloads.push_back(payload);
  }
  // All records are sent in both directions before either side reads, so each side has buffers in
  // use for writing while its input is still waiting.
  for (const Bytes& payload : payloads) {
    client_.manager.Send(session, ToBuffer(payload));
    server_.manager.Send(incoming, ToBuffer(payload));
  }
  server_.Drain();
  client_.Drain();
  EXPECT_EQ(server_.events.PayloadsOf(incoming), payloads);
  EXPECT_EQ(client_.events.PayloadsOf(session), payloads);
}

TEST(DatagramMemoryBio, ReusesItsSpareBufferOnlyWithRoom) {
  using Buffer = qsl::small_devector<std::uint8_t>;
  constexpr std::size_t kRoom = DatagramMemoryBioState::kFrontRoom;
  struct Case {
    const char* name;
    std::size_t spare_capacity;  // 0: no spare
    std::size_t written;
    bool reused;
  };
  // A write of 20 bytes needs kRoom + 20 in all. A spare of exactly that capacity is reused, and
  // one byte less forces a new block.
  for (const Case& c : {Case{"no spare", 0, 20, false}, Case{"exact room", kRoom + 20, 20, true},
                        Case{"more room", kRoom + 100, 20, true},
                        Case{"one byte short", kRoom + 19, 20, false}}) {
    SCOPED_TRACE(c.name);
    BIO* bio = BIO_new(DatagramMemoryBioMethod());
    ASSERT_NE(bio, nullptr);
    DatagramMemoryBioState& state = *DatagramMemoryBio::StateOf(bio);
    const std::uint8_t* spare_block = nullptr;
    if (c.spare_capacity > 0) {
      // A used buffer: content left in it and its front room taken.
      Buffer spare(0, c.spare_capacity, qsl::initial_capacity_tag{});
      spare.resize(c.spare_capacity);
      std::fill(spare.begin(), spare.end(), std::uint8_t{0xee});
      // Kept only to be compared later; the buffer itself moves into the BIO's state with its
      // block.
      spare_block = spare.data();
      state.spare = std::move(spare);
    }
    const std::string text(c.written, 'w');
    ASSERT_EQ(BIO_write(bio, text.data(), static_cast<int>(text.size())),
              static_cast<int>(c.written));
    ASSERT_EQ(state.queue.size(), 1u);
    const Buffer& written = state.queue.front();
    EXPECT_EQ(std::string(written.begin(), written.end()), text);
    EXPECT_EQ(written.front_room(), kRoom);
    // Reuse shows in the address: the data must begin kRoom bytes into the very block that was the
    // spare. Without a spare the first test is false, as that case expects.
    EXPECT_EQ(spare_block != nullptr && written.data() == spare_block + kRoom, c.reused);
    // A datagram read whole becomes the spare buffer.
    const std::uint8_t* const read_block = written.data();
    // The read takes the datagram off the queue, so written must not be used after it; that is why
    // its address was saved first.
    char out[256];
    EXPECT_EQ(BIO_read(bio, out, sizeof(out)), static_cast<int>(c.written));
    EXPECT_EQ(state.spare.data(), read_block);
    BIO_free(bio);
  }
}

TEST(DatagramMemoryBio, KeepsWholeDatagrams) {
  BIO* bio = BIO_new(DatagramMemoryBioMethod());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_write(bio, "first", 5), 5);
  EXPECT_EQ(BIO_write(bio, "second!", 7), 7);
  // The MTU query answers 0, so this BIO gives OpenSSL no size to work with; the sessions set the
  // link MTU themselves.
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 0);
  // Nothing is reported as pending although two datagrams are queued.
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr), 0);
  EXPECT_EQ(BIO_flush(bio), 1);
  char buffer[16];
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_PEEK_MODE, 1, nullptr), 1);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), 5);  // peeked, still there
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_PEEK_MODE, 0, nullptr);
  // With peeking off the first datagram is returned once more, and this time it is removed.
  EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "first");
  // Too long for the reader: dropped, never returned in part.
  EXPECT_EQ(BIO_write(bio, "third", 5), 5);
  // "second!" has 7 bytes and does not fit in 6, so the same call drops it and goes on to "third".
  EXPECT_EQ(BIO_read(bio, buffer, 6), 5);
  EXPECT_EQ(std::string(buffer, 5), "third");
  EXPECT_EQ(DatagramMemoryBio::StateOf(bio)->dropped, 1u);
  // Several too long in a row: each one is dropped, none copied past the
  // reader's buffer.
  const std::string longer(sizeof(buffer) + 8, 'l');
  EXPECT_EQ(BIO_write(bio, longer.data(), static_cast<int>(longer.size())),
            static_cast<int>(longer.size()));
  EXPECT_EQ(BIO_write(bio, longer.data(), static_cast<int>(longer.size())),
            static_cast<int>(longer.size()));
  EXPECT_EQ(BIO_write(bio, "fourth", 6), 6);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), 6);
  EXPECT_EQ(std::string(buffer, 6), "fourth");
  // One dropped earlier and two now.
  EXPECT_EQ(DatagramMemoryBio::StateOf(bio)->dropped, 3u);
  EXPECT_EQ(BIO_write(bio, longer.data(), static_cast<int>(longer.size())),
            static_cast<int>(longer.size()));
  // The only datagram waiting is too long: it is dropped, the queue is then empty, and the read
  // says so with -1 rather than with part of the data.
  EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(DatagramMemoryBio::StateOf(bio)->dropped, 4u);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), -1);
  // An empty queue must ask for a retry, since OpenSSL would otherwise take the -1 for a broken
  // transport and SSL_get_error would report a fatal error.
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_read(bio));
  // Output datagrams leave room for the session header.
  BIO_write(bio, "x", 1);
  EXPECT_EQ(DatagramMemoryBio::StateOf(bio)->queue.front().front_room(),
            DatagramMemoryBioState::kFrontRoom);
  BIO_free(bio);
}

}  // namespace
}  // namespace quendalith::shunt::datagram
