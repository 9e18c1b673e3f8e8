// RakNet::ReliabilityLayer: one per connection. Turns user messages (bytes
// with a reliability kind, a priority and an ordering channel) into UDP
// datagrams for the remote system and back: acknowledgement, resending,
// splitting, duplicate suppression, ordering and sequencing, within the
// congestion window. Wire formats: datagram_header_format.h and
// ds_range_list.h.
//
// Threads: the owner's update thread calls everything, except
// SetTimeoutTime / GetTimeoutTime (an atomic) and GetStatistics (a copy
// published under a mutex at the end of each Update and received
// datagram), which any thread may call.
//
// The clock is passed in (microseconds of GetTimeUS) except for the reset,
// which reads GetTimeUS; the last-arrival stamp is the receive time given.
//
// Limits against a hostile peer: a split message has at most
// kMaxSplitCount parts; split parts and early (held-back) messages of one
// connection hold at most reassemblyLimitBytes (payload plus records);
// an incomplete split message with no new part, and held-back messages of
// a channel without progress, are dropped after reassemblyTimeoutMs.
#ifndef QUENDALITH_RAKNET_RELIABILITY_LAYER_H_
#define QUENDALITH_RAKNET_RELIABILITY_LAYER_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "external/raknet/Source/bit_stream.h"
#include "external/raknet/Source/cc_rak_net_sliding_window.h"
#include "external/raknet/Source/datagram_header_format.h"
#include "external/raknet/Source/datagram_sink.h"
#include "external/raknet/Source/ds_heap.h"
#include "external/raknet/Source/ds_list.h"
#include "external/raknet/Source/ds_memory_pool.h"
#include "external/raknet/Source/ds_ordered_list.h"
#include "external/raknet/Source/ds_queue.h"
#include "external/raknet/Source/ds_range_list.h"
#include "external/raknet/Source/internal_packet.h"
#include "external/raknet/Source/plugin_interface2.h"
#include "external/raknet/Source/rak_net_random.h"
#include "external/raknet/Source/rak_net_socket2.h"
#include "external/raknet/Source/rak_net_statistics.h"

namespace RakNet {

struct SplitPacketChannel {
  DataStructures::List<InternalPacket*> parts;  // arrival order
  InternalPacket* firstPart = nullptr;           // split index 0, once it arrived
  std::uint16_t splitId = 0;
  TimeUS lastPartTime = 0;
};

int SplitPacketChannelComp(const std::uint16_t& key, SplitPacketChannel* const& channel);

class ReliabilityLayer {
 public:
  static constexpr std::uint32_t kResendSlots = 512;
  static constexpr std::uint32_t kMaxSplitCount = 65536;
  static constexpr std::uint64_t kDefaultReassemblyLimitBytes = 64ull << 20;
  static constexpr std::uint32_t kDefaultReassemblyTimeoutMs = 60000;
  // New data waits while this much is in flight, whatever the congestion
  // window: the remote socket's receive buffer (262144 bytes, kernel
  // bookkeeping included) holds about this much, and a burst beyond it is
  // dropped on arrival, collapsing the window.
  static constexpr std::uint32_t kMaxBytesInFlight = 128u << 10;

  struct MessageNumberNode {
    MessageNumberType messageNumber;
    MessageNumberNode* next;
  };
  struct DatagramHistoryNode {
    MessageNumberNode* messageNumbers = nullptr;
    TimeUS timeSent = 0;
    bool acknowledged = false;  // a repeated ACK of the datagram changes nothing
  };
  struct UnreliableWithAckReceiptNode {
    uint24_t datagramNumber;
    std::uint32_t receipt = 0;
    TimeUS deadline = 0;
  };

  using PluginList = DataStructures::List<PluginInterface2*>;

  ReliabilityLayer();
  ~ReliabilityLayer();
  ReliabilityLayer(const ReliabilityLayer&) = delete;
  ReliabilityLayer& operator=(const ReliabilityLayer&) = delete;

  // Frees everything held; with `reset_variables` also returns every
  // counter to its start and sets the congestion window up for `mtu`.
  void Reset(bool reset_variables, int mtu, bool use_security);
  void SetTimeoutTime(TimeMS ms) { timeoutMs_.store(ms); }
  // Datagrams go to `sink` instead of straight to the socket (null: to the
  // socket). Not changed by Reset.
  void SetDatagramSink(DatagramSink* sink) { sink_ = sink; }
  TimeMS GetTimeoutTime() const { return timeoutMs_.load(); }
  void SetUnreliableTimeout(TimeMS ms) { unreliableTimeoutUs_ = static_cast<TimeUS>(ms) * 1000; }
  void SetSplitMessageProgressInterval(int interval) { progressInterval_ = interval; }
  void SetReassemblyLimits(std::uint64_t bytes, TimeMS timeout_ms) {
    reassemblyLimitBytes_ = bytes;
    reassemblyTimeoutMs_ = timeout_ms;
  }

  // Queues one message (`data` holds BitsToBytes(bits) bytes). Without
  // `copy` the layer adopts `data` (from rakMalloc_Ex). False for 0 bits.
  // Out of memory throws std::bad_alloc with nothing queued and `data`
  // left with the caller.
  bool Send(char* data, std::uint32_t bits, PacketPriority priority,
            PacketReliability reliability, unsigned char channel, bool copy, int mtu,
            TimeUS now, std::uint32_t receipt);
  // One send pass: ACKs, NAKs, due resends and new messages.
  void Update(RakNetSocket2* socket, const SystemAddress& remote, int mtu, TimeUS now,
              std::uint32_t bits_per_second_limit, PluginList& plugins, RakNetRandom* rnr,
              BitStream& scratch);
  // One received datagram. False only for a malformed ACK or NAK.
  bool HandleSocketReceiveFromConnectedPlayer(const char* buffer, std::uint32_t length,
                                              const SystemAddress& remote, PluginList& plugins,
                                              int mtu, RakNetSocket2* socket, RakNetRandom* rnr,
                                              TimeUS now, BitStream& scratch);
  // Sends the pending ACKs at once when a data datagram arrived since the
  // last ones went out, without waiting for the controller's delay. The
  // peer calls it after each cycle has handed an entry's messages on: ACKs
  // then cover whole batches, and a sender whose window is full does not
  // stall for the delay on every window.
  void FlushOwedAcks(RakNetSocket2* socket, const SystemAddress& remote, TimeUS now,
                     BitStream& scratch) {
    if (ackOwed_) SendACKs(socket, remote, now, scratch);
  }
  // Data datagrams that arrived since the last ACKs went out.
  std::uint32_t OwedAckDatagrams() const { return ackOwedDatagrams_; }
  // One of them was marked as sent while more data waited: the sender may
  // be held by its window until they are acknowledged.
  bool OwedAckForContinuousSend() const { return ackOwedContinuous_; }
  // The oldest complete message: its buffer (from rakMalloc_Ex, now the
  // caller's) goes to `data`; returns its bits, 0 when none.
  std::uint32_t Receive(unsigned char** data);

  bool IsDeadConnection() const { return connectionDead_; }
  // Nothing waits to be sent, resent, acknowledged, delivered or expired:
  // until the owner sends or a datagram arrives, Update has nothing to do.
  bool IsIdle() const;
  bool IsOutgoingDataWaiting() const { return !sendHeap_.IsEmpty() || stats_.messagesAwaitingAck > 0; }
  bool AreAcksWaiting() const { return !pendingAcks_.IsEmpty(); }
  // Nothing arrived for more than the timeout (`now` and the last arrival
  // compared modulo 2^32), or the last arrival is more than 10 s ahead.
  bool AckTimeout(Time now) const;
  RakNetStatistics* GetStatistics(RakNetStatistics* out);

  // Read-only views for the owner and for tests.
  const CCRakNetSlidingWindow& GetCongestionManager() const { return congestionManager_; }
  CCRakNetSlidingWindow& MutableCongestionManager() { return congestionManager_; }
  const DataStructures::RangeList& PendingAcks() const { return pendingAcks_; }
  const DataStructures::RangeList& PendingNaks() const { return pendingNaks_; }
  std::uint32_t HoleQueueSize() const { return holeQueue_.Size(); }
  bool HoleQueueAt(std::uint32_t i) const { return holeQueue_[i]; }
  MessageNumberType NextExpectedMessageNumber() const { return nextExpectedMessageNumber_; }
  std::uint32_t SplitChannelCount() const { return splitChannels_.Size(); }
  std::uint32_t HeldBackCount() const;
  std::uint64_t ReassemblyBytes() const { return reassemblyBytes_; }
  std::uint32_t BytesInFlight() const { return bytesInFlight_; }
  void SetLastArrivalMs(TimeMS ms) { lastArrivalMs_ = ms; }

 private:
  // Records.
  InternalPacket* AllocateInternalPacket();
  void ReleaseToPool(InternalPacket* message);
  void FreeInternalPacketData(InternalPacket* message);
  void FreeMessage(InternalPacket* message) {
    FreeInternalPacketData(message);
    ReleaseToPool(message);
  }
  void FreeMemory(bool free_all);
  std::uint32_t DatagramBudgetBits() const;

  // Sending.
  std::uint64_t GetNextWeight(int priority);
  void PushToSendHeap(InternalPacket* message);
  // Queues `message` as fragments and releases it. Out of memory throws
  // only before the first fragment, with `message` untouched.
  void SplitPacket(InternalPacket* message);
  void PushDatagramMessage(InternalPacket* message, bool reliable, TimeUS now);
  void CloseDatagram();
  void SendBitStream(RakNetSocket2* socket, const SystemAddress& remote, BitStream& bits,
                     TimeUS now);
  // The datagrams of one send pass leave in batches (SendBatch): a copy of
  // `bits` is held until FlushDatagrams or until the batch is full.
  void QueueDatagram(RakNetSocket2* socket, const SystemAddress& remote, BitStream& bits,
                     TimeUS now);
  void FlushDatagrams(RakNetSocket2* socket);
  void SendACKs(RakNetSocket2* socket, const SystemAddress& remote, TimeUS now,
                BitStream& scratch);
  void AddToHistory(TimeUS now, uint24_t datagram);
  void AddToHistoryChain(InternalPacket* message);
  void ReleaseChain(MessageNumberNode* node);
  void RemoveFromResendList(InternalPacket* message);
  void AppendToResendList(InternalPacket* message);
  void RemoveFromUnreliableList(InternalPacket* message);
  void AppendToUnreliableList(InternalPacket* message);
  void AcknowledgeMessage(MessageNumberType number, const SystemAddress& remote, TimeUS now,
                          PluginList& plugins);
  void PushReceipt(unsigned char id, std::uint32_t receipt);
  bool HandleAck(BitStream& in, const DatagramHeaderFormat& header, const SystemAddress& remote,
                 PluginList& plugins, TimeUS now);
  bool HandleNak(BitStream& in, const SystemAddress& remote, PluginList& plugins, TimeUS now);
  // Calls `visit(d)` for every datagram number of [low, high] that is in
  // the history, oldest first: bounded by the history, not by the range.
  template <typename Visit>
  void ForEachHistoryDatagram(std::uint32_t low, std::uint32_t high, Visit&& visit) {
    const std::uint32_t size = datagramHistory_.Size();
    if (size == 0 || low > high) return;
    // The history covers base .. base + size - 1 modulo 2^24: at most two
    // linear segments, each intersected with [low, high].
    const std::uint32_t base = datagramHistoryBase_.val;
    const std::uint32_t last = base + size - 1;  // may pass 0xFFFFFF
    const auto visit_segment = [&](std::uint32_t first_d, std::uint32_t last_d,
                                   std::uint32_t first_offset) {
      const std::uint32_t from = first_d > low ? first_d : low;
      const std::uint32_t to = last_d < high ? last_d : high;
      for (std::uint32_t d = from; d <= to && from <= to; ++d) {
        visit(uint24_t(d), datagramHistory_[first_offset + (d - first_d)]);
      }
    };
    if (last <= 0xFFFFFF) {
      visit_segment(base, last, 0);
    } else {
      visit_segment(base, 0xFFFFFF, 0);
      visit_segment(0, last - 0x1000000, 0x1000000 - base);
    }
  }
  void PublishStatistics();

  // Receiving.
  InternalPacket* CreateInternalPacketFromBitStream(BitStream& in, TimeUS now);
  void HandleMessage(InternalPacket* message, const SystemAddress& remote, PluginList& plugins,
                     RakNetSocket2* socket, TimeUS now, BitStream& scratch);
  void OrderOrDeliver(InternalPacket* message, TimeUS now);
  void Deliver(InternalPacket* message, TimeUS now);
  void DropReceived(InternalPacket* message, bool count_ignored, TimeUS now);
  // A received message entered a store (delivery, hold-back, split parts)
  // or was freed: no longer the one in hand.
  void Stored(const InternalPacket* message) {
    if (inHand_ == message) inHand_ = nullptr;
  }
  bool InsertIntoSplitPacketList(InternalPacket* message, TimeUS now);
  InternalPacket* BuildPacketFromSplitPacketList(std::uint16_t split_id, TimeUS now,
                                                 RakNetSocket2* socket,
                                                 const SystemAddress& remote,
                                                 BitStream& scratch);
  void FreeSplitChannel(std::uint32_t index);
  void ExpireReassembly(TimeUS now);
  static std::uint64_t HoldBackWeight(const InternalPacket* message, OrderingIndexType base);
  static std::uint64_t RecordBytes(const InternalPacket* message) {
    return BitsToBytes(message->bitLength) + sizeof(InternalPacket);
  }
  static bool IsOlderOrderedPacket(OrderingIndexType new_index, OrderingIndexType waiting_for);
  void Notify(PluginList& plugins, const char* text, std::uint32_t bits,
              const SystemAddress& remote);

  // Receive side.
  DataStructures::Queue<InternalPacket*> deliveryQueue_;
  int progressInterval_ = 0;
  TimeUS unreliableTimeoutUs_ = 0;
  // Send side.
  DataStructures::Queue<DatagramHistoryNode> datagramHistory_;
  DataStructures::MemoryPool<MessageNumberNode> messageNumberNodes_;
  DataStructures::List<UnreliableWithAckReceiptNode> receiptWatch_;
  uint24_t datagramHistoryBase_;
  DataStructures::MemoryPool<InternalPacket> messagePool_;
  InternalPacket* resendSlots_[kResendSlots] = {};
  InternalPacket* resendListHead_ = nullptr;
  InternalPacket* unreliableListHead_ = nullptr;
  TimeMS lastArrivalMs_ = 0;
  DataStructures::Heap<std::uint64_t, InternalPacket*> sendHeap_;
  std::uint64_t nextWeights_[NumberOfPriorities] = {};
  DataStructures::OrderedList<std::uint16_t, SplitPacketChannel*, SplitPacketChannelComp>
      splitChannels_;
  MessageNumberType nextMessageNumber_;
  bool connectionDead_ = false;
  std::uint16_t nextSplitId_ = 0;
  std::atomic<TimeMS> timeoutMs_{10000};
  RakNetStatistics stats_;
  OrderingIndexType nextOrderingIndex_[NUMBER_OF_ORDERED_STREAMS];
  OrderingIndexType nextSequencingIndex_[NUMBER_OF_ORDERED_STREAMS];
  OrderingIndexType expectedOrderingIndex_[NUMBER_OF_ORDERED_STREAMS];
  OrderingIndexType minSequencingIndex_[NUMBER_OF_ORDERED_STREAMS];
  DataStructures::Heap<std::uint64_t, InternalPacket*> holdBack_[NUMBER_OF_ORDERED_STREAMS];
  OrderingIndexType holdBackBase_[NUMBER_OF_ORDERED_STREAMS];
  TimeUS channelProgressTime_[NUMBER_OF_ORDERED_STREAMS] = {};
  DataStructures::Queue<bool> holeQueue_;
  MessageNumberType nextExpectedMessageNumber_;
  bool holeQueueResetPending_ = true;
  // The received message between its stores, freed by the receive path
  // when a step runs out of memory (it would be lost to every store).
  InternalPacket* inHand_ = nullptr;
  TimeUS lastUpdateUs_ = 0;
  bool ackOwed_ = false;  // a data datagram arrived since the last ACKs went out
  std::uint32_t ackOwedDatagrams_ = 0;
  bool ackOwedContinuous_ = false;
  bool dataWaiting_ = false;
  CCRakNetSlidingWindow congestionManager_;
  std::uint32_t bytesInFlight_ = 0;
  DataStructures::List<InternalPacket*> batchMessages_;
  DataStructures::List<bool> batchFreeAfterSend_;
  DataStructures::List<std::uint32_t> batchDatagramEnds_;
  DataStructures::List<bool> batchDatagramIsPair_;
  DataStructures::List<std::uint32_t> batchDatagramBytes_;
  std::uint32_t datagramBitsSoFar_ = 0;
  std::uint32_t batchBitsSoFar_ = 0;
  TimeUS cullCountdownUs_ = 0;
  DataStructures::RangeList incomingAcks_;
  DataStructures::RangeList pendingAcks_;
  DataStructures::RangeList pendingNaks_;
  DataStructures::MemoryPool<InternalPacketRefCountedData> sharedBlocks_;
  BPSTracker metrics_[RNS_PER_SECOND_METRICS_COUNT];
  TimeUS lastMetricsSweepUs_ = 0;
  // Hostile-peer bounds.
  std::uint64_t reassemblyBytes_ = 0;
  std::uint64_t reassemblyLimitBytes_ = kDefaultReassemblyLimitBytes;
  TimeMS reassemblyTimeoutMs_ = kDefaultReassemblyTimeoutMs;
  TimeUS lastExpirySweepUs_ = 0;
  // Datagrams of the current send pass not yet handed to the socket; the
  // buffer (kSendBatch × kMaxDatagramBytes) is allocated on first use.
  static constexpr int kSendBatch = 32;
  unsigned char* sendBatchBytes_ = nullptr;
  RNS2_SendParameters sendBatch_[kSendBatch];
  int sendBatchCount_ = 0;
  DatagramSink* sink_ = nullptr;
  // The copy GetStatistics hands out.
  mutable std::mutex publishedMutex_;
  RakNetStatistics published_;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RELIABILITY_LAYER_H_
