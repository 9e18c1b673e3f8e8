// The session manager with the insecure layer between two in-memory nodes:
// establishment, payloads, time-outs, rejections, limits and the clean-up
// rules. DTLS sessions are tested in dtls_session_impl_test.cc.
#include "shunt/datagram/session_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <set>

#include "foundations/testing/counting_allocator.h"
#include "shunt/datagram/insecure_session_impl.h"
#include "shunt/datagram/testing/client_ids.h"
#include "shunt/datagram/testing/session.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;

// Establishment time-out used on both sides; the time-out test sets a short one of its own.
constexpr std::uint64_t kTimeoutMs = 5000;

// Two nodes on one in-memory network: a client on port 4000 and a server on port 5000. Only the
// server accepts incoming sessions. Tests move time with the manual clock and inspect each node's
// recorded events, log, metrics and sent datagrams.
class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest() { server_.manager.AllowNewIncomingConnections(true, kTimeoutMs); }

  // Creates and initiates only; nothing is sent before the client's next Tick. No certificate is
  // passed, so asking for DTLS here ends in a failure. The manager owns the returned session.
  Session* Connect(Node& from, SecurityLayer layer = kInsecureSecurityLayer) {
    Session* session = from.manager.CreateClientSession(server_.layer->address(), std::nullopt,
                                                        layer, kTimeoutMs);
    from.manager.InitiateClientSession(session);
    return session;
  }

  // Waits for the initiating side only, and compares with the latest established session, so
  // sessions have to be established one after another. What the server recorded is for the test to
  // check.
  bool Establish(Node& from, Session* session) {
    return RunUntil({&from, &server_}, [&] {
      return !from.events.established.empty() && from.events.established.back() == session;
    });
  }

  // Members are built in this order and destroyed in reverse: the clock is in place before a
  // manager reads the time, and the network outlives the nodes that refer to it.
  ManualClock clock_;
  MemoryNetwork network_;
  Node client_{network_, Ip4(4000)};
  Node server_{network_, Ip4(5000)};
};

// Follows one session from the hello to its kill and checks the metrics and logs of both ends on
// the way.
TEST_F(SessionManagerTest, EstablishesAndExchangesPayloads) {
  Session* session = Connect(client_);
  ASSERT_TRUE(Establish(client_, session));
  ASSERT_EQ(server_.events.established.size(), 1u);
  // The server has its own Session object; the two ends share only the id.
  Session* incoming = server_.events.established[0];
  EXPECT_EQ(incoming->id(), session->id());
  EXPECT_TRUE(incoming->is_server());
  EXPECT_TRUE(client_.events.failures.empty());

  client_.manager.Send(session, ToBuffer(ToBytes("ping")));
  server_.Drain();
  server_.manager.Send(incoming, ToBuffer(ToBytes("pong")));
  client_.Drain();
  EXPECT_EQ(server_.events.PayloadsOf(incoming), std::vector<Bytes>{ToBytes("ping")});
  EXPECT_EQ(client_.events.PayloadsOf(session), std::vector<Bytes>{ToBytes("pong")});

  // Alone at each other's address: established datagrams carry no id.
  const auto sent = client_.layer->sent();
  const Bytes& last = sent.back().second;
  // Nine bytes: one header byte, four of the insecure layer (sequence and checksum) and the four
  // of "ping".
  EXPECT_EQ(last.size(), 1u + 4u + 4u);
  EXPECT_EQ(last[0], 0x00);

  EXPECT_EQ(server_.Metric("udp_session_establishment_requests"), 2);  // hello, echo
  // Of the two requests the hello drew a challenge and the echo was verified, which gives one
  // verification requested and one initiation.
  EXPECT_EQ(server_.Metric("udp_session_establishment_verifications_requested"), 1);
  EXPECT_EQ(server_.Metric("udp_session_establishment_initiations"), 1);
  EXPECT_EQ(server_.Metric("udp_session_establishment_successes"), 1);
  EXPECT_EQ(server_.Metric("udp_active_established_sessions"), 1);
  // The gauge rose when the echo was verified and has to be back at zero once the session counts
  // as established.
  EXPECT_EQ(server_.Metric("udp_active_unestablished_sessions"), 0);
  EXPECT_EQ(client_.Metric("udp_session_establishment_initiations"), 1);
  EXPECT_EQ(client_.Metric("udp_active_established_sessions"), 1);
  EXPECT_GT(client_.Metric("udp_egress_datagrams"), 0);
  EXPECT_TRUE(client_.log.ContainsSubstring("establishing insecure client connection to 127.0.0.1:5000"));
  EXPECT_TRUE(client_.log.Contains(std::string(SessionIdToString(session->id())) +
                                   " insecure connection to 127.0.0.1:5000 established successfully"));
  EXPECT_TRUE(server_.log.Contains(std::string(SessionIdToString(session->id())) +
                                   " insecure connection from 127.0.0.1:4000 established successfully"));

  // KillSession only asks for the end; the following Tick reports OnKill and takes the session out
  // of the gauge and the coordinator.
  client_.manager.KillSession(session);
  client_.manager.Tick();
  EXPECT_EQ(client_.events.killed, std::vector<Session*>{session});
  EXPECT_EQ(client_.Metric("udp_active_established_sessions"), 0);
  EXPECT_EQ(client_.coordinator.GetSessionCount(), 0u);
}

// A send from another thread may overtake a batch on its way out. Had a
// batch longer than the 256-entry sequence window left at once, its first
// datagrams would be refused as too old.
TEST_F(SessionManagerTest, ASendOvertakingALongBatchLosesNothing) {
  Session* session = Connect(client_);
  ASSERT_TRUE(Establish(client_, session));
  Session* incoming = server_.events.established[0];
  // More than the 256-entry window, and more than two chunks of 128.
  constexpr std::size_t kCount = 300;
  std::vector<Bytes> batch_bytes;
  std::vector<ByteBuffer> batch;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Lengths run from 10 to 59 and the fill byte is i modulo 256. Entries 0 and 256 share the
    // fill but have 10 and 16 bytes, so a mixed-up order shows in the comparison.
    batch_bytes.push_back(Bytes(10 + i % 50, static_cast<std::uint8_t>(i)));
    batch.push_back(ToBuffer(batch_bytes.back()));
  }
  // The hook runs the send on this thread just before the next batch leaves, which makes the
  // overtaking happen on every run. At most one chunk of 128 is then behind the overtaking
  // datagram, well inside the window.
  client_.layer->BeforeNextBatch(
      [&] { client_.manager.Send(session, ToBuffer(ToBytes("overtaking"))); });
  const std::size_t batches_before = client_.layer->batch_sizes().size();
  client_.manager.SendBatch(session, std::span<ByteBuffer>(batch.data(), batch.size()));
  server_.Drain();
  // The overtaking payload arrives first, then the whole batch in its own order.
  std::vector<Bytes> expected = {ToBytes("overtaking")};
  expected.insert(expected.end(), batch_bytes.begin(), batch_bytes.end());
  const std::vector<Bytes> received = server_.events.PayloadsOf(incoming);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  const auto sizes = client_.layer->batch_sizes();
  // 300 payloads leave as 128, 128 and 44.
  ASSERT_EQ(sizes.size() - batches_before, 3u);
  EXPECT_EQ(sizes[batches_before], SessionManager::kInsecureSendChunk);
}

// The MTU is 0 for a created session and for an establishing one, and gets its value only with
// establishment.
TEST_F(SessionManagerTest, PayloadMtu) {
  Session* session = Connect(client_);
  EXPECT_EQ(client_.manager.GetOutboundApplicationPayloadMtu(session), 0u);
  client_.manager.Tick();
  EXPECT_EQ(client_.manager.GetOutboundApplicationPayloadMtu(session), 0u);
  ASSERT_TRUE(Establish(client_, session));
  const std::uint64_t mtu = client_.manager.GetOutboundApplicationPayloadMtu(session);
  // 1187 bytes: 1200 less a session header with the full id (one byte and eight) and less the
  // insecure layer's four. The full id is reserved even though datagrams may go out with a shorter
  // one.
  EXPECT_EQ(mtu, 1200u - 9u - 4u);
  // One byte too many is dropped without an error, so the server sees only the second payload,
  // which fits exactly.
  client_.manager.Send(session, ToBuffer(Bytes(mtu + 1, 'x')));
  client_.manager.Send(session, ToBuffer(Bytes(mtu, 'y')));
  server_.Drain();
  ASSERT_EQ(server_.events.payloads.size(), 1u);
  EXPECT_EQ(server_.events.payloads[0].second, Bytes(mtu, 'y'));
}

// No node listens on port 6000, so only the deadline can end the session.
TEST_F(SessionManagerTest, TimesOutWithTheTimeInTheMessage) {
  Session* session = client_.manager.CreateClientSession(Ip4(6000), std::nullopt,
                                                         kInsecureSecurityLayer, 100);
  client_.manager.InitiateClientSession(session);
  // This Tick starts establishment and with it the 100 ms.
  client_.manager.Tick();
  clock_.Advance(99);
  client_.manager.Tick();
  EXPECT_TRUE(client_.events.failures.empty());
  // At 99 ms the session still lives; at exactly 100 ms it has timed out, so the limit itself
  // counts as expired.
  clock_.Advance(1);
  client_.manager.Tick();
  // A further Tick must not report the same failure again.
  client_.manager.Tick();
  ASSERT_EQ(client_.events.failures.size(), 1u);
  EXPECT_EQ(client_.events.failures[0].code, ErrorCode::TIMEOUT);
  EXPECT_EQ(client_.events.failures[0].message, "timeout during session establishment (after 100ms)");
  EXPECT_EQ(client_.Metric("udp_session_establishment_failures"), 1);

  Session* long_one = client_.manager.CreateClientSession(Ip4(6000), std::nullopt,
                                                          kInsecureSecurityLayer, ~0ull);
  // The time-out is capped when the session is created. Uncapped, adding 2^64 - 1 to the current
  // time would wrap round to one millisecond before it.
  EXPECT_EQ(long_one->timeout_ms(), kMaxSessionTimeoutMs);
}

// It is the server that refuses here; the client sees its session fail with the server's reason as
// the message.
TEST_F(SessionManagerTest, ClientRefusesIncomingSessionsWithARejection) {
  Session* session = client_.manager.CreateClientSession(server_.layer->address(), std::nullopt,
                                                         kInsecureSecurityLayer, kTimeoutMs);
  // Comes before the first Tick, so the hello already meets a closed server.
  server_.manager.AllowNewIncomingConnections(false, 0);
  client_.manager.InitiateClientSession(session);
  ASSERT_TRUE(RunUntil({&client_, &server_}, [&] { return !client_.events.failures.empty(); }));
  EXPECT_EQ(client_.events.failures[0].code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(client_.events.failures[0].message, "new connections explicitly disabled");
  // The refusal comes at the hello, before any challenge, hence one request rather than two.
  EXPECT_EQ(server_.Metric("udp_session_establishment_requests"), 1);
  EXPECT_EQ(server_.Metric("udp_session_establishment_rejections"), 1);
  // The rejection datagram: 1F, the full id, 00, the reason.
  const auto sent = server_.layer->sent();
  ASSERT_EQ(sent.size(), 1u);
  const SessionHeader expected =
      MakeRejectionHeader(session->id(), "new connections explicitly disabled");
  // By the layout above that is 1 + 8 + 1 bytes and the 35 of the reason, 45 in all.
  Bytes bytes(HeaderSize(expected));
  WriteHeader(expected, bytes);
  EXPECT_EQ(sent[0].second, bytes);
}

// The node never allowed incoming sessions, so the datagram is refused. The refusal is counted but
// nothing is sent, as there is no header to put a rejection in.
TEST_F(SessionManagerTest, HeaderLessModeSendsNoRejection) {
  SessionManager::Parameters parameters;
  parameters.header_less_security_layer = kInsecureSecurityLayer;
  Node quiet(network_, Ip4(7000), parameters);
  network_.Route(Ip4(4000), Ip4(7000), {0, 0, 0, 0});
  quiet.Drain();
  EXPECT_TRUE(quiet.layer->sent().empty());
  EXPECT_EQ(quiet.Metric("udp_session_establishment_rejections"), 1);
}

// Both ends have to run in the same header-less mode, since nothing in a datagram says which mode
// or layer it uses.
TEST_F(SessionManagerTest, HeaderLessSessionsEstablishAndExchange) {
  SessionManager::Parameters parameters;
  parameters.header_less_security_layer = kInsecureSecurityLayer;
  Node a(network_, Ip4(7001), parameters);
  Node b(network_, Ip4(7002), parameters);
  b.manager.AllowNewIncomingConnections(true, kTimeoutMs);
  Session* session =
      a.manager.CreateClientSession(Ip4(7002), std::nullopt, kInsecureSecurityLayer, kTimeoutMs);
  // Without a header no id can travel, so the session has the fixed id 0 instead of a random one.
  EXPECT_EQ(session->id(), 0u);
  a.manager.InitiateClientSession(session);
  ASSERT_TRUE(RunUntil({&a, &b}, [&] { return !a.events.established.empty(); }));
  ASSERT_EQ(b.events.established.size(), 1u);
  a.manager.Send(session, ToBuffer(ToBytes("abc")));
  // No session header: the insecure datagram alone (id 0, sequence 1).
  EXPECT_EQ(a.layer->sent().back().second, (Bytes{0x00, 0x01, 0x00, 0xC8, 'a', 'b', 'c'}));
  b.Drain();
  EXPECT_EQ(b.events.PayloadsOf(b.events.established[0]), std::vector<Bytes>{ToBytes("abc")});
  // Only the insecure layer's four bytes are taken off, which leaves 1196 against 1187 with a
  // session header.
  EXPECT_EQ(a.manager.GetOutboundApplicationPayloadMtu(session), 1200u - 4u);
}

TEST_F(SessionManagerTest, RejectionFailsOnlyAnEstablishingSession) {
  Session* session = Connect(client_);
  // Puts the session in the table; before that its id would be unknown and the rejection would be
  // dropped.
  client_.manager.Tick();
  // Delivers a well-formed rejection for the given session from the server's address.
  auto rejection = [&](Session* s) {
    const SessionHeader header = MakeRejectionHeader(s->id(), "go away\x01");
    Bytes bytes(HeaderSize(header));
    WriteHeader(header, bytes);
    network_.Route(server_.layer->address(), client_.layer->address(), bytes);
    client_.Drain();
  };
  rejection(session);
  client_.manager.Tick();
  ASSERT_EQ(client_.events.failures.size(), 1u);
  EXPECT_EQ(client_.events.failures[0].code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(client_.events.failures[0].message, "go away?");  // control characters cleaned

  Session* second = Connect(client_);
  ASSERT_TRUE(Establish(client_, second));
  // The same kind of rejection, now for an established session: no second failure is reported and
  // the session still carries data.
  rejection(second);
  client_.manager.Tick();
  EXPECT_EQ(client_.events.failures.size(), 1u);
  client_.manager.Send(second, ToBuffer(ToBytes("still here")));
  server_.Drain();
  EXPECT_EQ(server_.events.payloads.size(), 1u);
}

// Only a rejection as the layout writes it (the session's full id, a UTF-8
// reason) ends an establishing session: a stray datagram from the server's
// address whose first byte has bit 4 set is dropped and counted.
TEST_F(SessionManagerTest, MalformedRejectionIsDroppedNotTakenForARefusal) {
  Session* session = Connect(client_);
  client_.manager.Tick();
  struct Case {
    const char* name;
    SessionHeader::IdLength id_length;
    // Added to the session's real id, so 1 names a session that does not exist.
    std::uint64_t id_delta;
    Bytes reason;
  };
  // C3 opens a two-byte character but 28 does not continue one, and FF never occurs in UTF-8.
  const Bytes invalid_utf8 = {'o', 'k', 0xC3, 0x28, 0xFF};
  // Each case breaks one rule, except the first, which lacks the id and has a bad reason too. In
  // the last one E2 opens a three-byte character and only one byte follows.
  const std::vector<Case> cases = {
      {"no id, random reason", SessionHeader::IdLength::kNone, 0, invalid_utf8},
      {"a truncated id", SessionHeader::IdLength::k8, 0, ToBytes("go away")},
      {"another session's full id", SessionHeader::IdLength::k64, 1, ToBytes("go away")},
      {"a reason that is not UTF-8", SessionHeader::IdLength::k64, 0, invalid_utf8},
      {"a reason cut inside a character", SessionHeader::IdLength::k64, 0, {'a', 0xE2, 0x82}},
  };
  for (const Case& c : cases) {
    // The helper supplies the rejection part; id and reason are then overwritten with what the
    // case asks for.
    SessionHeader header = MakeRejectionHeader(0, "");
    header.SetId(c.id_length, session->id() + c.id_delta);
    header.rejection->reason.assign(c.reason.begin(), c.reason.end());
    Bytes bytes(HeaderSize(header));
    WriteHeader(header, bytes);
    // Compared case by case, so each datagram has to be counted exactly once, whichever check
    // drops it.
    const std::uint64_t dropped = client_.manager.dropped_datagrams();
    network_.Route(server_.layer->address(), client_.layer->address(), bytes);
    client_.Drain();
    client_.manager.Tick();
    EXPECT_TRUE(client_.events.failures.empty()) << c.name;
    EXPECT_EQ(client_.manager.dropped_datagrams(), dropped + 1) << c.name;
  }
  // The session goes on and establishes.
  ASSERT_TRUE(Establish(client_, session));
  EXPECT_TRUE(client_.events.failures.empty());

  // A well-formed one with a UTF-8 reason still refuses.
  Session* second = Connect(client_);
  client_.manager.Tick();
  // C3 A9 is a complete character, so this rejection is accepted. Only the code is compared below,
  // as CleanReason replaces both bytes in the message.
  const SessionHeader header = MakeRejectionHeader(second->id(), "full \xC3\xA9");
  Bytes bytes(HeaderSize(header));
  WriteHeader(header, bytes);
  network_.Route(server_.layer->address(), client_.layer->address(), bytes);
  client_.Drain();
  client_.manager.Tick();
  ASSERT_EQ(client_.events.failures.size(), 1u);
  EXPECT_EQ(client_.events.failures[0].code, ErrorCode::REMOTE_SHUTDOWN);
}

// A datagram that carries a rejection is never answered, whether its id is
// unknown (no rejection back) or truncated past resolution (no reset
// request back): two endpoints cannot bounce rejections.
TEST_F(SessionManagerTest, RejectionIsNeverAnswered) {
  // With incoming sessions off, an ordinary datagram of an unknown id would draw a rejection, so
  // silence here is due to the trailer alone.
  server_.manager.AllowNewIncomingConnections(false, 0);
  for (const auto length : {SessionHeader::IdLength::k64, SessionHeader::IdLength::k8}) {
    const SessionHeader header = [&] {
      SessionHeader h = MakeRejectionHeader(0, "session limit exceeded");
      h.SetId(length, 0x1234);
      return h;
    }();
    Bytes bytes(HeaderSize(header));
    WriteHeader(header, bytes);
    network_.Route(Ip4(4444), server_.layer->address(), bytes);
    server_.Drain();
    EXPECT_TRUE(server_.layer->sent().empty()) << static_cast<int>(length);
  }
  // Such a datagram is dropped before it reaches Refuse, so the refusal counter stays at zero too.
  EXPECT_EQ(server_.Metric("udp_session_establishment_rejections"), 0);
  EXPECT_TRUE(server_.events.failures.empty());
}

// The server accepts sessions here, so an unknown id would normally reach the pending session. The
// later client shows that the server role still works.
TEST_F(SessionManagerTest, PendingServerSessionIgnoresRejections) {
  // A spoofed rejection for an unknown id must not break the server role.
  const SessionHeader header = MakeRejectionHeader(0x1234, "spoofed");
  Bytes bytes(HeaderSize(header));
  WriteHeader(header, bytes);
  network_.Route(Ip4(4444), server_.layer->address(), bytes);
  server_.Drain();
  EXPECT_TRUE(server_.events.failures.empty());
  Session* session = Connect(client_);
  ASSERT_TRUE(Establish(client_, session));
}

TEST_F(SessionManagerTest, IdConflict) {
  // Every id drawn while this object lives is 0x77, so both sessions ask for the same one.
  testing::ScriptedClientIds ids([] { return std::uint64_t{0x77}; });
  Session* first = Connect(client_);
  Session* second = Connect(client_);
  // The sessions are taken in the order they were created: the first gets the table entry and the
  // second is set aside as a conflict.
  client_.manager.Tick();
  ASSERT_EQ(client_.events.failures.size(), 1u);
  EXPECT_EQ(client_.events.failures[0].session, second);
  EXPECT_EQ(client_.events.failures[0].code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(client_.events.failures[0].message, "ID conflict");
  client_.manager.Tick();
  // A failed session stays until its owner kills it; the failure alone brings no OnKill.
  EXPECT_TRUE(client_.events.killed.empty());
  client_.manager.KillSession(second);
  client_.manager.Tick();
  EXPECT_EQ(client_.events.killed, std::vector<Session*>{second});
  // The conflict leaves the session that holds the id untouched.
  EXPECT_TRUE(Establish(client_, first));
}

// Two sessions, so that freeing the killed one is seen apart from keeping the other, which is
// neither initiated nor killed and has to survive the Ticks.
TEST_F(SessionManagerTest, KilledBeforeInitiationIsFreedSilently) {
  Session* session = client_.manager.CreateClientSession(server_.layer->address(), std::nullopt,
                                                         kInsecureSecurityLayer, kTimeoutMs);
  Session* kept = client_.manager.CreateClientSession(server_.layer->address(), std::nullopt,
                                                      kInsecureSecurityLayer, kTimeoutMs);
  EXPECT_EQ(client_.manager.created_count(), 2u);
  client_.manager.KillSession(session);
  client_.manager.Tick();
  client_.manager.Tick();
  EXPECT_EQ(client_.manager.created_count(), 1u);  // freed, not kept until the manager dies
  client_.manager.KillSession(kept);
  client_.manager.Tick();
  EXPECT_EQ(client_.manager.created_count(), 0u);
  EXPECT_TRUE(client_.events.killed.empty());
  EXPECT_TRUE(client_.events.failures.empty());
  EXPECT_TRUE(client_.layer->sent().empty());
  EXPECT_EQ(client_.manager.session_count(), 0u);
}

// Layer 2 is one past the two factories. CreateClientSession still returns a session, and the
// error waits for initiation.
TEST_F(SessionManagerTest, UnsupportedLayerFailsAfterInitiation) {
  Session* session = client_.manager.CreateClientSession(server_.layer->address(), std::nullopt,
                                                         2, kTimeoutMs);
  // The error is already certain here, yet nothing may be reported for a session that was not
  // initiated.
  client_.manager.Tick();
  EXPECT_TRUE(client_.events.failures.empty());
  client_.manager.InitiateClientSession(session);
  client_.manager.Tick();
  ASSERT_EQ(client_.events.failures.size(), 1u);
  EXPECT_EQ(client_.events.failures[0].message, "unsupported security protocol");
  // DTLS without a trusted certificate.
  Session* dtls = Connect(client_, kDtlsSecurityLayer);
  client_.manager.Tick();
  ASSERT_EQ(client_.events.failures.size(), 2u);
  EXPECT_EQ(client_.events.failures[1].session, dtls);
  EXPECT_EQ(client_.events.failures[1].message, "trusted certificate required for DTLS");
}

// With four shards and index 3 the ids are 3, 7, 11 and so on, so the remainder alone tells which
// shard an id belongs to.
TEST_F(SessionManagerTest, ShardedIdsAreCongruentToTheShardIndex) {
  SessionManager::Parameters parameters;
  parameters.shard_count = 4;
  parameters.shard_index = 3;
  Node shard(network_, Ip4(7003), parameters);
  // Ids are random, so one match would prove little: an unconstrained id has the right remainder
  // one time in four.
  for (int i = 0; i < 64; ++i) {
    Session* s = shard.manager.CreateClientSession(Ip4(5000), std::nullopt, 0, kTimeoutMs);
    EXPECT_EQ(s->id() % 4, 3u);
    EXPECT_NE(s->id(), 0u);
    shard.manager.KillSession(s);
  }
  shard.manager.Tick();
}

// Each case admits one session and refuses the next. The client gets the same message for all four
// limits, so the server's log has to show which limit was hit.
TEST_F(SessionManagerTest, SessionLimits) {
  struct Case {
    const char* name;
    SessionManager::Parameters parameters;
    std::string log;
  };
  SessionManager::Parameters total;
  total.max_sessions = 1;
  SessionManager::Parameters per_peer;
  per_peer.max_sessions_per_peer = 1;
  SessionManager::Parameters global_rate;
  // The first session takes the one token, and the test does not advance the clock before the
  // second asks.
  global_rate.max_new_sessions_per_second = 1.0;
  SessionManager::Parameters peer_rate;
  peer_rate.max_new_sessions_per_second_per_peer = 1.0;
  const Case cases[] = {
      {"max_sessions", total, "new incoming session rejected, there are already 1 active sessions"},
      {"max_sessions_per_peer", per_peer,
       "new incoming session rejected, peer 127.0.0.1:4000 already has 1 active sessions"},
      {"global rate", global_rate, "new incoming session above global rate limit"},
      {"peer rate", peer_rate, "new incoming session above rate limit for peer 127.0.0.1:4000"},
  };
  std::uint16_t port = 8000;
  for (const Case& c : cases) {
    // A new network and new nodes for each case keep sessions and buckets of one limit from
    // counting against the next.
    SCOPED_TRACE(c.name);
    MemoryNetwork network;
    Node client(network, Ip4(4000));
    Node server(network, Ip4(++port), c.parameters);
    server.manager.AllowNewIncomingConnections(true, kTimeoutMs);
    auto connect = [&] {
      Session* s = client.manager.CreateClientSession(server.layer->address(), std::nullopt, 0,
                                                      kTimeoutMs);
      client.manager.InitiateClientSession(s);
      return s;
    };
    Session* first = connect();
    ASSERT_TRUE(RunUntil({&client, &server}, [&] { return !client.events.established.empty(); }));
    EXPECT_EQ(client.events.established[0], first);
    // The pointer is not needed: this session can only appear among the failures.
    connect();
    ASSERT_TRUE(RunUntil({&client, &server}, [&] { return !client.events.failures.empty(); }));
    EXPECT_EQ(client.events.failures[0].message, "session limit exceeded");
    EXPECT_TRUE(server.log.ContainsSubstring(c.log));
  }
}

// Hello and echo both pass the bucket check, but only the verified echo takes the token, so a
// single token is enough for a whole handshake.
TEST_F(SessionManagerTest, RateLimitAllowsAgainAfterRefill) {
  MemoryNetwork network;
  SessionManager::Parameters parameters;
  parameters.max_new_sessions_per_second_per_peer = 1.0;
  Node client(network, Ip4(4000));
  Node server(network, Ip4(8100), parameters);
  server.manager.AllowNewIncomingConnections(true, kTimeoutMs);
  for (int i = 0; i < 3; ++i) {
    Session* s = client.manager.CreateClientSession(server.layer->address(), std::nullopt, 0,
                                                    kTimeoutMs);
    client.manager.InitiateClientSession(s);
    ASSERT_TRUE(RunUntil({&client, &server}, [&] {
      return client.events.established.size() == static_cast<std::size_t>(i + 1);
    }));
    // 1000 ms at one token per second refills exactly the token the last session took.
    clock_.Advance(1000);
  }
  EXPECT_TRUE(client.events.failures.empty());
}

TEST_F(SessionManagerTest, RepliesToStrangersAreRateLimited) {
  // Spoofed datagrams of unknown ids from one host: a handful of
  // rejections, not one per datagram.
  server_.manager.AllowNewIncomingConnections(false, 0);
  for (std::uint64_t i = 1; i <= 100; ++i) {
    SessionHeader header;
    header.SetId(SessionHeader::IdLength::k64, i);
    Bytes bytes(HeaderSize(header));
    WriteHeader(header, bytes);
    // The ports run from 9001 to 9100 on one host, which shows that the limit goes by host and not
    // by port.
    network_.Route(Ip4(static_cast<std::uint16_t>(9000 + i)), server_.layer->address(), bytes);
  }
  server_.Drain();
  const auto sent = server_.layer->sent().size();
  // Only the host's allowance is sent, while all 100 refusals are counted below.
  EXPECT_EQ(sent, static_cast<std::size_t>(ReplyLimiter::kRatePerHost));
  EXPECT_EQ(server_.Metric("udp_session_establishment_rejections"), 100);
  clock_.Advance(1000);
  // The plain header byte for a full id, followed by id 1. After a second the host may be answered
  // again, and one datagram draws one rejection.
  network_.Route(Ip4(9000), server_.layer->address(), {0x0F, 0, 0, 0, 0, 0, 0, 0, 1});
  server_.Drain();
  EXPECT_EQ(server_.layer->sent().size(), sent + 1);
}

TEST_F(SessionManagerTest, InsecureSessionsDoNotMigrate) {
  Session* session = Connect(client_);
  ASSERT_TRUE(Establish(client_, session));
  Session* incoming = server_.events.established[0];
  // A datagram with a valid checksum from another address: dropped.
  client_.manager.Send(session, ToBuffer(ToBytes("one")));
  // Layout of the copy: the header byte, two bytes of sequence, two of checksum, then the payload.
  Bytes copy = client_.layer->sent().back().second;
  server_.Drain();
  copy[2] = 0x02;  // sequence 2, checksum adjusted below
  // The checksum covers sequence, id and payload and needs no secret, so the forged datagram is
  // valid for the insecure layer and only its address gives it away.
  const std::uint16_t checksum = detail::InsecureChecksum(2, session->id(), ToBytes("one"));
  copy[3] = static_cast<std::uint8_t>(checksum >> 8);
  copy[4] = static_cast<std::uint8_t>(checksum);
  // Header byte 0 carries no id: resolution by source address would fail
  // for a stranger, so give the full id.
  SessionHeader header;
  header.requested_id_length = SessionHeader::IdLength::kNone;
  header.SetId(SessionHeader::IdLength::k64, session->id());
  Bytes spoofed(HeaderSize(header));
  WriteHeader(header, spoofed);
  // The copy's one-byte header is left out, since the header with the full id takes its place.
  spoofed.insert(spoofed.end(), copy.begin() + 1, copy.end());
  network_.Route(Ip4(4999), server_.layer->address(), spoofed);
  server_.Drain();
  // Had the forgery been taken, its new sequence number would have delivered "one" a second time.
  EXPECT_EQ(server_.events.PayloadsOf(incoming), std::vector<Bytes>{ToBytes("one")});
  EXPECT_EQ(incoming->peer_address(), client_.layer->address());
  EXPECT_FALSE(server_.log.ContainsSubstring("migrated to"));
  EXPECT_GE(server_.manager.dropped_datagrams(), 1u);
}

TEST_F(SessionManagerTest, HeaderLessSessionsDoNotMigrate) {
  SessionManager::Parameters parameters;
  parameters.header_less_security_layer = kInsecureSecurityLayer;
  Node a(network_, Ip4(7001), parameters);
  Node b(network_, Ip4(7002), parameters);
  b.manager.AllowNewIncomingConnections(true, kTimeoutMs);
  Session* session =
      a.manager.CreateClientSession(Ip4(7002), std::nullopt, kInsecureSecurityLayer, kTimeoutMs);
  a.manager.InitiateClientSession(session);
  ASSERT_TRUE(RunUntil({&a, &b}, [&] { return !b.events.established.empty(); }));
  // Anyone can write a header-less insecure datagram for id 0.
  const Bytes payload = ToBytes("injected");
  // Sequence 9 has not been used on this session, so the datagram cannot be refused as a repeat.
  const std::uint16_t checksum = detail::InsecureChecksum(9, 0, payload);
  Bytes forged = {0x00, 0x09, static_cast<std::uint8_t>(checksum >> 8),
                  static_cast<std::uint8_t>(checksum)};
  forged.insert(forged.end(), payload.begin(), payload.end());
  network_.Route(Ip4(6666), Ip4(7002), forged);
  b.Drain();
  EXPECT_TRUE(b.events.payloads.empty());
  EXPECT_EQ(b.events.established[0]->peer_address(), Ip4(7001));
  // The same bytes are accepted from the peer's address, so the address was the only reason they
  // were dropped before.
  network_.Route(Ip4(7001), Ip4(7002), forged);  // from the peer's address it is data
  b.Drain();
  EXPECT_EQ(b.events.payloads.size(), 1u);
}

// The coordinator outlives the manager, which is destroyed with a session still in its table;
// neither the total nor the count for the peer may keep that session.
TEST(SessionManagerShards, DestroyedManagerLeavesTheSharedCoordinator) {
  ManualClock clock;
  MemoryNetwork network;
  Node server(network, Ip4(5000));
  server.manager.AllowNewIncomingConnections(true, kTimeoutMs);
  MemoryLayer* layer = network.Add(Ip4(4000));
  CapturedLog log;
  auto logger = MakeLogger(&log);
  InternalMetrics metrics;
  SessionManager::ShardCoordinator coordinator(*layer, *logger, metrics);
  {
    SessionManager::Parameters parameters;
    parameters.shard_count = 2;
    parameters.shard_index = 1;
    SessionManager shard(parameters, coordinator, *layer, *logger, metrics);
    // Declared after the manager and so destroyed before it, which relies on the manager's
    // destructor making no callbacks.
    Recorder events;
    shard.SetCallbacks(events);
    Session* s = shard.CreateClientSession(Ip4(5000), std::nullopt, 0, kTimeoutMs);
    shard.InitiateClientSession(s);
    // The Tick takes the session into the table and associates it with its peer; until then the
    // coordinator does not count it.
    shard.Tick();
    EXPECT_EQ(coordinator.GetSessionCount(), 1u);
  }
  EXPECT_EQ(coordinator.GetSessionCount(), 0u);
  EXPECT_EQ(coordinator.GetPeerSessionCount(Ip4(5000)), 0u);
}

// Sends random bytes to both ends from each other's real address, so the address check lets them
// through and the parsers have to cope.
TEST_F(SessionManagerTest, MalformedDatagramsNeverEndASession) {
  Session* session = Connect(client_);
  ASSERT_TRUE(Establish(client_, session));
  Session* incoming = server_.events.established[0];
  // A fixed seed gives the same datagrams on every run, so a failure can be repeated.
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    return static_cast<std::uint8_t>(seed >> 56);
  };
  for (int i = 0; i < 500; ++i) {
    // Lengths from 0 to 39, so empty and cut-off headers occur too.
    Bytes junk(next() % 40);
    for (auto& b : junk) b = next();
    // Clears the rejection bit on even rounds, so that half of the junk goes down the ordinary
    // data path.
    if (!junk.empty() && (junk[0] & 0x10) != 0 && i % 2 == 0) junk[0] &= ~0x10;
    network_.Route(client_.layer->address(), server_.layer->address(), junk);
    network_.Route(server_.layer->address(), client_.layer->address(), junk);
  }
  // The condition is never met, so both nodes run until the given limit is used up.
  RunUntil({&client_, &server_}, [] { return false; }, 5);
  EXPECT_TRUE(client_.events.failures.empty());
  EXPECT_TRUE(server_.events.failures.empty());
  client_.manager.Send(session, ToBuffer(ToBytes("after")));
  server_.Drain();
  const auto payloads = server_.events.PayloadsOf(incoming);
  ASSERT_FALSE(payloads.empty());
  // Only the last payload is compared: random bytes that happen to match the checksum may have
  // been delivered before it.
  EXPECT_EQ(payloads.back(), ToBytes("after"));
}

// Ticks that run out of memory, at any one allocation or at all of them:
// what a tick could not do waits, whole, for a tick with memory. (A tick
// once left an emptied slot among the sessions it was taking in, which the
// next tick followed to a null session, and a session associated with its
// peer's address before the table refused it was associated twice, so the
// coordinator kept it after it was freed.) Each session then establishes or
// fails with "out of memory", once, and ends at its kill.
TEST(SessionManagerOutOfMemory, TicksWithoutMemoryLeaveEverySessionWhole) {
  constexpr int kSessions = 3;
  // Each round starts from new nodes and refuses a different allocation, so every point at which a
  // Tick allocates gets its turn.
  for (std::int64_t n = 0;; ++n) {  // 0: every allocation fails
    ASSERT_LT(n, 5000) << "the ticks never ran out of allocations to refuse";
    MemoryNetwork network;
    Node client{network, Ip4(4000)};
    Node server{network, Ip4(5000)};
    server.manager.AllowNewIncomingConnections(true, kTimeoutMs);
    std::vector<Session*> sessions;
    // Sessions are created and initiated before the failing allocator is in place, so only the
    // Ticks run short of memory.
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(client.manager.CreateClientSession(server.layer->address(), std::nullopt,
                                                            kInsecureSecurityLayer, kTimeoutMs));
      client.manager.InitiateClientSession(sessions.back());
    }
    std::int64_t refused = 0;
    {
      testing_support::CountingAllocator allocator;
      allocator.FailEveryOrNumber(n);
      // Several Ticks, so that work one of them put off is taken up again by the next while the
      // allocator is still active.
      for (int tick = 0; tick < 3; ++tick) {
        try {
          client.manager.Tick();
        } catch (const std::bad_alloc&) {
          ADD_FAILURE() << "allocation " << n << ": a tick threw";
        }
      }
      // Has to be read inside the scope, while the allocator still exists.
      refused = allocator.failures();
    }
    ASSERT_TRUE(RunUntil({&client, &server}, [&] {
      // Three endings in total here, and all three sessions in the set below, together mean that
      // each session ended exactly once.
      return client.events.established.size() + client.events.failures.size() == kSessions;
    })) << "allocation " << n;
    std::set<Session*> ended(client.events.established.begin(), client.events.established.end());
    for (const auto& failure : client.events.failures) {
      EXPECT_EQ(failure.message, "out of memory") << "allocation " << n;
      ended.insert(failure.session);
    }
    EXPECT_EQ(ended, std::set<Session*>(sessions.begin(), sessions.end())) << "allocation " << n;
    for (Session* session : sessions) client.manager.KillSession(session);
    client.manager.Tick();
    std::vector<Session*> killed = client.events.killed;
    // Sorted because the order in which the sessions are cleaned up does not matter.
    std::sort(killed.begin(), killed.end());
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(killed, sessions) << "allocation " << n;
    EXPECT_EQ(client.manager.session_count(), 0u) << "allocation " << n;
    EXPECT_EQ(client.coordinator.GetSessionCount(), 0u) << "allocation " << n;
    // No refusal means the Ticks made fewer than n allocations, so larger values would test
    // nothing new. Round 0 refuses all of them and says nothing about how many there are.
    if (n > 0 && refused == 0) break;  // past the ticks' last allocation
  }
}

}  // namespace
}  // namespace quendalith::shunt::datagram
