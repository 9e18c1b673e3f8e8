/*
 * Checks the checksums and the window directly, then whole sessions through a session manager. The
 * client tests run one real node and play the server by hand: FromServer builds a datagram and
 * delivers it, and Sent returns what the client put out. Their hellos depend on Tick and the
 * manual clock, so a test decides when one is due. The last test runs two nodes instead, to get an
 * established server.
 */
#include "shunt/datagram/insecure_session_impl.h"

#include <gtest/gtest.h>

#include "shunt/datagram/testing/session.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;

TEST(InsecureChecksum, WorkedExample) {
  const Bytes abc = ToBytes("abc");
  // 1 + length 3 + 0x61 + 0x63 = 200 = 0xC8; the word form also adds the middle byte as 0x6200.
  EXPECT_EQ(detail::InsecureChecksum(1, 0, abc), 0x00C8);
  EXPECT_EQ(detail::InsecureWordChecksum(1, 0, abc), 0x62C8);
  EXPECT_EQ(detail::InsecureChecksum(0, 0, {}), 0x0000);
  // Length and id enter as the sums of their 16-bit words.
  EXPECT_EQ(detail::InsecureChecksum(0, 0x0001000200030004, {}), 10);
  EXPECT_EQ(detail::InsecureChecksum(65535, 0xFFFF, {}), 0xFFFE);
}

TEST(SequenceWindow, SlidesAsSpecified) {
  detail::SequenceWindow window;
  for (std::uint16_t s = 1; s <= 255; ++s) ASSERT_TRUE(window.Accept(s)) << s;
  EXPECT_EQ(window.base(), 0);
  // Distance 256: only number 0 leaves, and its bit is the one 256 takes.
  EXPECT_TRUE(window.Accept(256));
  EXPECT_EQ(window.base(), 1);
  EXPECT_TRUE(window.IsSet(1));  // no bit cleared
  // Distance 257: numbers 1 and 2 leave. Bit 1 is cleared, and bit 2 now stands for 258.
  EXPECT_TRUE(window.Accept(258));
  EXPECT_EQ(window.base(), 3);
  EXPECT_FALSE(window.IsSet(1));
  EXPECT_TRUE(window.IsSet(2));
  EXPECT_FALSE(window.Accept(258));  // duplicate
  EXPECT_FALSE(window.Accept(2));    // old
  EXPECT_FALSE(window.Accept(3));    // delivered earlier, still inside
  // 257 shares bit 1 with number 1, so it passes only because the slide cleared that bit.
  EXPECT_TRUE(window.Accept(257));
}

TEST(SequenceWindow, FarAheadAndBehind) {
  detail::SequenceWindow window;
  EXPECT_TRUE(window.Accept(1));
  EXPECT_FALSE(window.Accept(32768));  // reads as negative: old
  EXPECT_TRUE(window.Accept(600));     // clears the whole window
  EXPECT_EQ(window.base(), 600 - 255);
  EXPECT_FALSE(window.IsSet(1));
  EXPECT_FALSE(window.Accept(600));
  EXPECT_TRUE(window.Accept(599));
}

// A client session driven by hand-made datagrams from a fake server.
class InsecureClientTest : public ::testing::Test {
 protected:
  // No Node is made for kServer, so a test has to supply the server's answers through FromServer.
  InsecureClientTest() {
    network_.Add(kServer);
    session_ = node_.manager.CreateClientSession(kServer, std::nullopt, kInsecureSecurityLayer,
                                                 60000);
    node_.manager.InitiateClientSession(session_);
  }

  // Full-id header, then the insecure header, then the payload.
  void FromServer(std::uint16_t sequence, const Bytes& payload, bool word_checksum = false) {
    SessionHeader header;
    header.SetId(SessionHeader::IdLength::k64, session_->id());
    Bytes bytes(HeaderSize(header));
    WriteHeader(header, bytes);
    // Both forms use the session's own id, so the datagram gets past the checksum test and any
    // refusal comes from a later step.
    const std::uint16_t checksum =
        word_checksum ? detail::InsecureWordChecksum(sequence, session_->id(), payload)
                      : detail::InsecureChecksum(sequence, session_->id(), payload);
    bytes.push_back(static_cast<std::uint8_t>(sequence >> 8));
    bytes.push_back(static_cast<std::uint8_t>(sequence));
    bytes.push_back(static_cast<std::uint8_t>(checksum >> 8));
    bytes.push_back(static_cast<std::uint8_t>(checksum));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    network_.Route(kServer, node_.layer->address(), bytes);
    node_.Drain();
  }

  // The insecure parts (after the 9-byte header) of what the client sent.
  std::vector<Bytes> Sent() {
    std::vector<Bytes> out;
    for (const auto& [to, bytes] : node_.layer->sent()) out.emplace_back(bytes.begin() + 9, bytes.end());
    return out;
  }

  const netcore::Address kServer = Ip4(5000);
  ManualClock clock_;
  MemoryNetwork network_;
  // Must stay below network_, which its constructor takes, because members are built in
  // declaration order.
  Node node_{network_, Ip4(4000)};
  Session* session_;
};

TEST_F(InsecureClientTest, HellosEvery500Ms) {
  node_.manager.Tick();
  ASSERT_EQ(Sent().size(), 1u);
  const std::uint64_t id = session_->id();
  const std::uint16_t hello_checksum = detail::InsecureChecksum(0, id, {});
  EXPECT_EQ(Sent()[0], (Bytes{0, 0, static_cast<std::uint8_t>(hello_checksum >> 8),
                              static_cast<std::uint8_t>(hello_checksum)}));
  // Ten steps of 49 ms make 490, just short of the interval; the 10 ms after the loop make exactly
  // 500, which counts as due.
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(49);
    node_.manager.Tick();
  }
  EXPECT_EQ(Sent().size(), 1u);
  clock_.Advance(10);
  node_.manager.Tick();
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(InsecureClientTest, EchoesCookiesAndIgnoresOtherLengths) {
  node_.manager.Tick();
  // Drops the hello, so that Sent holds only what the messages below cause.
  node_.layer->ClearSent();
  // Both carry a valid checksum, so only their length keeps them from being echoed.
  FromServer(0, Bytes(15, 1));
  FromServer(0, Bytes(17, 1));
  EXPECT_TRUE(Sent().empty());
  const Bytes cookie(16, 0xC0);
  FromServer(0, cookie);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].end()), cookie);
  FromServer(0, {});  // welcome
  node_.manager.Tick();
  EXPECT_EQ(node_.events.established, std::vector<Session*>{session_});
}

TEST_F(InsecureClientTest, DataBeforeWelcomeEstablishes) {
  node_.manager.Tick();
  // No cookie or welcome came before, so number 7 itself establishes the client, and its payload
  // is still delivered.
  FromServer(7, ToBytes("early"));
  EXPECT_EQ(node_.events.established, std::vector<Session*>{session_});
  EXPECT_EQ(node_.events.PayloadsOf(session_), std::vector<Bytes>{ToBytes("early")});
  // An empty payload with a nonzero number is data, not a welcome, and reaches the application as
  // an empty entry.
  FromServer(8, {}, /*word_checksum=*/true);  // empty payload, other checksum form
  FromServer(7, ToBytes("early"));            // duplicate
  Bytes bad = ToBytes("bad");
  FromServer(9, bad);
  // The three are "early", the empty payload and "bad"; the second 7 adds nothing.
  EXPECT_EQ(node_.events.PayloadsOf(session_).size(), 3u);
  EXPECT_EQ(node_.events.PayloadsOf(session_)[1], Bytes{});
}

TEST_F(InsecureClientTest, SequenceNumbersWrapTo1) {
  node_.manager.Tick();
  FromServer(0, {});
  node_.manager.Tick();
  ASSERT_FALSE(node_.events.established.empty());
  node_.layer->ClearSent();
  // One send more than there are payload numbers, so index 65534 carries 65535 and the last send
  // starts over at 1.
  for (int i = 0; i < 65536; ++i) node_.manager.Send(session_, ToBuffer({}));
  const auto sent = node_.layer->sent();
  ASSERT_EQ(sent.size(), 65536u);
  // With empty payloads the insecure header is the last four bytes, and the sequence number is the
  // first two of them.
  auto sequence = [](const Bytes& b) { return (b[b.size() - 4] << 8) | b[b.size() - 3]; };
  EXPECT_EQ(sequence(sent[0].second), 1);
  EXPECT_EQ(sequence(sent[65534].second), 65535);
  EXPECT_EQ(sequence(sent[65535].second), 1);
}

TEST(InsecureServer, AnswersALateHelloWithAWelcome) {
  ManualClock clock;
  MemoryNetwork network;
  Node client(network, Ip4(4000));
  Node server(network, Ip4(5000));
  server.manager.AllowNewIncomingConnections(true, 5000);
  Session* session = client.manager.CreateClientSession(Ip4(5000), std::nullopt, 0, 5000);
  client.manager.InitiateClientSession(session);
  // The server sets established_ before it sends the welcome, so a client that got the welcome has
  // an established server.
  ASSERT_TRUE(RunUntil({&client, &server}, [&] { return !client.events.established.empty(); }));
  server.layer->ClearSent();
  // A hello of the session, full id.
  SessionHeader header;
  header.SetId(SessionHeader::IdLength::k64, session->id());
  Bytes hello(HeaderSize(header));
  WriteHeader(header, hello);
  const std::uint16_t checksum = detail::InsecureChecksum(0, session->id(), {});
  hello.insert(hello.end(), {0, 0, static_cast<std::uint8_t>(checksum >> 8),
                             static_cast<std::uint8_t>(checksum)});
  network.Route(Ip4(4000), Ip4(5000), hello);
  server.Drain();
  const auto sent = server.layer->sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& welcome = sent[0].second;
  // Hello and welcome have equal headers: sequence 0, no payload and the same id. A cookie reply
  // would end in cookie bytes instead.
  EXPECT_EQ(Bytes(welcome.end() - 4, welcome.end()), Bytes(hello.end() - 4, hello.end()));
}

}  // namespace
}  // namespace quendalith::shunt::datagram
