/*
 * Drives the KCP stream layer through KcpSide, which bundles a connection with its packetizer,
 * log, metrics, settable clock and list of received messages. Incoming traffic is built by hand
 * with Segment, passed to InputPayload as a datagram, and judged by the returned error,
 * side.received and the engine's control blocks. Outgoing traffic goes from SendMessages through
 * Flush into the packetizer, whose datagrams are parsed back into segments. Tests that depend on
 * time step side.now themselves before calling Update, Flush or InputPayload.
 */
#include "shunt/datagram/kcp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundations/allocator.h"
#include "shunt/datagram/ikcp_init.h"
#include "shunt/datagram/testing/ikcp.h"
#include "shunt/datagram/testing/kcp.h"

namespace quendalith::shunt::datagram::testing {
namespace {

using protocol::FragmentBuffer;
using protocol::FragmentedSerializedMessage;
using protocol::Kcp;
using Level = protocol::KcpPacketizer::Level;
using Version = ProtocolSettings_Kcp::Version;

// With min_rto_ms at 0 the connection picks its own minimum: the tests below see 30 ms with fast
// retransmission and 100 ms without it.
KcpParameters Parameters(std::uint32_t multiplex = 4) {
  KcpParameters p;
  p.fast_retransmission = true;
  p.early_retransmission = true;
  p.non_concessional_flow_control = false;
  p.multiplex_level = multiplex;
  p.update_interval_ms = 10;
  p.min_rto_ms = 0;
  return p;
}

// Builds a message of a single fragment; SendErrorNamesTheStream appends two more to get a send
// that fails midway.
FragmentedSerializedMessage Message(std::uint64_t stream, const std::string& text) {
  FragmentedSerializedMessage m;
  m.stream_index = stream;
  m.fragments.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return m;
}

protocol::KcpPacketizer::Buffer Datagram(const std::vector<std::uint8_t>& bytes) {
  return protocol::KcpPacketizer::Buffer(bytes.data(), bytes.size());
}

// V0 and V1 are expected to run one stream more than the multiplex level, V2 exactly the level:
// level 4 makes 5 streams under V1 and 4 under V2.
TEST(KcpStreams, StreamCountFollowsVersionAndMultiplexLevel) {
  struct Case {
    Version version;
    std::uint32_t level;
    std::uint64_t streams;
  };
  for (const Case& c : {Case{Version::V2, 4, 4}, Case{Version::V1, 4, 5}, Case{Version::V0, 1, 2},
                        Case{Version::V2, 1, 1}}) {
    KcpSide side(Parameters(c.level), 1200, Level::kCompressed, c.version);
    ASSERT_TRUE(side.kcp) << side.error->message;
    EXPECT_EQ(side.kcp->NumStreams(), c.streams);
    // A stream's conv equals its index. The hand-built segments in later tests depend on this,
    // since their first argument is the conv that selects the stream.
    for (std::uint64_t i = 0; i < c.streams; ++i) EXPECT_EQ(side.kcp->control_block(i)->conv, i);
  }
}

TEST(KcpStreams, InvalidMultiplexLevelsAreRefused) {
  // 0xffffffff is worth its own case because adding 1 to it in 32 bits wraps to 0, so a limit
  // check made after such a sum would let it through.
  for (std::uint32_t level : {0u, 0xffffffffu, Kcp::kMaxMultiplexLevel + 1}) {
    KcpSide side(Parameters(level));
    ASSERT_FALSE(side.kcp);
    EXPECT_EQ(side.error->code, ErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(side.error->message, "invalid KCP multiplex level");
  }
}

TEST(KcpStreams, SmallMtuFailsStreamCreation) {
  // Stock ikcp_setmtu refuses an MTU below 50. The very first stream already fails, hence the 0 in
  // the message.
  KcpSide side(Parameters(), 49, Level::kPacked);
  ASSERT_FALSE(side.kcp);
  EXPECT_EQ(side.error->code, ErrorCode::TRANSPORT);
  EXPECT_EQ(side.error->message, "failed to create KCP stream 0: KCP initialization failed: setting MTU");
}

// Engine allocations numbered from 1; the n-th returns null.
int g_fail_at = 0;
int g_count = 0;
// The count is raised before it is compared, so with g_count starting at 0 a g_fail_at of 0
// matches no call. Both globals must be set before this function is installed.
void* FailingMalloc(std::size_t size) {
  if (++g_count == g_fail_at) return nullptr;
  return Allocator::Malloc(size);
}

TEST(KcpStreams, EngineAllocationFailureNamesTheStream) {
  // Runs ahead of the swap to FailingMalloc, so that one-time engine setup does not fall inside
  // the construction under test.
  protocol::EnsureIkcpIsInitialized();
  struct Case {
    // With three allocations per stream, numbers 1 to 3 belong to stream 0, 4 to 6 to stream 1 and
    // 7 to 9 to stream 2. So 4 and 5 hit stream 1's control block and output buffer, both reported
    // as creation, and 9 hits stream 2's MTU buffer.
    int fail_at;
    const char* message;
  };
  // Per stream: control block, output buffer, output buffer for the MTU.
  const Case cases[] = {
      {4, "failed to create KCP stream 1: KCP initialization failed: creation"},
      {5, "failed to create KCP stream 1: KCP initialization failed: creation"},
      {9, "failed to create KCP stream 2: KCP initialization failed: setting MTU"},
  };
  for (const Case& c : cases) {
    g_count = 0;
    g_fail_at = c.fail_at;
    ikcp_allocator(&FailingMalloc, &Allocator::Free);
    KcpSide side(Parameters());
    // The engine's allocator is global to the process. It is put back before the assertions
    // because a failing ASSERT leaves the test at once and would keep FailingMalloc in place for
    // later tests.
    ikcp_allocator(&Allocator::Malloc, &Allocator::Free);
    ASSERT_FALSE(side.kcp);
    EXPECT_EQ(side.error->code, ErrorCode::TRANSPORT);
    EXPECT_EQ(side.error->message, c.message);
  }
}

TEST(KcpStreams, SettingsAreLoggedAsCompactJson) {
  KcpParameters p = Parameters(3);
  p.min_rto_ms = 25;
  KcpSide side(p);
  ASSERT_TRUE(side.kcp);
  ASSERT_EQ(side.log.size(), 1u);
  // The keys stand in alphabetical order with no blanks, and the minimum RTO appears as
  // configured, 25, not as a derived value.
  EXPECT_EQ(side.log[0],
            "{\"kcp_disable_congestion_control\":false,\"kcp_early_retransmission\":true,"
            "\"kcp_fast_retransmission\":true,\"kcp_flush_interval_millis\":10,"
            "\"kcp_min_rto_millis\":25,\"kcp_multiplex_level\":3}");
}

TEST(KcpStreams, MaxMessageSizeIs127Segments) {
  KcpSide side(Parameters(), 1001, Level::kCompressed);
  ASSERT_TRUE(side.kcp);
  // Compressed packing takes one byte of the 1001, leaving an engine MTU of 1000. Less the 24-byte
  // KCP segment header that is 976 payload bytes, and 127 * 976 = 123952.
  EXPECT_EQ(side.kcp->MaxMessageSize(), 127u * 976u);
}

TEST(KcpStreams, BadStreamIdStopsTheDatagram) {
  KcpSide side(Parameters(4), 1200, Level::kPacked);
  ASSERT_TRUE(side.kcp);
  const auto good = Segment(1, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "one");
  // Level 4 gives streams 0 to 3, so 4 is the first id out of range. Placing it between two valid
  // segments separates what was handled before the failure from what came after it.
  const auto bad = Segment(4, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "x");
  const auto after = Segment(2, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "two");
  auto r = side.kcp->InputPayload(Datagram(Concat({good, bad, after})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(r.message(), "invalid KCP packet received: bad stream ID 4");
  ASSERT_EQ(side.received.size(), 1u);  // delivered before the failure: stays delivered
  EXPECT_EQ(side.received[0].stream, 1u);
  // A delivered message would leave this queue empty as well, so the single entry in side.received
  // is what rules out delivery of "two". This check rules out a message that was stored in the
  // engine and left there.
  EXPECT_EQ(side.kcp->control_block(2)->nrcv_que, 0u);
}

TEST(KcpStreams, EngineInputErrorNamesTheStream) {
  KcpSide side(Parameters(4), 1200, Level::kPacked);
  ASSERT_TRUE(side.kcp);
  // Stock KCP commands run from 81 to 84, so the engine refuses 99 although the stream id is
  // valid. Stream 0 is the one whose error text carries "(control)".
  auto r = side.kcp->InputPayload(Datagram(Segment(0, 99, 0, 128, 0, 0, 0)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(r.message(), "KCP stream 0 (control) input error");
  // The same connection still takes input after the failure on stream 0, and the new error names
  // the stream of the new segment.
  r = side.kcp->InputPayload(Datagram(Segment(3, 99, 0, 128, 0, 0, 0)));
  EXPECT_EQ(r.message(), "KCP stream 3 input error");
}

TEST(KcpStreams, MessagesTheEngineTookBeforeAnInputErrorAreDelivered) {
  // One unpacked datagram: a whole message, then a segment the engine
  // refuses. The message is stored and acknowledged, so the peer never
  // sends it again: it must reach the callback now, not wait for the
  // stream's next datagram.
  KcpSide side(Parameters(4), 1200, Level::kNone);
  ASSERT_TRUE(side.kcp);
  const auto good = Segment(1, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "kept");
  // Both segments carry conv 1, since ikcp_input also refuses a foreign conv; the command 99 is
  // then the sole reason for the error.
  const auto bad = Segment(1, 99, 0, 128, 0, 1, 0);
  auto r = side.kcp->InputPayload(Datagram(Concat({good, bad})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "KCP stream 1 input error");
  ASSERT_EQ(side.received.size(), 1u);
  EXPECT_EQ(side.received[0].stream, 1u);
  EXPECT_EQ(std::string(side.received[0].bytes.begin(), side.received[0].bytes.end()), "kept");
  // An empty queue shows that the message was taken out of the engine even though the input call
  // reported an error.
  EXPECT_EQ(side.kcp->control_block(1)->nrcv_que, 0u);
}

TEST(KcpStreams, ShortUnpackedDatagramHasNoStreamId) {
  KcpSide side(Parameters(4), 1200, Level::kNone);
  ASSERT_TRUE(side.kcp);
  // The stream id is the 4-byte conv at the start of a KCP segment, and three bytes cannot hold
  // it.
  auto r = side.kcp->InputPayload(Datagram({1, 2, 3}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(r.message(), "invalid KCP packet: couldn't parse stream ID");
  // The packetizer's own error passes unchanged.
  KcpSide packed(Parameters(4), 1200, Level::kPacked);
  // 23 bytes is one short of a KCP segment header, so not even an empty segment fits.
  r = packed.kcp->InputPayload(Datagram(std::vector<std::uint8_t>(23, 0)));
  EXPECT_EQ(r.message(), "failed to parse packed KCP packets");
}

TEST(KcpStreams, ZeroLengthMessageReachesTheCallbackEmpty) {
  KcpSide side(Parameters(4), 1200, Level::kPacked);
  ASSERT_TRUE(side.kcp);
  // A PUSH with fragment number 0 and no data is a complete message of size 0. The receive path
  // must tell it apart from "nothing ready", which ikcp_peeksize reports as a negative value.
  ASSERT_TRUE(side.kcp->InputPayload(Datagram(Segment(2, IKCP_CMD_PUSH, 0, 128, 0, 0, 0))).ok());
  ASSERT_EQ(side.received.size(), 1u);
  EXPECT_EQ(side.received[0].stream, 2u);
  EXPECT_TRUE(side.received[0].bytes.empty());
}

// One data segment on stream 0 flushed at `now`, acknowledged `rtt` later.
void SampleRtt(KcpSide& side, std::uint32_t rtt) {
  // Read before sending, because the flush gives the new segment this number and moves snd_nxt on.
  // The stream must have nothing else queued for the number to match.
  const std::uint32_t sn = side.kcp->control_block(0)->snd_nxt;
  ASSERT_TRUE(side.kcp->SendMessages(Message(0, "m")).ok());
  side.kcp->Flush();
  const auto sent_at = static_cast<std::uint32_t>(side.now);
  side.now += rtt;
  // The acknowledgement echoes the send time as its timestamp, so the engine measures now -
  // sent_at = rtt. The una of sn + 1 confirms the segment as received in order.
  ASSERT_TRUE(side.kcp->InputPayload(Datagram(Segment(0, IKCP_CMD_ACK, 0, 128, sent_at, sn, sn + 1))).ok());
}

TEST(KcpStreams, RtoEstimatorFirstSampleHitsTheFastFloor) {
  KcpSide side(Parameters(), 1200, Level::kPacked);
  ASSERT_TRUE(side.kcp);
  EXPECT_EQ(side.kcp->min_rto(), 30);
  // Before a sample arrives the stream holds KCP's default RTO of 200 ms, which the 30 ms minimum
  // does not lower.
  EXPECT_EQ(side.kcp->control_block(1)->rx_rto, 200);
  // The first sample sets the smoothed RTT to 5 and the variation to half of it, 2.5. The sum
  // comes to 5 + 10 = 15, which the minimum raises to 30.
  SampleRtt(side, 5);
  // max(30, 5 + max(4 * 2.5, 10))
  EXPECT_DOUBLE_EQ(side.kcp->rto_estimate(), 30);
  EXPECT_EQ(side.kcp->control_block(0)->rx_rto, 30);
  // Only the stream that saw the acknowledgement takes the new RTO.
  EXPECT_EQ(side.kcp->control_block(1)->rx_rto, 200);
  // Second sample 105: rttvar = 0.75 * 2.5 + 0.25 * 100 = 26.875,
  // srtt = 0.875 * 5 + 0.125 * 105 = 17.5, RTO = 17.5 + 107.5 = 125.
  SampleRtt(side, 105);
  EXPECT_DOUBLE_EQ(side.kcp->smoothed_rtt(), 17.5);
  // The deviation of 100 is measured from the old smoothed RTT, 105 - 5, so the variation must be
  // updated first. Taken from the new value 17.5 it would be 87.5 and the result 23.75.
  EXPECT_DOUBLE_EQ(side.kcp->rtt_variation(), 26.875);
  EXPECT_DOUBLE_EQ(side.kcp->rto_estimate(), 125);
  EXPECT_EQ(side.kcp->control_block(0)->rx_rto, 125);
}

TEST(KcpStreams, MinimumRtoDefaultsAndBounds) {
  KcpParameters slow = Parameters();
  slow.fast_retransmission = false;
  KcpSide a(slow, 1200, Level::kPacked);
  EXPECT_EQ(a.kcp->min_rto(), 100);
  EXPECT_EQ(a.kcp->control_block(0)->nodelay, 0u);

  KcpParameters huge = Parameters();
  // A minimum above 60000 ms is cut to 60000, both in the RTO the streams start with and in the
  // estimate after a sample.
  huge.min_rto_ms = 90000;
  KcpSide b(huge, 1200, Level::kPacked);
  for (std::uint64_t i = 0; i < b.kcp->NumStreams(); ++i) {
    EXPECT_EQ(b.kcp->control_block(i)->rx_rto, 60000);
  }
  SampleRtt(b, 5);
  EXPECT_DOUBLE_EQ(b.kcp->rto_estimate(), 60000);

  KcpParameters mid = Parameters();
  mid.min_rto_ms = 250;
  KcpSide c(mid, 1200, Level::kPacked);
  // A minimum above the 200 ms default raises the starting RTO, so 250 is in force before any
  // acknowledgement.
  EXPECT_EQ(c.kcp->control_block(0)->rx_rto, 250);
}

TEST(KcpStreams, EngineSettingsFollowTheParameters) {
  KcpParameters p = Parameters(2);
  p.early_retransmission = false;
  p.update_interval_ms = 3;  // written directly: no 10 ms clamp
  KcpSide side(p, 1200, Level::kCompressed);
  const IKCPCB* cb = side.kcp->control_block(1);
  EXPECT_EQ(cb->mtu, 1199u);
  EXPECT_EQ(cb->interval, 3u);
  EXPECT_EQ(cb->fastresend, 0);
  // The engine's own congestion window is off even with non_concessional_flow_control false; the
  // back-off works through snd_wnd instead, as the next test shows.
  EXPECT_EQ(cb->nocwnd, 1);
  EXPECT_EQ(cb->nodelay, 1u);
  EXPECT_EQ(cb->snd_wnd, (1u << 30) - 1);
  EXPECT_EQ(cb->rcv_wnd, (1u << 30) - 1);
  // The buffer allowance is per connection and split evenly, here between two streams.
  EXPECT_EQ(cb->rcv_cap, Kcp::kBufferedSegmentsPerConnection / 2);
  // Stock ikcp_flush returns without sending until this flag is set, which ikcp_update normally
  // does. Setting it at creation lets a flush work right away.
  EXPECT_EQ(cb->updated, 1u);
}

// A gauge's value times 10^6, rounded; -1 when it is not sampled.
std::int64_t GaugeMicros(const InternalMetrics::MetricSamples& samples, const std::string& name) {
  for (const auto& g : samples.gauges) {
    if (name == g.key) return std::llround(g.value * 1e6);
  }
  return -1;
}

std::int64_t GaugeMicros(KcpSide& side, const std::string& name) {
  return GaugeMicros(side.metrics.GetMetricSamples(5000), name);
}

TEST(KcpStreams, RetransmissionBackOffHalvesEverySendWindow) {
  KcpSide side(Parameters(3), 1200, Level::kPacked);
  // This is stream 0's context, yet the counter it feeds belongs to the connection, so its reports
  // narrow the windows of all three streams. A second argument of 0 reports a retransmission, 1 an
  // acknowledgement.
  void* packet = side.kcp->control_block(0)->packet_user;
  auto send_windows = [&] {
    std::vector<std::uint32_t> out;
    for (std::uint64_t i = 0; i < side.kcp->NumStreams(); ++i) {
      out.push_back(side.kcp->control_block(i)->snd_wnd);
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) protocol::detail::PacketThunk(packet, 0);
  side.kcp->Update();
  EXPECT_EQ(send_windows(), std::vector<std::uint32_t>(3, ((1u << 30) - 1) >> 3));
  for (int i = 0; i < 40; ++i) protocol::detail::PacketThunk(packet, 0);
  side.now += 6000;
  side.kcp->Update();
  // 3 + 40 reports would make 43, but the counter stops at 31, which keeps the shift below the
  // width of a 32-bit window.
  EXPECT_EQ(side.kcp->retransmission_counter(), 31u);
  EXPECT_EQ(send_windows(), std::vector<std::uint32_t>(3, 1));
  // The gauge shows the bare shift, (2^30 - 1) >> 31 = 0, whereas the streams are given at least 1
  // so that they can still send.
  EXPECT_EQ(GaugeMicros(side, "kcp_congestion_control_window_size"), 0);
  // Each acknowledgement takes one off; at 30 the window is still 1.
  protocol::detail::PacketThunk(packet, 1);
  side.kcp->Update();
  EXPECT_EQ(send_windows()[0], 1u);
  protocol::detail::PacketThunk(packet, 1);
  side.kcp->Update();
  EXPECT_EQ(send_windows()[0], 1u);  // 2^30 - 1 >> 29
  protocol::detail::PacketThunk(packet, 1);
  side.kcp->Update();
  // The counter is now 28, and (2^30 - 1) >> 28 = 3.
  EXPECT_EQ(send_windows()[0], 3u);
  // 40 acknowledgements against a counter of 28 check that it stops at 0 and does not wrap.
  for (int i = 0; i < 40; ++i) protocol::detail::PacketThunk(packet, 1);
  side.kcp->Update();
  EXPECT_EQ(side.kcp->retransmission_counter(), 0u);
  EXPECT_EQ(send_windows()[2], (1u << 30) - 1);
}

TEST(KcpStreams, MetricsReportEveryPeriod) {
  KcpSide side(Parameters(2), 1200, Level::kPacked);
  side.kcp->Update();  // not yet due: the first report comes after the creation time
  EXPECT_EQ(GaugeMicros(side, "kcp_congestion_control_window_size"), 0);
  SampleRtt(side, 40);
  side.now += 1;
  side.kcp->Update();
  // One snapshot serves the checks below, because histogram counts already read do not show up
  // again in a later one.
  const auto samples = side.metrics.GetMetricSamples(5000);
  // A first sample of 40 ms gives a smoothed RTT of 0.04 s and a variation of half that, hence
  // 40000 and 20000.
  EXPECT_EQ(GaugeMicros(samples, "kcp_smoothed_round_trip_time_seconds"), 40000);
  EXPECT_EQ(GaugeMicros(samples, "kcp_round_trip_time_variation_seconds"), 20000);
  EXPECT_EQ(GaugeMicros(samples, "kcp_congestion_control_window_size"),
            static_cast<std::int64_t>((1ull << 30) - 1) * 1000000);
  bool histogram = false;
  for (const auto& h : samples.histograms) {
    if (std::string(h.key) != "kcp_resends_by_packet") continue;
    histogram = true;
    ASSERT_GE(h.buckets.size(), 3u);
    EXPECT_EQ(h.buckets[0].upper_bound, 0);
    EXPECT_EQ(h.buckets[0].count, 1u);  // one segment acknowledged at its first transmission
    EXPECT_EQ(h.buckets[1].count, 0u);
  }
  EXPECT_TRUE(histogram);
  // The next report waits a whole period.
  SampleRtt(side, 40);
  // Only 140 ms have passed since the last report, so the second segment's count is still held
  // back and the new snapshot shows zeros.
  side.now += 100;
  side.kcp->Update();
  for (const auto& h : side.metrics.GetMetricSamples(5000).histograms) {
    if (std::string(h.key) == "kcp_resends_by_packet") {
      for (const auto& b : h.buckets) EXPECT_EQ(b.count, 0u);
    }
  }
}

TEST(KcpStreams, SendErrorNamesTheStream) {
  KcpSide side(Parameters(2), 1200, Level::kPacked);
  const std::string too_big(side.kcp->MaxMessageSize() + 1, 'x');
  FragmentedSerializedMessage m = Message(1, "first");
  m.fragments.emplace_back(reinterpret_cast<const std::uint8_t*>(too_big.data()), too_big.size());
  m.fragments.emplace_back(reinterpret_cast<const std::uint8_t*>("z"), 1);
  auto r = side.kcp->SendMessages(std::move(m));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(r.message(), "KCP stream 1 send error");
  // Fragments enter the engine one by one and the failure stops the loop: "first" stays queued,
  // the oversized one is refused, and "z" is not tried.
  EXPECT_EQ(ikcp_waitsnd(side.kcp->control_block(1)), 1);  // "first" only
  const std::string largest(side.kcp->MaxMessageSize(), 'x');
  EXPECT_TRUE(side.kcp->SendMessages(Message(0, largest)).ok());
}

TEST(KcpStreams, FlushSendsThroughThePacketizer) {
  KcpSide side(Parameters(3), 1200, Level::kPacked);
  ASSERT_TRUE(side.kcp->SendMessages(Message(0, "zero")).ok());
  ASSERT_TRUE(side.kcp->SendMessages(Message(2, "two")).ok());
  // Flushes stream 2 alone; "zero" stays queued in stream 0 until the later call without an
  // argument.
  side.kcp->Flush(2);
  ASSERT_TRUE(side.packetizer.Flush().ok());
  auto first = side.TakeDatagrams();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(Parse(first[0]).size(), 1u);
  EXPECT_EQ(Parse(first[0])[0].conv, 2u);
  EXPECT_EQ(Parse(first[0])[0].ts, 1000u);
  side.now = 1100;  // before stream 2's segment is due again
  // Stream 2's segment went out at 1000 with an RTO of 200, so it is not due again before 1200.
  // Stream 0's segment gets the time of this flush, not that of SendMessages.
  side.kcp->Flush();
  ASSERT_TRUE(side.packetizer.Flush().ok());
  auto second = side.TakeDatagrams();
  ASSERT_EQ(second.size(), 1u);
  auto segments = Parse(second[0]);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].conv, 0u);
  EXPECT_EQ(segments[0].ts, 1100u);
}

}  // namespace
}  // namespace quendalith::shunt::datagram::testing
