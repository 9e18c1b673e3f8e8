// RakNet::CCRakNetSlidingWindow: the congestion controller of one
// connection. A window in bytes with slow start and additive increase,
// backing off on resends and negative acknowledgements; round-trip and
// retransmission-timeout estimates from acknowledgements; datagram
// numbering for the sender and checking for the receiver; when
// acknowledgements are due. It limits bytes in flight only, never the
// rate. Times in microseconds, sizes in bytes. Used on one thread.
#ifndef QUENDALITH_RAKNET_CC_RAK_NET_SLIDING_WINDOW_H_
#define QUENDALITH_RAKNET_CC_RAK_NET_SLIDING_WINDOW_H_

#include <cstdint>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/uint24.h"

namespace RakNet {

using DatagramSequenceNumberType = uint24_t;
using BytesPerMicrosecond = double;

class CCRakNetSlidingWindow {
 public:
  void Init(TimeUS now, std::uint32_t max_datagram_payload);
  void Update(TimeUS, bool) {}
  std::int32_t GetRetransmissionBandwidth(TimeUS now, TimeUS elapsed, std::uint32_t bytes_in_flight,
                                          bool continuous);
  std::int32_t GetTransmissionBandwidth(TimeUS now, TimeUS elapsed, std::uint32_t bytes_in_flight,
                                        bool continuous);
  bool ShouldSendACKs(TimeUS now, TimeUS elapsed) const;
  DatagramSequenceNumberType GetNextDatagramSequenceNumber() const { return nextDatagramNumber_; }
  DatagramSequenceNumberType GetAndIncrementNextDatagramSequenceNumber();
  void OnSendBytes(TimeUS, std::uint32_t) {}
  void OnGotPacketPair(DatagramSequenceNumberType, std::uint32_t, TimeUS) {}
  // False when `number` is more than 50000 ahead of the expected one.
  bool OnGotPacket(DatagramSequenceNumberType number, bool continuous, TimeUS now,
                   std::uint32_t bytes, std::uint32_t* skipped);
  void OnResend(TimeUS now, TimeUS resend_time);
  void OnNAK(TimeUS now, DatagramSequenceNumberType number);
  void OnAck(TimeUS now, TimeUS rtt, bool has_rate, BytesPerMicrosecond link_capacity,
             BytesPerMicrosecond arrival_rate, std::uint32_t acked_bytes, bool continuous,
             DatagramSequenceNumberType number);
  void OnSendAckGetBAndAS(TimeUS, bool* has_rate, BytesPerMicrosecond*, BytesPerMicrosecond*) const {
    *has_rate = false;
  }
  void OnSendAck(TimeUS, std::uint32_t) { oldestUnackedArrivalUs_ = 0; }
  TimeUS GetRTOForRetransmission(unsigned char times_sent = 0) const;
  std::uint32_t GetMTU() const { return mtu_; }
  std::uint64_t GetBytesPerSecondLimitByCongestionControl() const { return 0; }
  bool IsInSlowStart() const;

  // a before b within half the 24-bit span.
  static bool LessThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b);
  static bool GreaterThan(DatagramSequenceNumberType a, DatagramSequenceNumberType b);

  double GetWindow() const { return window_; }
  double GetSlowStartThreshold() const { return slowStartThreshold_; }
  double GetSmoothedRtt() const { return smoothedRttUs_; }
  double GetRttDeviation() const { return rttDeviationUs_; }
  DatagramSequenceNumberType GetExpectedDatagramNumber() const { return expectedDatagramNumber_; }
  // For tests and simulations.
  void SetWindowForTest(double window) { window_ = window; }

 private:
  std::uint32_t mtu_ = 0;
  double window_ = 0;
  double slowStartThreshold_ = 0;
  TimeUS oldestUnackedArrivalUs_ = 0;
  DatagramSequenceNumberType nextDatagramNumber_;
  DatagramSequenceNumberType nextBlockStart_;
  bool backedOffThisBlock_ = false;
  DatagramSequenceNumberType expectedDatagramNumber_;
  bool continuousSend_ = false;
  double lastRttUs_ = -1;
  double smoothedRttUs_ = -1;
  double rttDeviationUs_ = -1;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_CC_RAK_NET_SLIDING_WINDOW_H_
