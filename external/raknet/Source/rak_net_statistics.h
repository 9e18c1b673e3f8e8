// Per-connection counters of the reliability layer: seven byte metrics
// with their last-second sums, and the queue and congestion figures.
#ifndef QUENDALITH_RAKNET_RAK_NET_STATISTICS_H_
#define QUENDALITH_RAKNET_RAK_NET_STATISTICS_H_

#include <cstdint>

#include "external/raknet/Source/ds_queue.h"
#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/packet_priority.h"

namespace RakNet {

enum RNSPerSecondMetrics {
  USER_MESSAGE_BYTES_PUSHED = 0,
  USER_MESSAGE_BYTES_SENT = 1,
  USER_MESSAGE_BYTES_RESENT = 2,
  USER_MESSAGE_BYTES_RECEIVED_PROCESSED = 3,
  USER_MESSAGE_BYTES_RECEIVED_IGNORED = 4,
  ACTUAL_BYTES_SENT = 5,
  ACTUAL_BYTES_RECEIVED = 6,
  RNS_PER_SECOND_METRICS_COUNT = 7,
};

struct RakNetStatistics {
  std::uint64_t perSecond[RNS_PER_SECOND_METRICS_COUNT] = {};
  std::uint64_t total[RNS_PER_SECOND_METRICS_COUNT] = {};
  TimeUS connectionStart = 0;
  bool limitedByCongestion = false;
  std::uint64_t congestionLimitBps = 0;
  bool limitedByBandwidthCap = false;
  std::uint64_t bandwidthCapBps = 0;
  std::uint32_t messagesQueued[NumberOfPriorities] = {};
  double bytesQueued[NumberOfPriorities] = {};
  std::uint32_t messagesAwaitingAck = 0;
  std::uint64_t bytesAwaitingAck = 0;
  float lossLastSecond = 0;
  float lossTotal = 0;
};

// One metric: its total and the sum of its samples of the last second.
class BPSTracker {
 public:
  struct TimeAndValue2 {
    std::uint64_t value = 0;
    TimeUS time = 0;
  };

  void Reset() {
    total_ = lastSecond_ = 0;
    samples_.Clear();
  }
  void Push1(TimeUS time, std::uint64_t value) {
    samples_.Push(TimeAndValue2{value, time});
    total_ += value;
    lastSecond_ += value;
  }
  // Drops samples older than one second before `time`.
  void ClearExpired1(TimeUS time) {
    while (!samples_.IsEmpty() && samples_.Peek().time + 1000000 < time) {
      lastSecond_ -= samples_.Pop().value;
    }
  }
  std::uint64_t GetTotal1() const { return total_; }
  std::uint64_t GetLastSecond() const { return lastSecond_; }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t lastSecond_ = 0;
  DataStructures::Queue<TimeAndValue2> samples_;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_NET_STATISTICS_H_
