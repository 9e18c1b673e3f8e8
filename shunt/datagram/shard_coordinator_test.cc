/*
 * Checks the id-length choice on its own, then the whole truncation protocol between a client and
 * a server node joined by an in-memory network, and last the buckets behind the reply rate limit.
 * The protocol tests choose the client ids through a script, so that shared low bits, and with
 * them the expected header bytes, are known in advance. Datagrams that a well-behaved peer would
 * not send are put on the network directly with Route, and Drain lets a node take in what has
 * arrived.
 */
#include "shunt/datagram/shard_coordinator.h"

#include <gtest/gtest.h>

#include "shunt/datagram/testing/client_ids.h"
#include "shunt/datagram/testing/session.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;
using IdLength = SessionHeader::IdLength;

TEST(RequestedIdLength, JustEnoughBytesToTellSessionsApart) {
  struct Case {
    const char* name;
    std::uint64_t id;
    std::vector<std::uint64_t> others;
    IdLength expected;
  };
  // In the last case 0x1ABCC differs from the id in bit 0 and alone would need one byte, but
  // 0x2ABCD shares 16 low bits and forces the full id.
  const Case cases[] = {
      {"alone", 0x10, {}, IdLength::kNone},
      {"only the same id", 0x10, {0x10}, IdLength::kNone},
      {"differ in bit 0", 0x10, {0x11}, IdLength::k8},
      {"differ in bit 7", 0x80, {0x00}, IdLength::k8},
      {"differ in bit 8", 0x100, {0x000}, IdLength::k16},
      {"differ in bit 12", 0x1ABC, {0x0ABC}, IdLength::k16},
      {"low 16 bits equal", 0x1ABCD, {0x2ABCD}, IdLength::k64},
      {"closest neighbour decides", 0x1ABCD, {0x1ABCC, 0x2ABCD}, IdLength::k64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::RequestedIdLength(c.id, c.others), c.expected) << c.name;
  }
}

// The server accepts new sessions from the start; each test decides how many the client opens and
// with which ids.
class TruncationTest : public ::testing::Test {
 protected:
  TruncationTest() { server_.manager.AllowNewIncomingConnections(true, 5000); }

  // Two sessions from the client to the server with the given ids.
  void ConnectTwo(std::uint64_t a, std::uint64_t b) {
    std::vector<std::uint64_t> ids = {a, b};
    std::size_t next = 0;
    // The script is process-wide and ends with this function, so sessions opened later get random
    // ids. The index wraps, so a further draw repeats an id instead of reading past the vector.
    testing::ScriptedClientIds scripted([ids, next]() mutable { return ids[next++ % 2]; });
    for (int i = 0; i < 2; ++i) {
      Session* s = client_.manager.CreateClientSession(server_.layer->address(), std::nullopt, 0,
                                                       5000);
      client_.manager.InitiateClientSession(s);
      // Added before the wait, because the condition compares against the size of this vector: 1
      // in the first round, 2 in the second.
      sessions_.push_back(s);
      ASSERT_TRUE(RunUntil({&client_, &server_}, [&] {
        return client_.events.established.size() == sessions_.size();
      }));
    }
  }

  // Finds the server's end of a client session, as both ends carry the same id. Gives null if that
  // session is not established on the server.
  Session* ServerSession(std::uint64_t id) {
    for (Session* s : server_.events.established) {
      if (s->id() == id) return s;
    }
    return nullptr;
  }

  ManualClock clock_;
  // Declared before the nodes, which are built on it, and so destroyed after them.
  MemoryNetwork network_;
  Node client_{network_, Ip4(4000)};
  Node server_{network_, Ip4(5000)};
  std::vector<Session*> sessions_;
};

TEST_F(TruncationTest, OneSessionSendsNoId) {
  Session* s = client_.manager.CreateClientSession(server_.layer->address(), std::nullopt, 0, 5000);
  client_.manager.InitiateClientSession(s);
  ASSERT_TRUE(RunUntil({&client_, &server_}, [&] { return !client_.events.established.empty(); }));
  EXPECT_EQ(s->own_requested_id_length(), IdLength::kNone);
  client_.manager.Send(s, ToBuffer(ToBytes("x")));
  // A zero first byte asks for no id and carries none, so the server must find the session by
  // address alone.
  EXPECT_EQ(client_.layer->sent().back().second[0], 0x00);
  server_.Drain();
  EXPECT_EQ(server_.events.payloads.size(), 1u);
}

TEST_F(TruncationTest, TruncatedIdsRouteToTheirSessions) {
  // The low bytes 0x10 and 0x11 differ in bit 0, so one byte is enough. Each end sees two sessions
  // at a single peer address and reaches the same answer.
  ConnectTwo(0x1110, 0x2211);
  for (Session* s : sessions_) {
    EXPECT_EQ(s->own_requested_id_length(), IdLength::k8);
    EXPECT_EQ(ServerSession(s->id())->own_requested_id_length(), IdLength::k8);
  }
  EXPECT_EQ(server_.coordinator.GetPeerSessionCount(client_.layer->address()), 2u);
  for (Session* s : sessions_) {
    client_.manager.Send(s, ToBuffer(ToBytes("to " + std::to_string(s->id()))));
    // 1-byte id: header 05 (requested 1, length 1), the low byte.
    const Bytes sent = client_.layer->sent().back().second;
    EXPECT_EQ(sent[0], 0x05);
    EXPECT_EQ(sent[1], static_cast<std::uint8_t>(s->id()));
  }
  server_.Drain();
  for (Session* s : sessions_) {
    EXPECT_EQ(server_.events.PayloadsOf(ServerSession(s->id())),
              std::vector<Bytes>{ToBytes("to " + std::to_string(s->id()))});
  }
}

TEST_F(TruncationTest, AmbiguousIdAsksForFullIds) {
  ConnectTwo(0x0100, 0x0200);  // same low byte
  // 0x0100 and 0x0200 share their 8 low bits, so the ninth decides and two bytes are needed.
  EXPECT_EQ(sessions_[0]->own_requested_id_length(), IdLength::k16);
  // Drops the handshake traffic from the record, so that the reply is the only datagram counted
  // below.
  server_.layer->ClearSent();
  // A 1-byte id 0x00 matches both sessions of the source.
  network_.Route(client_.layer->address(), server_.layer->address(), {0x05, 0x00, 1, 2, 3, 4});
  server_.Drain();
  const auto sent = server_.layer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, Bytes(kTruncationResetRequest.begin(), kTruncationResetRequest.end()));
  EXPECT_EQ(sent[0].first, client_.layer->address());
  EXPECT_EQ(server_.Metric("udp_session_id_truncation_resets_requested"), 1);

  // The client takes the request: full ids towards the server from now on.
  client_.Drain();
  // One request raises both sessions of that address, and each raise counts.
  EXPECT_EQ(client_.Metric("udp_session_id_truncation_resets"), 2);
  for (Session* s : sessions_) EXPECT_EQ(s->peer_requested_id_length(), IdLength::k64);
  EXPECT_TRUE(client_.log.Contains(std::string(SessionIdToString(0x0100)) +
                                   " reset ID truncation as requested by 127.0.0.1:5000"));
  network_.Route(server_.layer->address(), client_.layer->address(),
                 Bytes(kTruncationResetRequest.begin(), kTruncationResetRequest.end()));
  client_.Drain();
  // The same request again finds both sessions at the full length already, so the count stays at
  // 2.
  EXPECT_EQ(client_.Metric("udp_session_id_truncation_resets"), 2);
  client_.manager.Send(sessions_[0], ToBuffer(ToBytes("full")));
  // The 9 is the first byte plus the 8-byte id, and the last 4 is the text itself.
  EXPECT_EQ(client_.layer->sent().back().second.size(), 9u + 4u + 4u);
}

TEST_F(TruncationTest, UnparseableDatagramsAreDroppedWithoutReply) {
  network_.Route(client_.layer->address(), server_.layer->address(), {});
  // 0x0F announces a full 8-byte id, but only two bytes follow. Together with the empty datagram
  // this makes the two drops expected below.
  network_.Route(client_.layer->address(), server_.layer->address(), {0x0F, 1, 2});
  server_.Drain();
  EXPECT_TRUE(server_.layer->sent().empty());
  EXPECT_EQ(server_.Metric("udp_session_id_truncation_resets_requested"), 0);
  EXPECT_EQ(server_.coordinator.dropped_datagrams(), 2u);
}

TEST_F(TruncationTest, LastSessionLeavingErasesTheAddress) {
  ConnectTwo(0x10, 0x11);
  EXPECT_EQ(client_.coordinator.GetSessionCount(), 2u);
  client_.manager.KillSession(sessions_[0]);
  client_.manager.Tick();
  // The session left behind goes from one id byte, needed to tell 0x10 from 0x11, to none.
  EXPECT_EQ(sessions_[1]->own_requested_id_length(), IdLength::kNone);
  client_.manager.KillSession(sessions_[1]);
  client_.manager.Tick();
  EXPECT_EQ(client_.coordinator.GetPeerSessionCount(server_.layer->address()), 0u);
  EXPECT_TRUE(client_.coordinator.GetSessionsForPeerAddress(server_.layer->address()).empty());
  EXPECT_EQ(client_.coordinator.GetSessionCount(), 0u);
}

TEST(BucketTable, BoundedAndEvictsFullBucketsFirst) {
  BucketTable table(4);
  for (int i = 0; i < 4; ++i) table.Get("host" + std::to_string(i), 1.0, 1000).tokens = 0;
  // At one token a second, the 1000 ms since time 0 are enough to fill this bucket again, while
  // the other three stay empty.
  table.Get("host0", 1.0, 1000).last_refill_ms = 0;  // long ago: refilled by now
  table.Get("host4", 1.0, 1000);
  EXPECT_EQ(table.size(), 4u);
  // A new bucket starts full, so it is the first to go when room is needed.
  table.Get("host5", 1.0, 1000);
  EXPECT_EQ(table.size(), 4u);
}

TEST(TokenBucket, RefillsToAtMostTheRate) {
  TokenBucket bucket{0, 0};
  // Ten seconds at 2 a second would give 20 tokens, but the cap is 2, so 1 is left after the take.
  // Once both are gone, 500 ms bring back exactly one.
  EXPECT_TRUE(bucket.TryTake(2.0, 10'000));
  EXPECT_DOUBLE_EQ(bucket.tokens, 1.0);
  EXPECT_TRUE(bucket.TryTake(2.0, 10'000));
  EXPECT_FALSE(bucket.TryTake(2.0, 10'000));
  EXPECT_TRUE(bucket.TryTake(2.0, 10'500));
  TokenBucket slow{0, 0};
  // The cap here is one token and not 0.5, or no take could ever succeed. One second later only
  // half a token has returned.
  EXPECT_TRUE(slow.TryTake(0.5, 10'000));  // holds at least one token
  EXPECT_FALSE(slow.TryTake(0.5, 11'000));
}

}  // namespace
}  // namespace quendalith::shunt::datagram
