/*
 * Keeps a byte window that decides how much may be sent, and the timing and numbering around it.
 * Init must run first, since the window starts at one MTU. The sender asks for room and takes
 * datagram numbers; OnAck feeds the round-trip estimate and grows the window, while OnResend and
 * OnNAK cut back at most while sending is continuous. On the receiving side OnGotPacket starts the
 * delay that ShouldSendACKs measures.
 */
#include "external/raknet/Source/cc_rak_net_sliding_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RakNet {
namespace {

constexpr std::uint32_t kHalfSpan = 0x7FFFFF;
constexpr TimeUS kMaxRtoUs = 2000000;
constexpr TimeUS kAckDelayUs = 10000;

}  // namespace

void CCRakNetSlidingWindow::Init(TimeUS, std::uint32_t max_datagram_payload) {
  mtu_ = max_datagram_payload;
  window_ = mtu_;
  // Zero means no threshold yet, which IsInSlowStart treats as slow start without a limit.
  slowStartThreshold_ = 0;
  oldestUnackedArrivalUs_ = 0;
  nextDatagramNumber_ = 0;
  nextBlockStart_ = 0;
  backedOffThisBlock_ = false;
  expectedDatagramNumber_ = 0;
  continuousSend_ = false;
  // -1 marks that no round trip has been measured; OnAck, ShouldSendACKs and the timeout test for
  // it.
  lastRttUs_ = smoothedRttUs_ = rttDeviationUs_ = -1;
}

std::int32_t CCRakNetSlidingWindow::GetRetransmissionBandwidth(TimeUS, TimeUS,
                                                               std::uint32_t bytes_in_flight, bool) {
  // Resends are not held back by the window: the whole amount in flight may go out again.
  return static_cast<std::int32_t>(bytes_in_flight);
}

std::int32_t CCRakNetSlidingWindow::GetTransmissionBandwidth(TimeUS, TimeUS,
                                                             std::uint32_t bytes_in_flight,
                                                             bool continuous) {
  // Remembered for OnResend and OnNAK, which are not told whether sending is continuous.
  continuousSend_ = continuous;
  if (window_ < bytes_in_flight) return 0;
  // Without a loss the window grows with every ACK; past 2^31 bytes the
  // conversion would turn negative and stop the sender for good.
  const double room = window_ - bytes_in_flight;
  constexpr double kMaxRoom = std::numeric_limits<std::int32_t>::max();
  return room >= kMaxRoom ? std::numeric_limits<std::int32_t>::max()
                          : static_cast<std::int32_t>(room);
}

bool CCRakNetSlidingWindow::ShouldSendACKs(TimeUS now, TimeUS) const {
  if (lastRttUs_ == -1) return true;
  return now >= oldestUnackedArrivalUs_ + kAckDelayUs;
}

DatagramSequenceNumberType CCRakNetSlidingWindow::GetAndIncrementNextDatagramSequenceNumber() {
  return nextDatagramNumber_++;
}

// Ordering survives wraparound because it looks at the 24-bit distance, not the values: 0xFFFFFE
// comes before 2, being 4 steps behind.
bool CCRakNetSlidingWindow::LessThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b) {
  return a != b && Difference(b, a) <= kHalfSpan - 1;
}

bool CCRakNetSlidingWindow::GreaterThan(DatagramSequenceNumberType a,
                                        DatagramSequenceNumberType b) {
  return a != b && Difference(b, a) > kHalfSpan;
}

bool CCRakNetSlidingWindow::OnGotPacket(DatagramSequenceNumberType number, bool, TimeUS now,
                                        std::uint32_t, std::uint32_t* skipped) {
  if (oldestUnackedArrivalUs_ == 0) oldestUnackedArrivalUs_ = now;
  if (number == expectedDatagramNumber_) {
    *skipped = 0;
    expectedDatagramNumber_ = number + 1;
  } else if (GreaterThan(number, expectedDatagramNumber_)) {
    std::uint32_t gap = Difference(number, expectedDatagramNumber_);
    // A jump of 1200 reports 1000 skipped yet still moves the expected number past the datagram; a
    // jump of 60000 is refused and leaves the expected number alone.
    if (gap > 1000) {
      if (gap > 50000) return false;
      gap = 1000;
    }
    *skipped = gap;
    expectedDatagramNumber_ = number + 1;
  } else {
    *skipped = 0;
  }
  return true;
}

void CCRakNetSlidingWindow::OnResend(TimeUS, TimeUS) {
  // With an MTU of 1400 and a window of 14000, the threshold becomes 7000 and the window 1400. The
  // flag blocks a second cut until OnAck sees a number beyond the block start.
  if (continuousSend_ && !backedOffThisBlock_ && window_ > 2.0 * mtu_) {
    slowStartThreshold_ = std::max(static_cast<double>(mtu_), window_ / 2);
    window_ = mtu_;
    nextBlockStart_ = nextDatagramNumber_;
    backedOffThisBlock_ = true;
  }
}

void CCRakNetSlidingWindow::OnNAK(TimeUS, DatagramSequenceNumberType) {
  // Only the threshold drops; being below the window, it ends slow start, so growth turns
  // additive.
  if (continuousSend_ && !backedOffThisBlock_) slowStartThreshold_ = window_ / 2;
}

void CCRakNetSlidingWindow::OnAck(TimeUS, TimeUS rtt, bool, BytesPerMicrosecond,
                                  BytesPerMicrosecond, std::uint32_t, bool continuous,
                                  DatagramSequenceNumberType number) {
  const double r = static_cast<double>(rtt);
  lastRttUs_ = r;
  if (smoothedRttUs_ == -1) {
    smoothedRttUs_ = rttDeviationUs_ = r;
  } else {
    // For example, a sample of 120000 against 100000 smoothed and 10000 deviation gives 101000 and
    // 10500.
    const double diff = r - smoothedRttUs_;
    smoothedRttUs_ += 0.05 * diff;
    rttDeviationUs_ += 0.05 * (std::fabs(diff) - rttDeviationUs_);
  }
  continuousSend_ = continuous;
  if (!continuous) return;
  const bool new_block = GreaterThan(number, nextBlockStart_);
  if (new_block) {
    backedOffThisBlock_ = false;
    nextBlockStart_ = nextDatagramNumber_;
  }
  const double mtu_squared = static_cast<double>(static_cast<std::uint32_t>(mtu_ * mtu_));
  if (IsInSlowStart()) {
    window_ += mtu_;
    // Growth past the threshold is pulled back to just above it: 7000 + 1400 gives 8400, which
    // becomes 7000 + 1960000 / 8400, about 7233.
    if (slowStartThreshold_ != 0 && window_ > slowStartThreshold_) {
      window_ = slowStartThreshold_ + mtu_squared / window_;
    }
  } else if (new_block) {
    window_ += mtu_squared / window_;
  }
}

TimeUS CCRakNetSlidingWindow::GetRTOForRetransmission(unsigned char) const {
  if (smoothedRttUs_ == -1) return kMaxRtoUs;
  // A smoothed time of 50000 with deviation 5000 gives 100000 + 20000 + 30000 = 150000.
  const double x = 2.0 * smoothedRttUs_ + 4.0 * rttDeviationUs_;
  const TimeUS rto = static_cast<TimeUS>(x < 0 ? 0 : x) + 30000;
  return std::min(rto, kMaxRtoUs);
}

bool CCRakNetSlidingWindow::IsInSlowStart() const {
  return slowStartThreshold_ == 0 || slowStartThreshold_ >= window_;
}

}  // namespace RakNet
