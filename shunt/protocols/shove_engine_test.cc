/*
 * Drives shove_protocol by hand with made-up clock values, so timers, losses and packet ids can be
 * checked to the millisecond without a network. Engine wraps one protocol object and records what
 * it sends, delivers and schedules; AckFor forges the peer's acknowledgements and Parse opens
 * recorded packets. The single-engine tests queue ops, call Update at chosen times, feed payloads
 * back and then inspect the timing state. The last test joins two engines through Channel, which
 * loses, duplicates and delays packets from a fixed seed, and runs until both sides have delivered
 * and acknowledged everything.
 */
#include "shunt/protocols/shove_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::protocol {
namespace {

using Buffer = qsl::small_devector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

struct Sent {
  Buffer bytes;
  connection::PayloadType type;
};

// One engine with everything it calls recorded.
struct Engine {
  // The three callbacks capture this, so an Engine has to stay where it was built. The engine also
  // keeps a pointer to metrics, which is why metrics is declared before it and destroyed after it.
  explicit Engine(std::uint64_t mtu = 1200, std::uint64_t max_message = 1 << 20)
      : engine(mtu, &metrics, max_message) {
    engine.set_callables([this](Buffer b, connection::PayloadType t) { sent.push_back({std::move(b), t}); },
                         [this](Buffer b) { delivered.emplace_back(b.begin(), b.end()); },
                         [this](std::int64_t when) { wake = when; });
  }
  void Queue(const Bytes& b) { engine.queue_op(Buffer(b.data(), b.size())); }
  // A failed ASSERT returns only from this helper; the calling test carries on.
  void Update(std::int64_t now) { ASSERT_TRUE(engine.Update(now).ok()); }

  InternalMetrics metrics;
  shove_protocol engine;
  std::deque<Sent> sent;
  std::vector<Bytes> delivered;
  // Stays -1 until an Update schedules the next one.
  std::int64_t wake = -1;
};

// A packet's parts as the peer sees them (body decompressed).
struct Parsed {
  packet_header header;
  Buffer body;
};

// Works on a copy, so the recorded packet can still be fed to an engine afterwards. consume takes
// the header off the front, and what is left of the buffer is the body.
Parsed Parse(const Sent& s) {
  Buffer b = s.bytes;
  auto h = wire::consume<packet_header>(b);
  EXPECT_TRUE(h.ok());
  Parsed p{*h, std::move(b)};
  if (p.header.compressed) {
    compression::ZstdCompression z(compression::ZstdCompression::Mode::kFrame, {3, std::nullopt, 4194304, 4194304});
    auto plain = z.Decompress(p.body.span(), 1 << 24);
    EXPECT_TRUE(plain.ok());
    p.body = std::move(*plain);
  }
  return p;
}

// An acknowledgements-only payload: a header with packet id 0 and no body. Each entry's leading 0
// is the reserved bit.
Buffer AckFor(std::vector<std::uint16_t> ids) {
  packet_header h;
  h.packet_id = 0;
  for (auto id : ids) h.acks.push_back({0, id});
  Buffer b;
  EXPECT_TRUE(wire::prepend(b, h).ok());
  return b;
}

// Random bytes hardly compress, so the op length decides the packet size and a large op really has
// to be split.
Bytes Random(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& c : out) c = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(ShoveEngine, IdleUpdateSendsNothingAndWakesEvery16Ms) {
  Engine e;
  e.Update(100);
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(e.engine.timing().next_send_time, 116);
  EXPECT_EQ(e.wake, 116);
}

// The timer starts at the initial 200 ms, so an op sent at 1000 is due again at 1200 and the
// update at 1016 finds nothing to do. On expiry the timer doubles to 400 and the op travels in a
// new packet: packet id 1, but still op id 0.
TEST(ShoveEngine, FirstOpTimeoutRequeueAndBackOff) {
  Engine e;
  const Bytes op = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  e.Queue(op);
  e.Update(1000);
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].type, 0);
  // Two bytes for uncompressed and packet id 0, one for no acknowledgements, then tail 1, op id 0
  // and length 10.
  Bytes expected = {0x00, 0x00, 0x00, 0x01, 0x00, 0x0A};
  expected.insert(expected.end(), op.begin(), op.end());
  EXPECT_EQ(Bytes(e.sent[0].bytes.begin(), e.sent[0].bytes.end()), expected);
  const auto& t = e.engine.timing();
  ASSERT_EQ(t.in_flight.size(), 1u);
  EXPECT_EQ(t.in_flight[0].packet_id, 0u);
  ASSERT_TRUE(t.rtt_probe.has_value());
  EXPECT_EQ(t.rtt_probe->send_time, 1000);
  EXPECT_EQ(*t.retransmission_deadline, 1200);
  EXPECT_EQ(e.wake, 1016);

  e.Update(1016);
  EXPECT_EQ(e.sent.size(), 1u);
  e.Update(1200);
  ASSERT_EQ(e.sent.size(), 2u);
  EXPECT_EQ(t.timer_rto_ms, 400);
  auto p = Parse(e.sent[1]);
  EXPECT_EQ(p.header.packet_id, 1);
  auto state = shove_protocol::deserialize(p.body.span());
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->items.size(), 1u);
  EXPECT_EQ(state->items[0].op_id, 0u);
}

// Nothing is ever acknowledged, and each round jumps straight to the deadline. The timer goes 200,
// 400, 800 and so on to 51200; the next doubling would give 102400 and is held at 60000, well
// within the 40 rounds.
TEST(ShoveEngine, RetransmissionTimerBackOffStopsAtTheMaximum) {
  Engine e;
  e.Queue({1});
  std::int64_t now = 0;
  for (int i = 0; i < 40; ++i) {
    e.Update(now);
    const auto& t = e.engine.timing();
    EXPECT_LE(t.timer_rto_ms, 60000);
    EXPECT_GT(t.timer_rto_ms, 0);
    now = t.retransmission_deadline.value_or(now + 16);
  }
  EXPECT_EQ(e.engine.timing().timer_rto_ms, 60000);
}

TEST(ShoveEngine, RttSamplesSetTheRto) {
  struct Case {
    std::int64_t rtt;
    double srtt, rttvar, rto;
    std::int64_t timer;
  };
  // The first sample r sets srtt to r and rttvar to r / 2. A sample of 50 gives 50 + 4 * 25 = 150;
  // 2 ends below the 20 ms minimum and is raised to it; 100000 is cut to the maximum.
  for (const Case& c : {Case{50, 50, 25, 150, 150}, Case{2, 2, 1, 20, 20}, Case{100000, 100000, 50000, 60000, 60000}}) {
    Engine e;
    e.Queue({1});
    e.Update(0);
    // The op left at time 0, so the arrival time is itself the round trip.
    ASSERT_TRUE(e.engine.InputPayload(AckFor({0}), 0, c.rtt).ok());
    const auto& t = e.engine.timing();
    EXPECT_DOUBLE_EQ(*t.srtt_ms, c.srtt);
    EXPECT_DOUBLE_EQ(*t.rttvar_ms, c.rttvar);
    EXPECT_DOUBLE_EQ(t.rto_ms, c.rto);
    EXPECT_EQ(t.timer_rto_ms, c.timer);
    EXPECT_FALSE(t.rtt_probe.has_value());
    EXPECT_TRUE(t.in_flight.empty());
    EXPECT_FALSE(t.retransmission_deadline.has_value());
    EXPECT_EQ(e.engine.oldest_unacknowledged_op(), 1u);
  }
}

// Packets 0, 1 and 2 leave at 0, 16 and 32, and only 2 is acknowledged. Packet 0 lies two places
// before it and counts as lost; packet 1 lies one place before it and stays in flight. At 48 ms
// the 200 ms timer cannot be the cause.
TEST(ShoveEngine, ReorderedAcknowledgementMarksEarlierPacketLost) {
  Engine e;
  std::int64_t now = 0;
  for (int i = 0; i < 3; ++i) {
    e.Queue({static_cast<std::uint8_t>(i)});
    e.Update(now);
    now += 16;
  }
  ASSERT_EQ(e.engine.timing().in_flight.size(), 3u);
  ASSERT_TRUE(e.engine.InputPayload(AckFor({2}), 0, now).ok());
  const auto& t = e.engine.timing();
  EXPECT_TRUE(t.in_flight[0].lost);
  EXPECT_FALSE(t.in_flight[1].lost);
  EXPECT_TRUE(t.in_flight[2].acked);
  e.Update(now);
  ASSERT_EQ(e.sent.size(), 4u);
  auto state = shove_protocol::deserialize(Parse(e.sent[3]).body.span());
  ASSERT_TRUE(state.ok());
  // Only the lost packet's op is sent again; op 1 still belongs to packet 1.
  ASSERT_EQ(state->items.size(), 1u);
  EXPECT_EQ(state->items[0].op_id, 0u);
}

TEST(ShoveEngine, UnknownAcknowledgementStillMovesTheDeadline) {
  Engine e;
  e.Queue({1});
  e.Update(0);
  // Id 77 was never sent, yet the deadline restarts from the arrival time: 150 + 200 = 350 instead
  // of the 200 set by the send.
  ASSERT_TRUE(e.engine.InputPayload(AckFor({77}), 0, 150).ok());
  EXPECT_EQ(*e.engine.timing().retransmission_deadline, 350);
}

TEST(ShoveEngine, PacketIdsWrapAndAreNeverReusedInFlight) {
  Engine e;
  // The highest 15-bit id; the counter goes from here to 0.
  e.engine.set_next_packet_id(32767);
  e.Queue({1});
  e.Update(0);
  EXPECT_EQ(e.engine.next_packet_id(), 0);
  // Pretend 32768 packets later the counter comes back to 32767 while that
  // packet is still in flight: no op may ride under its id.
  e.engine.set_next_packet_id(32767);
  // With its id taken, the update sends nothing and the op stays pending instead of being lost.
  e.Queue({2});
  e.Update(16);
  EXPECT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.engine.pending_op_count(), 1u);
  EXPECT_EQ(e.engine.timing().in_flight.size(), 1u);
  // Once it is acknowledged the id is free again.
  ASSERT_TRUE(e.engine.InputPayload(AckFor({32767}), 0, 20).ok());
  e.Update(32);
  ASSERT_EQ(e.sent.size(), 2u);
  EXPECT_EQ(Parse(e.sent[1]).header.packet_id, 32767);
}

// One engine takes all the bad payloads in turn, so an error must also leave it able to handle the
// next one.
TEST(ShoveEngine, MalformedInputIsAPayloadErrorAfterItsAcknowledgements) {
  Engine e;
  e.Queue({1});
  e.Update(0);
  struct Case {
    Buffer payload;
    connection::PayloadType type;
    const char* error;
  };
  Buffer bad_body = AckFor({0});
  // Tail 3, op id 1 and a length of 5 with a single byte behind it. The header in front is valid
  // and acknowledges packet 0.
  bad_body.append(Bytes{0x03, 0x01, 0x05, 0x61}.data(), 4);
  Buffer bad_frame = AckFor({});
  // Sets the compressed bit, so the four bytes appended next are taken for a zstd frame, which
  // they are not.
  bad_frame.data()[0] = 0x80;
  bad_frame.append(Bytes{1, 2, 3, 4}.data(), 4);
  std::vector<Case> cases;
  cases.push_back({Buffer{0x00}, 0, "failed to deserialize packet header"});
  cases.push_back({std::move(bad_body), 0, "failed to deserialize: invalid data"});
  cases.push_back({std::move(bad_frame), 0, ""});
  cases.push_back({Buffer{0x00, 0x01, 0x00, 0x80}, 1, "Failed to deserialize fragment: failed to deserialize: invalid data"});
  for (auto& c : cases) {
    auto r = e.engine.InputPayload(std::move(c.payload), c.type, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
    if (*c.error != 0) {
      EXPECT_EQ(r.message(), c.error);
    }
  }
  // The acknowledgement in front of the bad body was applied.
  EXPECT_TRUE(e.engine.timing().in_flight.empty());
}

// 3000 random bytes need at least seven packets of 500, since headers take part of each. The
// receiver acknowledges every fragment by the id of the packet that carried it, and the op counts
// as arrived only when its fragments are acknowledged.
TEST(ShoveEngine, LargeOpTravelsAsFragmentsAcknowledgedByOuterIds) {
  Engine a(500), b(500);
  std::mt19937 rng(5);
  const Bytes big = Random(3000, rng);
  a.Queue(big);
  std::int64_t now = 0;
  // Twelve updates reach 176 ms at most, short of the first 200 ms timer, so no fragment is sent
  // twice.
  for (int i = 0; i < 12 && a.engine.timing().in_flight.size() < 7; ++i, now += 16) a.Update(now);
  ASSERT_GE(a.sent.size(), 7u);
  for (const Sent& s : a.sent) {
    EXPECT_EQ(s.type, 1);
    EXPECT_LE(s.bytes.size(), 500u);
  }
  std::vector<std::uint16_t> outer;
  for (Sent& s : a.sent) {
    // Parse has to come before the move on the next line, which gives the bytes away.
    outer.push_back(Parse(s).header.packet_id);
    ASSERT_TRUE(b.engine.InputPayload(std::move(s.bytes), s.type, now).ok());
  }
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], big);
  EXPECT_EQ(b.engine.acks_waiting(), outer.size());
  a.sent.clear();
  b.Update(now);
  ASSERT_EQ(b.sent.size(), 1u);
  ASSERT_TRUE(a.engine.InputPayload(std::move(b.sent[0].bytes), 0, now + 5).ok());
  EXPECT_EQ(a.engine.oldest_unacknowledged_op(), 1u);
  EXPECT_TRUE(a.engine.timing().in_flight.empty());
}

// Op 0 stays unacknowledged, so only ids below 0 + 65536 may leave. Ids up to 65546 are queued:
// 65535 is the highest ever seen on the wire, and the last 11 ops remain pending.
TEST(ShoveEngine, SenderStaysWithinTheReceiversWindow) {
  Engine e;
  std::int64_t now = 0;
  e.Queue({0});
  e.Update(now);  // op 0 in flight, never acknowledged below
  for (std::uint64_t i = 1; i <= kOpWindow + 10; ++i) e.Queue({static_cast<std::uint8_t>(i)});
  std::uint64_t highest = 0;
  for (int i = 0; i < 1000; ++i) {
    now += 16;
    e.Update(now);
    while (!e.sent.empty()) {
      auto state = shove_protocol::deserialize(Parse(e.sent.front()).body.span());
      ASSERT_TRUE(state.ok());
      for (const auto& item : state->items) highest = std::max(highest, item.op_id);
      e.sent.pop_front();
    }
  }
  EXPECT_EQ(highest, kOpWindow - 1);
  EXPECT_EQ(e.engine.pending_op_count() > 0, true);
}

// Two engines over a simulated datagram channel: loss, duplication,
// reordering by random delay, all from one seed; a test clock in ms.
struct Channel {
  struct InTransit {
    std::int64_t arrival;
    // Counts packets as they enter the channel and breaks ties between equal arrival times, which
    // std::sort alone would leave in unspecified order.
    std::uint64_t order;
    Buffer bytes;
    connection::PayloadType type;
  };
  std::mt19937 rng;
  double loss;
  double duplication;
  std::vector<InTransit> a_to_b, b_to_a;
  std::uint64_t order = 0;

  // Each copy is dropped or delayed on its own draw, so one copy of a duplicated packet may
  // survive the other. Delays of 5 to 60 ms exceed the 16 ms send interval, which lets later
  // packets overtake earlier ones.
  void Carry(std::deque<Sent>& sent, std::vector<InTransit>& lane, std::int64_t now) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> delay(5, 60);
    while (!sent.empty()) {
      Sent s = std::move(sent.front());
      sent.pop_front();
      int copies = u(rng) < duplication ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        if (u(rng) < loss) continue;
        lane.push_back({now + delay(rng), order++, s.bytes, s.type});
      }
    }
  }
  // Sorting puts the packets that are due at the front; they are handed over and then erased
  // together.
  static void Arrive(std::vector<InTransit>& lane, Engine& to, std::int64_t now) {
    std::sort(lane.begin(), lane.end(), [](const auto& x, const auto& y) {
      return x.arrival != y.arrival ? x.arrival < y.arrival : x.order < y.order;
    });
    std::size_t n = 0;
    while (n < lane.size() && lane[n].arrival <= now) {
      auto r = to.engine.InputPayload(std::move(lane[n].bytes), lane[n].type, now);
      ASSERT_TRUE(r.ok()) << r.message();
      ++n;
    }
    lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

TEST(ShoveEngine, DeliversEveryOpExactlyOnceOverALossyChannel) {
  struct Case {
    unsigned seed;
    double loss;
    double duplication;
  };
  for (const Case& c : {Case{1, 0.0, 0.0}, Case{2, 0.05, 0.05}, Case{3, 0.15, 0.1}, Case{4, 0.3, 0.2},
                      Case{5, 0.3, 0.3}, Case{6, 0.25, 0.0}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    Engine a(1200), b(1200);
    Channel ch{std::mt19937(c.seed), c.loss, c.duplication, {}, {}};
    std::mt19937 rng(c.seed * 77);
    std::vector<Bytes> from_a, from_b;
    // Small and compressible, small random, and some that need fragments.
    auto make = [&](int i) {
      // Out of ten ops, five are runs of one letter (10 to 109 bytes), four are random (1 to 200
      // bytes) and one is random with 1500 to 5499 bytes, more than the 1200 byte MTU.
      const int kind = i % 10;
      if (kind == 9) return Random(1500 + rng() % 4000, rng);
      if (kind < 5) return Bytes(10 + rng() % 100, static_cast<std::uint8_t>('a' + i % 26));
      return Random(1 + rng() % 200, rng);
    };
    for (int i = 0; i < 300; ++i) from_a.push_back(make(i));
    for (int i = 0; i < 120; ++i) from_b.push_back(make(i + 3));
    std::size_t queued_a = 0, queued_b = 0;
    std::int64_t now = 0;
    std::int64_t a_wake = 0, b_wake = 0;
    // The limit is ten minutes of test time, so a stalled transfer ends in the failing size checks
    // below instead of an endless loop.
    for (; now < 600000; ++now) {
      // The applications send in bursts while the channel runs.
      if (now % 7 == 0 && queued_a < from_a.size()) a.Queue(from_a[queued_a++]);
      if (now % 19 == 0 && queued_b < from_b.size()) b.Queue(from_b[queued_b++]);
      // Arrivals come before the updates, so an acknowledgement for a packet that arrives now can
      // leave in the same millisecond.
      Channel::Arrive(ch.a_to_b, b, now);
      Channel::Arrive(ch.b_to_a, a, now);
      if (now >= a_wake) {
        a.Update(now);
        a_wake = a.wake;
      }
      if (now >= b_wake) {
        b.Update(now);
        b_wake = b.wake;
      }
      // Checked every millisecond because requeued ops go back in the middle of newer ones.
      ASSERT_TRUE(a.engine.pending_ops_ordered());
      ASSERT_TRUE(b.engine.pending_ops_ordered());
      ch.Carry(a.sent, ch.a_to_b, now);
      ch.Carry(b.sent, ch.b_to_a, now);
      // Delivery alone is not enough to stop: the last acknowledgements may still be on their way
      // or need resending.
      if (b.delivered.size() == from_a.size() && a.delivered.size() == from_b.size() &&
          a.engine.oldest_unacknowledged_op() == from_a.size() &&
          b.engine.oldest_unacknowledged_op() == from_b.size()) {
        break;
      }
    }
    ASSERT_EQ(b.delivered.size(), from_a.size());
    ASSERT_EQ(a.delivered.size(), from_b.size());
    // Comparing the whole lists catches a missing, repeated, altered or misplaced op alike.
    EXPECT_TRUE(b.delivered == from_a);
    EXPECT_TRUE(a.delivered == from_b);
    EXPECT_EQ(a.engine.oldest_unacknowledged_op(), from_a.size());
    EXPECT_EQ(b.engine.oldest_unacknowledged_op(), from_b.size());
    EXPECT_LE(a.engine.timing().timer_rto_ms, 60000);
  }
}

}  // namespace
}  // namespace quendalith::shunt::protocol
