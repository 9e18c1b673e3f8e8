/*
 * Drives one engine, or a pair of them, in memory on a hand-set clock and checks the bytes sent,
 * the fields of the control block and the messages delivered. Each KcpEnd collects its engine's
 * output as datagrams; Segment and Concat build what a peer would send, and Parse takes captured
 * datagrams apart. An end sends nothing before its first ikcp_update; after that the tests either
 * call ikcp_update or set `current` and call ikcp_flush directly. TakeSent empties the captured
 * output, so a later check sees only what was sent since.
 */
#include "shunt/datagram/ikcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "shunt/datagram/testing/ikcp.h"

namespace quendalith::shunt::datagram::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Delivers everything each end has sent to the other, until both are quiet.
void Exchange(KcpEnd& a, KcpEnd& b) {
  // Both outputs are taken before either is delivered, so replies travel in the next round. The
  // flushes send the acknowledgements and whatever the windows now permit. The clock is not moved
  // here, and the round limit ends an exchange that never falls quiet, without reporting a failure
  // itself.
  for (int round = 0; round < 100; ++round) {
    auto from_a = a.TakeSent();
    auto from_b = b.TakeSent();
    if (from_a.empty() && from_b.empty()) return;
    for (const auto& d : from_a) ASSERT_EQ(b.Input(d), 0);
    for (const auto& d : from_b) ASSERT_EQ(a.Input(d), 0);
    ikcp_flush(a.kcp);
    ikcp_flush(b.kcp);
  }
}

std::vector<std::uint32_t> SendBufferFastacks(IKCPCB* kcp) {
  std::vector<std::uint32_t> out;
  // The casts hold because `node` is the first member of IKCPSEG. The list is circular, so the
  // walk ends at the sentinel inside the control block and not at null.
  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    out.push_back(reinterpret_cast<IKCPSEG*>(p)->fastack);
  }
  return out;
}

// Call it only while the send buffer holds a segment: on an empty list `next` is the sentinel
// itself, and the cast would read fields of the control block as a segment.
IKCPSEG* FirstInSendBuffer(IKCPCB* kcp) { return reinterpret_cast<IKCPSEG*>(kcp->snd_buf.next); }

TEST(KcpEngine, DataSegmentLayoutIsLittleEndianByteForByte) {
  KcpEnd end(1);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  // Presetting the counters gives the segment sn 5 and una 3. snd_una moves together with snd_nxt,
  // as otherwise five segments that do not exist would count as in flight.
  end.kcp->snd_una = end.kcp->snd_nxt = 5;
  end.kcp->rcv_nxt = 3;
  ASSERT_EQ(end.Send("hi"), 0);
  // The first update flushes at once, so the timestamp is 1000, or 0x3e8. The 0x80 in the window
  // field is the default receive window of 128.
  ikcp_update(end.kcp, 1000);
  ASSERT_EQ(end.sent.size(), 1u);
  const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x51, 0x00, 0x80, 0x00, 0xe8,
                          0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00,
                          0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69};
  EXPECT_EQ(end.sent[0], expected);
  EXPECT_EQ(ikcp_getconv(end.sent[0].data()), 1u);
}

TEST(KcpEngine, AcknowledgementEchoesTimestampAndFeedsRttToTheCallback) {
  KcpEnd sender(7), receiver(7);
  ikcp_nodelay(sender.kcp, 1, 10, 0, 1);
  ikcp_update(sender.kcp, 1000);
  ikcp_update(receiver.kcp, 1000);
  ASSERT_EQ(sender.Send("x"), 0);
  ikcp_flush(sender.kcp);
  auto data = sender.TakeSent();
  ASSERT_EQ(data.size(), 1u);
  receiver.kcp->current = 1010;
  ASSERT_EQ(receiver.Input(data[0]), 0);
  ikcp_flush(receiver.kcp);
  auto ack = receiver.TakeSent();
  ASSERT_EQ(ack.size(), 1u);
  auto segments = Parse(ack[0]);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].cmd, IKCP_CMD_ACK);
  EXPECT_EQ(segments[0].ts, 1000u);
  EXPECT_EQ(segments[0].sn, 0u);
  EXPECT_EQ(segments[0].una, 1u);
  EXPECT_EQ(segments[0].wnd, 127u);  // one message waiting in the receive queue
  // The sample is the sender's clock minus the echoed timestamp, 1042 - 1000 = 42. The receiver's
  // own clock, 1010, plays no part, so the two ends need no common time. The 84 is what the end's
  // timeout callback made of 42, stored unchanged.
  sender.kcp->current = 1042;
  ASSERT_EQ(sender.Input(ack[0]), 0);
  EXPECT_EQ(sender.rtts, std::vector<std::int32_t>{42});
  EXPECT_EQ(sender.kcp->rx_rto, 84);
  EXPECT_EQ(ikcp_waitsnd(sender.kcp), 0);
  EXPECT_EQ(sender.histogram[0], 1u);
}

TEST(KcpEngine, MessageSegmentLimitIs127) {
  KcpEnd a, b;
  const int mss = static_cast<int>(a.kcp->mss);
  ASSERT_EQ(mss, 1376);
  std::string largest(static_cast<std::size_t>(127 * mss), 'q');
  // A full segment holds 1376 bytes, which is 24 more than a multiple of 26, so neighbouring
  // segments start at different letters and swapping them would change the text.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>('a' + i % 26);
  // 127 * 1376 is 174752 bytes; one more byte would need a 128th segment. The refusal comes before
  // anything is queued, which the zero from ikcp_waitsnd shows.
  EXPECT_EQ(ikcp_send(a.kcp, largest.data(), 127 * mss + 1), -2);
  EXPECT_EQ(ikcp_waitsnd(a.kcp), 0);
  ASSERT_EQ(a.Send(largest), 0);
  EXPECT_EQ(ikcp_waitsnd(a.kcp), 127);
  EXPECT_EQ(ikcp_send(a.kcp, largest.data(), -1), -1);

  ikcp_wndsize(a.kcp, 256, 256);
  ikcp_wndsize(b.kcp, 256, 256);
  ikcp_nodelay(a.kcp, 1, 10, 0, 1);
  ikcp_update(a.kcp, 0);
  ikcp_update(b.kcp, 0);
  Exchange(a, b);
  EXPECT_EQ(ikcp_peeksize(b.kcp), 127 * mss);
  EXPECT_EQ(ikcp_peeksize_packets(b.kcp), 127);
  auto got = b.ReceiveAll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], largest);
}

// An empty message still needs a segment of its own, or the receiver could not learn of it. The
// result 0 therefore means that an empty message is there, while -1 means that none is.
TEST(KcpEngine, EmptyMessageTravelsAsOneEmptySegment) {
  KcpEnd a, b;
  ikcp_nodelay(a.kcp, 1, 10, 0, 1);
  ikcp_update(a.kcp, 0);
  ikcp_update(b.kcp, 0);
  ASSERT_EQ(a.Send(""), 0);
  EXPECT_EQ(a.kcp->nsnd_que, 1u);
  ikcp_flush(a.kcp);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].size(), 24u);
  Exchange(a, b);
  EXPECT_EQ(ikcp_peeksize(b.kcp), 0);
  char dummy = 0;
  EXPECT_EQ(ikcp_recv(b.kcp, &dummy, 0), 0);
  EXPECT_EQ(ikcp_recv(b.kcp, &dummy, 0), -1);
}

TEST(KcpEngine, InputStopsAtUnknownCommandAfterApplyingEarlierSegments) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  ikcp_update(end.kcp, 100);
  ASSERT_EQ(end.Send("a"), 0);
  ikcp_flush(end.kcp);
  ASSERT_EQ(ikcp_waitsnd(end.kcp), 1);
  // All three segments travel in one datagram. The acknowledgement empties the send buffer and "z"
  // is queued before command 99 stops the parsing, so a negative result does not mean that the
  // input had no effect.
  const Bytes input = Concat({Segment(3, IKCP_CMD_ACK, 0, 128, 100, 0, 0),
                              Segment(3, IKCP_CMD_PUSH, 0, 128, 100, 0, 0, "z"),
                              Segment(3, 99, 0, 128, 0, 0, 0)});
  EXPECT_EQ(end.Input(input), -3);
  EXPECT_EQ(ikcp_waitsnd(end.kcp), 0);
  EXPECT_EQ(end.ReceiveAll(), std::vector<std::string>{"z"});
}

TEST(KcpEngine, MalformedInputIsRefusedWithItsCode) {
  struct Case {
    const char* name;
    Bytes bytes;
    int expected;
  };
  // The values sit right at the limits: 23 bytes is one short of a header, "ab" claims 3 bytes
  // while carrying 2, 2^31 is the first length refused for its size alone, and 80 and 85 enclose
  // the valid commands 81 to 84.
  const std::vector<Case> cases = {
      {"shorter than a header", Bytes(23, 0), -1},
      {"foreign conversation", Segment(9, IKCP_CMD_ACK, 0, 1, 0, 0, 0), -1},
      {"length past the end", Segment(3, IKCP_CMD_PUSH, 0, 1, 0, 0, 0, "ab", 3), -2},
      {"length of 2^31", Segment(3, IKCP_CMD_PUSH, 0, 1, 0, 0, 0, "", 0x80000000LL), -2},
      {"command below the range", Segment(3, 80, 0, 1, 0, 0, 0), -3},
      {"command above the range", Segment(3, 85, 0, 1, 0, 0, 0), -3},
  };
  for (const Case& c : cases) {
    KcpEnd end(3);
    EXPECT_EQ(end.Input(c.bytes), c.expected) << c.name;
  }
  KcpEnd end(3);
  EXPECT_EQ(ikcp_input(end.kcp, nullptr, 100), -1);
}

// Nothing is flushed during this test, so ackcount keeps adding up. A duplicate has to be
// acknowledged again because the first acknowledgement may have been lost, and without a new one
// the sender would go on resending.
TEST(KcpEngine, DuplicateIsAckedAgainButStoredOnceAndOutOfWindowIsIgnored) {
  KcpEnd end(3);
  ikcp_update(end.kcp, 0);
  const Bytes data = Segment(3, IKCP_CMD_PUSH, 0, 128, 5, 1, 0, "dup");
  ASSERT_EQ(end.Input(data), 0);
  ASSERT_EQ(end.Input(data), 0);
  EXPECT_EQ(end.kcp->ackcount, 2u);
  EXPECT_EQ(end.kcp->nrcv_buf, 1u);
  // rcv_nxt 0 + receive window 128: sn 128 is outside.
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 5, 128, 0, "far")), 0);
  // A segment outside the window must not be acknowledged: the sender would drop its copy although
  // this end never stored one.
  EXPECT_EQ(end.kcp->ackcount, 2u);
  EXPECT_EQ(end.kcp->nrcv_buf, 1u);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 5, 0, 0, "first")), 0);
  EXPECT_EQ(end.ReceiveAll(), (std::vector<std::string>{"first", "dup"}));
  // Delivered already: acknowledged again, not stored.
  ASSERT_EQ(end.Input(data), 0);
  EXPECT_EQ(end.kcp->ackcount, 4u);
  EXPECT_EQ(end.kcp->nrcv_buf + end.kcp->nrcv_que, 0u);
}

TEST(KcpEngine, FastAcksCountAgainstTheLargestAcknowledgement) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  ikcp_update(end.kcp, 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  ASSERT_EQ(end.kcp->nsnd_buf, 10u);
  // Both acknowledgements arrive in one input, which counts once against the larger number, 7.
  // Passed as two inputs they would raise segments 0 to 4 twice. The una of 0 keeps everything but
  // 5 and 7 in the send buffer.
  const Bytes acks = Concat({Segment(3, IKCP_CMD_ACK, 0, 128, 0, 7, 0),
                             Segment(3, IKCP_CMD_ACK, 0, 128, 0, 5, 0)});
  ASSERT_EQ(end.Input(acks), 0);
  // Left: 0 1 2 3 4 6 8 9; all before 7 once, none after it.
  EXPECT_EQ(SendBufferFastacks(end.kcp), (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(end.acks, 2u);
}

TEST(KcpEngine, FastResendAfterTwoLaterAcks) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 2, 1);
  end.fixed_rto = 1000;
  ikcp_update(end.kcp, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  end.TakeSent();
  // Two separate inputs are needed to raise segment 0 to the limit of 2, since one input raises a
  // segment at most once. Segment 3 has no later acknowledgement, so it is not resent, and at time
  // 5 no timeout is due either.
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_ACK, 0, 128, 0, 1, 0)), 0);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_ACK, 0, 128, 0, 2, 0)), 0);
  end.kcp->current = 5;
  ikcp_flush(end.kcp);
  auto out = end.TakeSent();
  ASSERT_EQ(out.size(), 1u);
  auto segments = Parse(out[0]);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].sn, 0u);
  EXPECT_EQ(segments[0].ts, 5u);
  EXPECT_EQ(end.resends, 1u);
  EXPECT_EQ(FirstInSendBuffer(end.kcp)->xmit, 2u);
  // Sequence 0..3 in flight: threshold max(4 / 2, 2) = 2, window 2 + resend limit 2.
  EXPECT_EQ(end.kcp->ssthresh, 2u);
  EXPECT_EQ(end.kcp->cwnd, 4u);
}

// A flush before any sent segment can be due sends only what it moves
// from the queue, without walking the send buffer. Checked against a twin
// forced to walk it every time (as if a fast resend were pending): with
// the same sends, acknowledgements (some lost, some out of order) and
// clock, both put the same bytes on the wire and count the same resends.
struct FlushTwinCase {
  const char* name;
  int nodelay;
  int fastresend;
  std::int32_t fixed_rto;
  std::uint32_t seed;
};

TEST(KcpEngine, FlushWithoutDueSegmentsSendsWhatAFullWalkSends) {
  const FlushTwinCase cases[] = {
      {"fast resend, short RTO", 1, 2, 7, 1},
      {"fast resend after one, normal mode", 0, 1, 20, 2},
      {"no fast resend", 1, 0, 5, 3},
      {"long RTO, many acks", 1, 2, 200, 4},
  };
  for (const FlushTwinCase& c : cases) {
    SCOPED_TRACE(c.name);
    KcpEnd fast(3);
    KcpEnd full(3);
    std::uint32_t random = c.seed;
    // The generator wraps modulo 2^32 and so gives the same steps on every platform. The shift
    // drops the low bits, which repeat after short periods in such a generator. Each draw is made
    // once and used for both twins, as separate draws would make them diverge.
    auto next = [&random](std::uint32_t bound) {
      random = random * 1103515245u + 12345u;
      return (random >> 8) % bound;
    };
    for (KcpEnd* end : {&fast, &full}) {
      ikcp_nodelay(end->kcp, c.nodelay, 10, c.fastresend, 1);
      end->fixed_rto = c.fixed_rto;
      ikcp_update(end->kcp, 0);
    }
    std::uint32_t now = 0;
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t action = next(10);
      if (action < 4) {
        const std::string message(1 + next(3000), static_cast<char>('a' + step % 26));
        ASSERT_EQ(fast.Send(message), 0);
        ASSERT_EQ(full.Send(message), 0);
      } else if (action < 7 && fast.kcp->snd_nxt != fast.kcp->snd_una) {
        // An acknowledgement of some segment in flight, with or without
        // moving una.
        const std::uint32_t in_flight = fast.kcp->snd_nxt - fast.kcp->snd_una;
        const std::uint32_t sn = fast.kcp->snd_una + next(in_flight);
        // One time in four una moves past sn and so acknowledges everything up to it; otherwise
        // only sn itself goes and a gap may stay before it, which builds up fast-resend counts.
        // Reading the numbers from `fast` alone is enough while the twins agree.
        const std::uint32_t una = next(4) == 0 ? sn + 1 : fast.kcp->snd_una;
        const Bytes ack = Segment(3, IKCP_CMD_ACK, 0, 4096, now, sn, una);
        ASSERT_EQ(fast.Input(ack), 0);
        ASSERT_EQ(full.Input(ack), 0);
      } else {
        now += next(12);
        fast.kcp->current = now;
        full.kcp->current = now;
        // Set before every flush, so that this twin looks at its whole send buffer even when
        // resend_floor has not been reached.
        full.kcp->fastack_due = 1;
        ikcp_flush(fast.kcp);
        ikcp_flush(full.kcp);
        ASSERT_EQ(fast.TakeSent(), full.TakeSent()) << "step " << step;
      }
    }
    EXPECT_EQ(fast.resends, full.resends);
    // Without any resend the twins would agree trivially, so each case has to produce some.
    EXPECT_GT(full.resends, 0u);
    EXPECT_EQ(fast.acks, full.acks);
  }
}

TEST(KcpEngine, WindowFieldSaturatesInsteadOfWrapping) {
  struct Case {
    std::uint32_t rcv_wnd;
    std::uint32_t rcv_cap;
    std::uint32_t queued;
    std::uint32_t expected;
  };
  // The expected value is min(rcv_wnd, rcv_cap) minus the queued count, held at 65535. In the
  // first case the cap decides: 4096 - 10 = 4086. In the third, 65546 - 10 = 65536 would not fit
  // 16 bits, while in the fourth 65545 - 10 = 65535 just does.
  const std::vector<Case> cases = {
      {1073741823u, IKCP_RCV_CAP_DEFAULT, 10, IKCP_RCV_CAP_DEFAULT - 10},
      {1073741823u, 1u << 20, 10, 65535},
      // 0x10000 free segments once read as 0: a false zero window.
      {0x10000 + 10, 1u << 20, 10, 65535},
      {0xffff + 10, 1u << 20, 10, 65535},
      {200, 1u << 20, 10, 190},
      {200, 1u << 20, 200, 0},
  };
  for (const Case& c : cases) {
    KcpEnd end(3);
    end.kcp->rcv_wnd = c.rcv_wnd;
    end.kcp->rcv_cap = c.rcv_cap;
    end.kcp->nrcv_que = c.queued;  // only counted by the window field
    ikcp_update(end.kcp, 0);
    // A window query makes the next flush answer with an announcement, which puts the field on the
    // wire without any data.
    ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_WASK, 0, 128, 0, 0, 0)), 0);
    ikcp_flush(end.kcp);
    ASSERT_EQ(end.sent.size(), 1u);
    auto segments = Parse(end.sent[0]);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].cmd, IKCP_CMD_WINS);
    EXPECT_EQ(segments[0].wnd, c.expected) << c.rcv_wnd << " " << c.queued;
    // The count was raised without putting segments in the list, so it goes back to match the
    // empty queue before the end is destroyed.
    end.kcp->nrcv_que = 0;
  }
}

TEST(KcpEngine, CheckMovesTheFlushTimeSoUpdateReallyFlushes) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 100, 0, 1);
  end.kcp->rx_rto = 50;
  ikcp_update(end.kcp, 0);
  ASSERT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  // If ikcp_check only reported 50 and left ts_flush at 100, a caller that slept until 50 would
  // find its update doing nothing, and the resend would wait for the regular flush.
  end.TakeSent();
  // Next flush time 100, the segment due at 50: check says 50 and moves it.
  EXPECT_EQ(ikcp_check(end.kcp, 20), 50u);
  EXPECT_EQ(end.kcp->ts_flush, 50u);
  ikcp_update(end.kcp, 50);
  EXPECT_EQ(end.TakeSent().size(), 1u);
  EXPECT_EQ(end.resends, 1u);
  // Now due at 50 + 75 = 125 while the next flush is at 150: a check at 130
  // finds it overdue, answers 130 and makes the update at 130 flush.
  EXPECT_EQ(end.kcp->ts_flush, 150u);
  EXPECT_EQ(ikcp_check(end.kcp, 130), 130u);
  EXPECT_EQ(end.kcp->ts_flush, 130u);
  ikcp_update(end.kcp, 130);
  EXPECT_EQ(end.TakeSent().size(), 1u);
  EXPECT_EQ(end.resends, 2u);
}

TEST(KcpEngine, UpdateFlushesOncePerIntervalAndResyncsAfterAJump) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  ikcp_update(end.kcp, 1000);
  EXPECT_EQ(end.kcp->ts_flush, 1010u);
  ASSERT_EQ(end.Send("a"), 0);
  ikcp_update(end.kcp, 1005);  // not yet
  EXPECT_TRUE(end.sent.empty());
  ikcp_update(end.kcp, 1010);
  EXPECT_EQ(end.TakeSent().size(), 1u);
  EXPECT_EQ(end.kcp->ts_flush, 1020u);
  // Late by more than an interval: the next flush is an interval from now.
  ASSERT_EQ(end.Send("b"), 0);
  // The scheduled flush was 1020; one interval later is 1030, which has passed as well, so the
  // schedule restarts at 1045 + 10 instead of catching up on missed flushes.
  ikcp_update(end.kcp, 1045);
  EXPECT_EQ(end.TakeSent().size(), 1u);
  EXPECT_EQ(end.kcp->ts_flush, 1055u);
  // A clock jump of 10 s or more either way resynchronises instead of
  // flushing in a burst or stalling.
  ikcp_update(end.kcp, 100000);
  EXPECT_EQ(end.kcp->ts_flush, 100010u);
  ikcp_update(end.kcp, 50000);
  EXPECT_EQ(end.kcp->ts_flush, 50010u);
  EXPECT_EQ(ikcp_check(end.kcp, 70000), 70000u);
}

TEST(KcpEngine, CheckBeforeFirstUpdateReturnsNow) {
  KcpEnd end(3);
  // Before the first update there is no flush schedule, so the answer is the time passed in, which
  // tells the caller to update at once.
  EXPECT_EQ(ikcp_check(end.kcp, 1234), 1234u);
  ikcp_flush(end.kcp);  // no-op before the first update
  ASSERT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  EXPECT_TRUE(end.sent.empty());
}

// A peer picks the fragment numbers: one above the largest message would
// wait for more segments than the queue holds, and a run that does not
// count down by one would join or split messages. Both are refused, never
// a silent stall; the whole messages before them are still handed out.
TEST(KcpEngine, FragmentNumbersOutOfRangeOrNotCountingDownAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::string>> segments;  // frg, data in sn order
    int expected;                                                 // last input's result
    std::vector<std::string> delivered;
  };
  // Number 126 opens a message of 127 segments, which is allowed: the input succeeds, but nothing
  // is delivered because the rest has not come. In the run 3, 1 the second segment should carry 2,
  // so only the "ok" before it comes out.
  const std::vector<Case> cases = {
      {"fragment number 255", {{0, "ok"}, {255, "x"}}, -4, {"ok"}},
      {"fragment number 127", {{127, "x"}}, -4, {}},
      {"fragment number 126 (the largest message)", {{126, "x"}}, 0, {}},
      {"a run that skips a number", {{0, "ok"}, {3, "a"}, {1, "b"}}, -4, {"ok"}},
      {"a run that counts up", {{1, "a"}, {2, "b"}}, -4, {}},
      {"a run that counts down by one", {{2, "a"}, {1, "b"}, {0, "c"}}, 0, {"abc"}},
  };
  for (const Case& c : cases) {
    KcpEnd end(3);
    ikcp_update(end.kcp, 0);
    int result = 0;
    for (std::uint32_t sn = 0; sn < c.segments.size(); ++sn) {
      result = end.Input(
          Segment(3, IKCP_CMD_PUSH, c.segments[sn].first, 128, 0, sn, 0, c.segments[sn].second));
      if (sn + 1 < c.segments.size()) {
        ASSERT_EQ(result, 0) << c.name;
      }
    }
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(end.ReceiveAll(), c.delivered) << c.name;
    // A broken run was acknowledged already: the stream stays refused.
    if (c.expected == 0 || c.segments.back().first >= IKCP_MAX_FRAGMENTS) continue;
    EXPECT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0,
                                static_cast<std::uint32_t>(c.segments.size()), 0, "z")),
              -4)
        << c.name;
  }
}

TEST(KcpEngine, PeeksizePacketsAndCompleteMessageCount) {
  KcpEnd end(3);
  ikcp_update(end.kcp, 0);
  EXPECT_EQ(ikcp_nrcv_que_msgs(end.kcp), 0u);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 2, 128, 0, 0, 0, "ab")), 0);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 1, 128, 0, 1, 0, "cd")), 0);
  // The first segment's number 2 says that three are needed and only two are queued, so there is
  // no size to report yet. ikcp_recv tells this apart from an empty queue with -2 instead of -1.
  EXPECT_EQ(ikcp_peeksize_packets(end.kcp), -1);
  EXPECT_EQ(ikcp_peeksize(end.kcp), -1);
  EXPECT_EQ(ikcp_nrcv_que_msgs(end.kcp), 0u);
  char buffer[16];
  EXPECT_EQ(ikcp_recv(end.kcp, buffer, sizeof buffer), -2);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 2, 0, "e")), 0);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 3, 0, "fg")), 0);
  EXPECT_EQ(ikcp_peeksize_packets(end.kcp), 3);
  EXPECT_EQ(ikcp_peeksize(end.kcp), 5);
  EXPECT_EQ(ikcp_nrcv_que_msgs(end.kcp), 2u);
  // A buffer that is too small leaves the message queued: the next call still gets all 5 bytes,
  // "ab", "cd" and "e" joined.
  EXPECT_EQ(ikcp_recv(end.kcp, buffer, 4), -3);
  EXPECT_EQ(ikcp_recv(end.kcp, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_EQ(ikcp_nrcv_que_msgs(end.kcp), 1u);
  EXPECT_EQ(ikcp_recv(end.kcp, nullptr, 2), 2);  // a null buffer discards
  EXPECT_EQ(ikcp_nrcv_que_msgs(end.kcp), 0u);
  EXPECT_EQ(ikcp_recv(end.kcp, buffer, sizeof buffer), -1);
}

TEST(KcpEngine, RtoComesFromTheCallbackWithoutFloor) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  end.fixed_rto = 5;
  ikcp_update(end.kcp, 0);
  ASSERT_EQ(end.Send("a"), 0);
  ikcp_flush(end.kcp);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_ACK, 0, 128, 0, 0, 1)), 0);
  EXPECT_EQ(end.kcp->rx_rto, 5);
  ASSERT_EQ(end.Send("b"), 0);
  end.kcp->current = 100;
  ikcp_flush(end.kcp);
  // The callback's 5 ms reaches the segment as it is, so it is due at 100 + 5 = 105. A minimum
  // inside the engine would show up here; any floor is up to the callback.
  EXPECT_EQ(FirstInSendBuffer(end.kcp)->rto, 5u);
  EXPECT_EQ(FirstInSendBuffer(end.kcp)->resendts, 105u);
}

// Retransmission times of one never-acknowledged segment.
std::vector<std::uint32_t> RetransmissionTimes(int nodelay, int count) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, nodelay, 10, 0, 1);
  // Set before the send, because a segment takes over the RTO when it is first transmitted. No
  // acknowledgement arrives, so the callback never replaces the 200.
  end.kcp->rx_rto = 200;
  ikcp_update(end.kcp, 0);
  EXPECT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  EXPECT_EQ(end.TakeSent().size(), 1u);
  std::vector<std::uint32_t> times;
  // Flushing directly at every millisecond gives exact times, where ikcp_update would round them
  // to the 10 ms interval. The upper limit ends the loop if the resends stop coming.
  for (std::uint32_t t = 1; times.size() < static_cast<std::size_t>(count) && t < 100000; ++t) {
    end.kcp->current = t;
    ikcp_flush(end.kcp);
    if (!end.TakeSent().empty()) times.push_back(t);
  }
  EXPECT_EQ(end.resends, static_cast<std::uint64_t>(count));
  EXPECT_EQ(FirstInSendBuffer(end.kcp)->xmit, static_cast<std::uint32_t>(count + 1));
  return times;
}

TEST(KcpEngine, RetransmissionBacksOffByTheCurrentRto) {
  // Normal mode: first wait RTO + RTO/8, then the segment's RTO grows by the
  // whole current RTO each time: 225, +400, +600, +800.
  EXPECT_EQ(RetransmissionTimes(0, 4), (std::vector<std::uint32_t>{225, 625, 1225, 2025}));
  // No-delay mode: no extra first wait, growth by half the RTO: 200, +300, +400.
  EXPECT_EQ(RetransmissionTimes(1, 3), (std::vector<std::uint32_t>{200, 500, 900}));
}

TEST(KcpEngine, TimeoutLossCollapsesTheCongestionWindow) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 0, 0);
  end.kcp->rx_rto = 100;
  EXPECT_EQ(end.kcp->cwnd, 0u);
  ikcp_update(end.kcp, 0);
  EXPECT_EQ(end.kcp->cwnd, 1u);  // raised by the first flush
  for (int i = 0; i < 4; ++i) ASSERT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  EXPECT_EQ(end.kcp->nsnd_buf, 1u);
  // With a congestion window of 1 only one of the four messages has left the queue. Widening it by
  // hand puts the other three in flight, so that all four are overdue at 200 with an RTO of 100.
  end.kcp->cwnd = 4;
  end.kcp->current = 1;
  ikcp_flush(end.kcp);
  EXPECT_EQ(end.kcp->nsnd_buf, 4u);
  end.kcp->current = 200;
  ikcp_flush(end.kcp);
  EXPECT_EQ(end.resends, 4u);
  // The threshold is half of the 4 segments, which is also its minimum of 2. The window falls to
  // one segment, and incr, its counterpart in bytes, to one mss.
  EXPECT_EQ(end.kcp->ssthresh, 2u);
  EXPECT_EQ(end.kcp->cwnd, 1u);
  EXPECT_EQ(end.kcp->incr, end.kcp->mss);
  // Slow start: each ack that moves una adds one while below the threshold.
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_ACK, 0, 128, 0, 0, 1)), 0);
  EXPECT_EQ(end.kcp->cwnd, 2u);
}

// Without probing, a lost window announcement would stall the connection for good: the sender may
// not send, and the receiver has nothing to answer. The first flush that sees the zero window only
// starts the 7000 ms wait; the query goes out when it ends, and the wait then grows by half to
// 10500.
TEST(KcpEngine, ZeroRemoteWindowIsProbed) {
  KcpEnd end(3);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  ikcp_update(end.kcp, 0);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_WINS, 0, 0, 0, 0, 0)), 0);
  EXPECT_EQ(end.kcp->rmt_wnd, 0u);
  ASSERT_EQ(end.Send("m"), 0);
  ikcp_flush(end.kcp);
  EXPECT_TRUE(end.TakeSent().empty());  // window 0: nothing may be sent
  EXPECT_EQ(end.kcp->probe_wait, 7000u);
  end.kcp->current = 7000;
  ikcp_flush(end.kcp);
  auto out = end.TakeSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Parse(out[0])[0].cmd, IKCP_CMD_WASK);
  EXPECT_EQ(end.kcp->probe_wait, 10500u);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_WINS, 0, 5, 0, 0, 0)), 0);
  end.kcp->current = 7001;
  ikcp_flush(end.kcp);
  out = end.TakeSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Parse(out[0])[0].cmd, IKCP_CMD_PUSH);
  EXPECT_EQ(end.kcp->probe_wait, 0u);
}

TEST(KcpEngine, FlushPacksSegmentsUpToTheMtu) {
  KcpEnd end(3);
  ASSERT_EQ(ikcp_setmtu(end.kcp, 100), 0);
  EXPECT_EQ(ikcp_setmtu(end.kcp, 49), -1);
  EXPECT_EQ(end.kcp->mss, 76u);
  ikcp_nodelay(end.kcp, 1, 10, 0, 1);
  ikcp_update(end.kcp, 0);
  // Each message keeps its own segment, although a 76-byte segment could hold three of them.
  // Packing takes place only in the datagram, where a third segment would make 132 bytes.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(end.Send(std::string(20, 'x')), 0);
  ikcp_flush(end.kcp);
  // 44 bytes a segment: two per 100-byte buffer.
  ASSERT_EQ(end.sent.size(), 3u);
  EXPECT_EQ(end.sent[0].size(), 88u);
  EXPECT_EQ(end.sent[1].size(), 88u);
  EXPECT_EQ(end.sent[2].size(), 44u);
}

TEST(KcpEngine, WindowSettersKeepTheirRules) {
  KcpEnd end(3);
  // The zero leaves the send window at its default of 32, while 10 is raised to 128, enough for
  // the largest message of 127 segments.
  ikcp_wndsize(end.kcp, 0, 10);
  EXPECT_EQ(end.kcp->snd_wnd, 32u);
  EXPECT_EQ(end.kcp->rcv_wnd, 128u);
  ikcp_wndsize(end.kcp, 64, 1000);
  EXPECT_EQ(end.kcp->snd_wnd, 64u);
  EXPECT_EQ(end.kcp->rcv_wnd, 1000u);
  ikcp_nodelay(end.kcp, -1, 1, -1, -1);
  EXPECT_EQ(end.kcp->interval, 10u);
  ikcp_nodelay(end.kcp, 1, 9999, 3, 1);
  EXPECT_EQ(end.kcp->interval, 5000u);
  EXPECT_EQ(end.kcp->nodelay, 1u);
  EXPECT_EQ(end.kcp->fastresend, 3);
  EXPECT_EQ(end.kcp->nocwnd, 1);
}

// A peer announcing 2^30 - 1 segments of window may still only make us
// buffer min(window, cap) segments out of order.
TEST(KcpEngine, HugeReceiveWindowBuffersAtMostTheCap) {
  KcpEnd end(3);
  ikcp_wndsize(end.kcp, 1073741823, 1073741823);
  end.kcp->rcv_cap = 256;
  ikcp_update(end.kcp, 0);
  // Segment 0 is still missing, so the window covers 0 to 255 and only 1 to 255 are stored. The
  // other 1745 are dropped without acknowledgement, so a real sender would still hold them and
  // send them again.
  for (std::uint32_t sn = 1; sn <= 2000; ++sn) {
    ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, sn, 0, "d")), 0);
  }
  EXPECT_EQ(end.kcp->nrcv_buf, 255u);
  EXPECT_EQ(end.kcp->ackcount, 255u);  // only what was stored is acknowledged
  EXPECT_LE(end.kcp->rcv_ring_size, 256u);
  // The gap arrives: the queue takes at most the cap, the rest waits.
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "d")), 0);
  EXPECT_EQ(end.kcp->nrcv_que, 256u);
  EXPECT_EQ(end.kcp->nrcv_buf, 0u);
  EXPECT_EQ(end.ReceiveAll().size(), 256u);
}

TEST(KcpEngine, ThousandOutOfOrderSegmentsDeliverInOrder) {
  KcpEnd end(3);
  // The default window of 128 would drop segment 999, which arrives first. Nothing can be
  // delivered until segment 0 comes last and releases all 1000 at once.
  ikcp_wndsize(end.kcp, 2048, 2048);
  ikcp_update(end.kcp, 0);
  for (std::uint32_t sn = 1000; sn-- > 0;) {
    ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, sn, 0, std::to_string(sn))), 0);
  }
  auto got = end.ReceiveAll();
  ASSERT_EQ(got.size(), 1000u);
  for (std::uint32_t sn = 0; sn < 1000; ++sn) EXPECT_EQ(got[sn], std::to_string(sn));
}

TEST(KcpEngine, SequenceNumbersWrapAround) {
  KcpEnd a, b;
  ikcp_nodelay(a.kcp, 1, 10, 0, 1);
  // Sender and receiver must start from the same number. It lies 16 before the wrap, so m0 to m15
  // use the numbers up to 0xffffffff and m16 gets 0; comparing the numbers as plain unsigned
  // values would take m16 for an old segment.
  a.kcp->snd_una = a.kcp->snd_nxt = 0xfffffff0u;
  b.kcp->rcv_nxt = 0xfffffff0u;
  ikcp_update(a.kcp, 0);
  ikcp_update(b.kcp, 0);
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back("m" + std::to_string(i));
    ASSERT_EQ(a.Send(sent.back()), 0);
  }
  ikcp_flush(a.kcp);
  // Out of order across the wrap.
  auto out = a.TakeSent();
  std::reverse(out.begin(), out.end());
  for (const auto& d : out) ASSERT_EQ(b.Input(d), 0);
  ikcp_flush(b.kcp);
  Exchange(a, b);
  EXPECT_EQ(b.ReceiveAll(), sent);
}

TEST(KcpEngine, AllocatesThroughTheLibraryAllocator) {
  protocol::EnsureIkcpIsInitialized();
  testing_support::CountingAllocator counting;
  const auto before = counting.allocations();
  {
    KcpEnd end(3);
    ikcp_update(end.kcp, 0);
    ASSERT_EQ(end.Send("abc"), 0);
    // Segment 1 arrives before 0, which forces the out-of-order ring to be allocated too. The
    // inner scope destroys the end before the outstanding bytes are checked.
    ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 1, 0, "d")), 0);
  }
  EXPECT_GE(counting.allocations() - before, 5);  // block, buffer, segments, ring, ack list
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(KcpEngine, FailedAllocationsLeaveTheBlockConsistent) {
  protocol::EnsureIkcpIsInitialized();
  testing_support::CountingAllocator counting;
  {
    counting.FailNextAllocations(1);
    KcpEnd failed(3);
    EXPECT_EQ(failed.kcp, nullptr);
    // Releasing a null block must be harmless, since owners may do so after a failed creation.
    ikcp_release(failed.kcp);
  }
  KcpEnd end(3);
  ikcp_update(end.kcp, 0);
  // The third segment of a message fails: nothing of it is queued.
  counting.FailAllocationNumber(3);
  // 3000 bytes take three segments, of 1376, 1376 and 248 bytes. The two already allocated have to
  // be given back, or the peer would receive a message without its end.
  EXPECT_EQ(ikcp_send(end.kcp, std::string(3000, 'x').data(), 3000), -2);
  EXPECT_EQ(ikcp_waitsnd(end.kcp), 0);
  counting.FailNextAllocations(1);
  EXPECT_EQ(ikcp_setmtu(end.kcp, 500), -2);
  EXPECT_EQ(end.kcp->mtu, 1400u);
  // A received segment that cannot be stored is not acknowledged.
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 1, 0, "a")), 0);  // ring + acks
  const auto acks = end.kcp->ackcount;
  // The previous input already allocated the ring and the acknowledgement list, so the one failure
  // hits the segment itself. If it were acknowledged all the same, the sender would forget it and
  // the stream could never get past the gap.
  counting.FailNextAllocations(1);
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "b")), 0);
  EXPECT_EQ(end.kcp->ackcount, acks);
  EXPECT_EQ(end.kcp->nrcv_que, 0u);
  // The same segment sent again is accepted, and "a", kept in the ring meanwhile, follows it in
  // order.
  ASSERT_EQ(end.Input(Segment(3, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "b")), 0);
  EXPECT_EQ(end.ReceiveAll(), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace quendalith::shunt::datagram::testing
