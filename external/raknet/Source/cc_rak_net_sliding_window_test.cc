/*
 * Drives the sliding window directly with made-up microsecond times, byte counts and 24-bit
 * datagram numbers, so no socket or real clock takes part. Windows start at one 1464-byte payload,
 * take ACKs, resends, NAKs or arrivals, and are then read back. Call order matters, because
 * continuity, the current back-off block and the next datagram number carry over between calls.
 */
#include "external/raknet/Source/cc_rak_net_sliding_window.h"

#include <gtest/gtest.h>

namespace RakNet {
namespace {

CCRakNetSlidingWindow Fresh() {
  CCRakNetSlidingWindow window;
  window.Init(0, 1464);
  return window;
}

TEST(CCRakNetSlidingWindow, StartsInSlowStartWithMaximumRto) {
  CCRakNetSlidingWindow window = Fresh();
  EXPECT_EQ(window.GetWindow(), 1464.0);
  EXPECT_TRUE(window.IsInSlowStart());
  EXPECT_EQ(window.GetRTOForRetransmission(), 2000000u);
  EXPECT_TRUE(window.ShouldSendACKs(123456789, 0));
  EXPECT_EQ(window.GetBytesPerSecondLimitByCongestionControl(), 0u);
}

TEST(CCRakNetSlidingWindow, RoundTripEstimates) {
  CCRakNetSlidingWindow window = Fresh();
  // The first sample sets both estimates to 40000, and 2 * 40000 + 4 * 40000 + 30000 gives the
  // 270000 timeout. The second moves each estimate by a twentieth: the round trip from 40000
  // towards 60000 is 41000, the deviation from 40000 towards 20000 is 39000.
  window.OnAck(0, 40000, false, 0, 0, 0, false, 1);
  EXPECT_EQ(window.GetSmoothedRtt(), 40000.0);
  EXPECT_EQ(window.GetRttDeviation(), 40000.0);
  EXPECT_EQ(window.GetRTOForRetransmission(), 270000u);
  window.OnAck(0, 60000, false, 0, 0, 0, false, 2);
  EXPECT_DOUBLE_EQ(window.GetSmoothedRtt(), 41000.0);
  EXPECT_DOUBLE_EQ(window.GetRttDeviation(), 39000.0);
  EXPECT_EQ(window.GetRTOForRetransmission(), 268000u);
  EXPECT_EQ(window.GetWindow(), 1464.0);  // not continuous: no growth
  // A twentieth of this 50 s sample already lifts the smoothed time above 2.5 s, so only the cap
  // keeps the timeout at 2 s.
  window.OnAck(0, 50000000, false, 0, 0, 0, false, 3);
  EXPECT_EQ(window.GetRTOForRetransmission(), 2000000u);  // capped
  // After a sample, ACKs wait 10 ms from the oldest unacknowledged arrival.
  std::uint32_t skipped;
  ASSERT_TRUE(window.OnGotPacket(0, false, 1000000, 100, &skipped));
  EXPECT_FALSE(window.ShouldSendACKs(1009999, 0));
  EXPECT_TRUE(window.ShouldSendACKs(1010000, 0));
  // Sending the ACK forgets the old arrival, so the packet at 2000000 starts a new 10 ms wait.
  window.OnSendAck(1010000, 0);
  ASSERT_TRUE(window.OnGotPacket(1, false, 2000000, 100, &skipped));
  EXPECT_FALSE(window.ShouldSendACKs(2005000, 0));
}

TEST(CCRakNetSlidingWindow, SlowStartGrowthAndBackOff) {
  CCRakNetSlidingWindow window = Fresh();
  // In slow start each continuous ACK adds one payload: 1464 + 10 * 1464 = 16104.
  for (std::uint32_t d = 1; d <= 10; ++d) window.OnAck(0, 1000, false, 0, 0, 0, true, d);
  EXPECT_EQ(window.GetWindow(), 16104.0);

  CCRakNetSlidingWindow resend = Fresh();
  resend.GetTransmissionBandwidth(0, 0, 0, true);  // the sender is continuous
  resend.SetWindowForTest(10000);
  resend.OnResend(0, 0);
  EXPECT_EQ(resend.GetSlowStartThreshold(), 5000.0);
  EXPECT_EQ(resend.GetWindow(), 1464.0);
  resend.SetWindowForTest(10000);
  resend.OnResend(0, 0);  // same block: nothing
  EXPECT_EQ(resend.GetWindow(), 10000.0);

  CCRakNetSlidingWindow edge = Fresh();
  edge.GetTransmissionBandwidth(0, 0, 0, true);
  // 2928 is exactly two payloads, and a resend leaves a window of that size alone. The NAK halves
  // the threshold to 1464 but does not touch the window.
  edge.SetWindowForTest(2928);
  edge.OnResend(0, 0);
  EXPECT_EQ(edge.GetWindow(), 2928.0);
  edge.OnNAK(0, 0);
  EXPECT_EQ(edge.GetSlowStartThreshold(), 1464.0);
  EXPECT_EQ(edge.GetWindow(), 2928.0);
}

TEST(CCRakNetSlidingWindow, CongestionAvoidanceGrowsOncePerBlock) {
  CCRakNetSlidingWindow window = Fresh();
  window.GetTransmissionBandwidth(0, 0, 0, true);
  for (int i = 0; i < 20; ++i) window.GetAndIncrementNextDatagramSequenceNumber();
  window.SetWindowForTest(10000);
  window.OnResend(0, 0);  // threshold 5000, window 1464, block starts at 20
  window.SetWindowForTest(6000);  // above the threshold: avoidance
  EXPECT_FALSE(window.IsInSlowStart());
  // 21 lies past the block start of 20, so the window grows once, by 1464 * 1464 / 6000, about 357
  // bytes. The later ACK for 15 belongs to data before the new block and adds nothing.
  window.OnAck(0, 1000, false, 0, 0, 0, true, 21);  // new block
  EXPECT_DOUBLE_EQ(window.GetWindow(), 6000.0 + 1464.0 * 1464.0 / 6000.0);
  const double after = window.GetWindow();
  window.OnAck(0, 1000, false, 0, 0, 0, true, 15);  // same block
  EXPECT_DOUBLE_EQ(window.GetWindow(), after);
}

TEST(CCRakNetSlidingWindow, ArrivingDatagramNumbers) {
  struct Case {
    std::uint32_t number;
    bool ok;
    std::uint32_t skipped;
    std::uint32_t expected_after;
  } cases[] = {{5, true, 0, 10}, {10, true, 0, 11}, {12, true, 2, 13}, {1011, true, 1000, 1012},
               {60011, false, 0, 10}};
  // Numbers 0 to 9 have arrived, so 10 is expected. 12 skips 10 and 11; 1011 skips 1001 numbers
  // but reports the cap of 1000; 5 is old and moves nothing; 60011 is too far ahead and leaves the
  // state as it was.
  for (const Case& c : cases) {
    CCRakNetSlidingWindow window = Fresh();
    std::uint32_t skipped = 0;
    for (std::uint32_t d = 0; d < 10; ++d) ASSERT_TRUE(window.OnGotPacket(d, false, 1, 1, &skipped));
    // A value no case expects, so an accepted packet must really write its skip count, even when
    // that is 0.
    skipped = 77;
    EXPECT_EQ(window.OnGotPacket(c.number, false, 1, 1, &skipped), c.ok) << c.number;
    if (c.ok) {
      EXPECT_EQ(skipped, c.skipped) << c.number;
    }
    EXPECT_EQ(window.GetExpectedDatagramNumber().val, c.expected_after) << c.number;
  }
}

TEST(CCRakNetSlidingWindow, SequenceComparisonsAndBandwidth) {
  EXPECT_TRUE(CCRakNetSlidingWindow::LessThan(0xFFFFFF, 0));
  EXPECT_TRUE(CCRakNetSlidingWindow::LessThan(0, 0x7FFFFE));
  EXPECT_FALSE(CCRakNetSlidingWindow::LessThan(0, 0x7FFFFF));
  EXPECT_FALSE(CCRakNetSlidingWindow::GreaterThan(0, 0x7FFFFF));  // difference 0x7FFFFF: neither
  EXPECT_TRUE(CCRakNetSlidingWindow::GreaterThan(0, 0xFFFFFF));
  EXPECT_FALSE(CCRakNetSlidingWindow::LessThan(5, 5));
  CCRakNetSlidingWindow window = Fresh();
  window.SetWindowForTest(1464.9);
  EXPECT_EQ(window.GetTransmissionBandwidth(0, 0, 1000, false), 464);
  EXPECT_EQ(window.GetTransmissionBandwidth(0, 0, 2000, false), 0);
  EXPECT_EQ(window.GetRetransmissionBandwidth(0, 0, 2000, false), 2000);
  EXPECT_EQ(window.GetAndIncrementNextDatagramSequenceNumber().val, 0u);
  EXPECT_EQ(window.GetNextDatagramSequenceNumber().val, 1u);
}

// A long continuous transfer never leaves slow start without a loss, so the
// window keeps growing; once it passed 2^31 bytes the bandwidth used to
// convert to a negative number and the sender stopped for good with
// messages queued and nothing in flight.
TEST(CCRakNetSlidingWindow, WindowPastTwoGigabytesStillAllowsSending) {
  CCRakNetSlidingWindow grown = Fresh();
  grown.GetTransmissionBandwidth(0, 0, 0, true);
  std::uint32_t acks = 0;
  // Takes about 1.47 million ACKs, which stays below 2^24, so the datagram numbers do not wrap on
  // the way.
  while (grown.GetWindow() <= 2147483647.0 + 1464.0) {
    grown.OnAck(0, 1000, false, 0, 0, 0, true, ++acks);
  }
  EXPECT_TRUE(grown.IsInSlowStart());
  EXPECT_EQ(grown.GetTransmissionBandwidth(0, 0, 0, true), 2147483647);
  EXPECT_GT(grown.GetTransmissionBandwidth(0, 0, 131072, true), 2147000000);

  const struct {
    double window;
    std::uint32_t in_flight;
    std::int32_t expected;
  } cases[] = {{2147483648.0, 1000, 2147482648},
               {2147483647.0 + 1000, 1000, 2147483647},
               {4294967296.0 + 5.0, 1000, 2147483647},
               {1e18, 4000000000u, 2147483647}};
  // Bytes in flight come off before the clamp: 2147483648 - 1000 gives 2147482648, while clamping
  // first would give one less. The last two windows exceed 32 bits, and the last in-flight count
  // exceeds a signed 32-bit integer.
  for (const auto& c : cases) {
    CCRakNetSlidingWindow big = Fresh();
    big.SetWindowForTest(c.window);
    EXPECT_EQ(big.GetTransmissionBandwidth(0, 0, c.in_flight, false), c.expected) << c.window;
  }
}

}  // namespace
}  // namespace RakNet
