// ReliabilityLayer: records, reset, statistics and the shared helpers of
// both directions. Sending is in reliability_layer_send.cc, receiving in
// reliability_layer_receive.cc.
#include "external/raknet/Source/reliability_layer.h"

#include <cstring>
#include <new>

#include "external/raknet/Source/rak_memory_override.h"

namespace RakNet {

// Sort order of splitChannels_ by split id. The two ids are compared rather than subtracted, and
// the sign says on which side of the channel the key belongs.
int SplitPacketChannelComp(const std::uint16_t& key, SplitPacketChannel* const& channel) {
  if (key < channel->splitId) return -1;
  if (key == channel->splitId) return 0;
  return 1;
}

ReliabilityLayer::ReliabilityLayer() {
  // The page sizes are given in bytes, as multiples of the record size, so they follow a record
  // that grows.
  messagePool_.SetPageSize(static_cast<int>(sizeof(InternalPacket)) * 8);
  messageNumberNodes_.SetPageSize(static_cast<int>(sizeof(MessageNumberNode)) * 128);
  sharedBlocks_.SetPageSize(static_cast<int>(sizeof(InternalPacketRefCountedData)) * 32);
  // Everything but the congestion window, which the first Reset sets up.
  const CCRakNetSlidingWindow untouched = congestionManager_;
  Reset(true, 1492, false);
  congestionManager_ = untouched;
}

ReliabilityLayer::~ReliabilityLayer() {
  FreeMemory(true);
  // FreeMemory leaves the send batch buffer alone, so it survives a Reset and has to be released
  // separately here.
  rakFree_Ex(sendBatchBytes_, __FILE__, __LINE__);
}

std::uint32_t ReliabilityLayer::DatagramBudgetBits() const {
  const std::uint32_t mtu = congestionManager_.GetMTU();
  // The result is in bits, because message lengths are counted in bits. An MTU of 1464 leaves 1455
  // bytes, or 11640 bits. At 9 or less the unsigned subtraction would reach zero or wrap to a huge
  // budget, hence the test.
  return mtu > 9 ? (mtu - 9) * 8 : 0;
}

InternalPacket* ReliabilityLayer::AllocateInternalPacket() {
  InternalPacket* message = messagePool_.Allocate(__FILE__, __LINE__);
  if (message == nullptr) return nullptr;
  // Clearing stops at inlineData, so the inline bytes stay uninitialised and must be written
  // before they are read. The zeroed links also mark the record as being in neither ring.
  std::memset(static_cast<void*>(message), 0, offsetof(InternalPacket, inlineData));
  // Zero is a real message number, the first one after a reset, so a record without a number gets
  // the highest 24-bit value instead.
  message->messageNumber = uint24_t(0xFFFFFF);
  message->allocationScheme = kOwnedBuffer;
  return message;
}

void ReliabilityLayer::ReleaseToPool(InternalPacket* message) {
  messagePool_.Release(message, __FILE__, __LINE__);
}

// Frees the payload but not the record. Messages sharing a block each drop one reference: with
// three of them the count goes 3, 2, 1, 0, and the last one frees both the block and its counter
// record. Under any scheme other than shared or owned there is nothing separate to free, so just
// the pointer is cleared.
void ReliabilityLayer::FreeInternalPacketData(InternalPacket* message) {
  if (message->allocationScheme == kSharedBlock) {
    InternalPacketRefCountedData* shared = message->sharedBuffer;
    if (shared != nullptr && --shared->refCount == 0) {
      rakFree_Ex(shared->sharedBlock, __FILE__, __LINE__);
      sharedBlocks_.Release(shared, __FILE__, __LINE__);
    }
    message->sharedBuffer = nullptr;
  } else if (message->allocationScheme == kOwnedBuffer) {
    rakFree_Ex(message->data, __FILE__, __LINE__);
  }
  message->data = nullptr;
}

void ReliabilityLayer::ReleaseChain(MessageNumberNode* node) {
  while (node != nullptr) {
    // The link is read first because the node belongs to the pool again once released.
    MessageNumberNode* next = node->next;
    messageNumberNodes_.Release(node, __FILE__, __LINE__);
    node = next;
  }
}

void ReliabilityLayer::FreeMemory(bool) {
  // Messages of an unfinished send pass that were to be freed.
  for (std::uint32_t i = 0; i < batchMessages_.Size(); ++i) {
    if (batchFreeAfterSend_[i]) FreeMessage(batchMessages_[i]);
  }
  batchMessages_.Clear(true);
  batchFreeAfterSend_.Clear(true);
  for (std::uint32_t i = 0; i < splitChannels_.Size(); ++i) {
    SplitPacketChannel* channel = splitChannels_[i];
    for (std::uint32_t j = 0; j < channel->parts.Size(); ++j) FreeMessage(channel->parts[j]);
    delete channel;
  }
  splitChannels_.Clear();
  while (!deliveryQueue_.IsEmpty()) FreeMessage(deliveryQueue_.Pop());
  deliveryQueue_.ClearAndForceAllocation(32);
  for (auto& heap : holdBack_) {
    for (std::uint32_t i = 0; i < heap.Size(); ++i) FreeMessage(heap[i]);
    heap.Clear(true);
  }
  reassemblyBytes_ = 0;
  // The slots are a second set of pointers to messages that the resend list loop below frees, so
  // they are wiped without freeing anything.
  std::memset(resendSlots_, 0, sizeof(resendSlots_));
  stats_.messagesAwaitingAck = 0;
  stats_.bytesAwaitingAck = 0;
  while (resendListHead_ != nullptr) {
    InternalPacket* message = resendListHead_;
    // Unlinking comes before freeing because it reads the message's links and its neighbours. It
    // also moves the head on, which is what ends the loop.
    RemoveFromResendList(message);
    FreeMessage(message);
  }
  bytesInFlight_ = 0;
  // Queued unreliable messages are in the heap too: freed there.
  unreliableListHead_ = nullptr;
  for (std::uint32_t i = 0; i < sendHeap_.Size(); ++i) FreeMessage(sendHeap_[i]);
  sendHeap_.Clear(true);
  receiptWatch_.Clear(true);
  batchDatagramEnds_.Clear(true);
  batchDatagramIsPair_.Clear(true);
  batchDatagramBytes_.Clear(true);
  // Room for the next send passes, if there is memory for it: a release
  // path (Shutdown runs it) must not stop half-way.
  try {
    batchMessages_.Preallocate(512, __FILE__, __LINE__);
    batchFreeAfterSend_.Preallocate(512, __FILE__, __LINE__);
    batchDatagramEnds_.Preallocate(128, __FILE__, __LINE__);
    batchDatagramIsPair_.Preallocate(128, __FILE__, __LINE__);
    batchDatagramBytes_.Preallocate(128, __FILE__, __LINE__);
  } catch (const std::bad_alloc&) {
  }
  while (!datagramHistory_.IsEmpty()) ReleaseChain(datagramHistory_.Pop().messageNumbers);
  datagramHistory_.Clear();
  // The pools are cleared last: every FreeMessage and ReleaseChain above still returns records to
  // them.
  messagePool_.Clear(__FILE__, __LINE__);
  sharedBlocks_.Clear(__FILE__, __LINE__);
  messageNumberNodes_.Clear(__FILE__, __LINE__);
  datagramHistoryBase_ = 0;
  pendingAcks_.Clear();
  ackOwed_ = false;
  ackOwedDatagrams_ = 0;
  ackOwedContinuous_ = false;
  pendingNaks_.Clear();
}

// The timeout, the reassembly limits and the progress interval survive a reset, but the unreliable
// timeout goes back to 0 and must be set again afterwards.
void ReliabilityLayer::Reset(bool reset_variables, int mtu, bool) {
  FreeMemory(true);
  if (!reset_variables) return;
  const TimeUS now = GetTimeUS();
  for (int c = 0; c < NUMBER_OF_ORDERED_STREAMS; ++c) {
    nextOrderingIndex_[c] = 0;
    nextSequencingIndex_[c] = 0;
    expectedOrderingIndex_[c] = 0;
    minSequencingIndex_[c] = 0;
    holdBackBase_[c] = 0;
    channelProgressTime_[c] = now;
  }
  stats_ = RakNetStatistics{};
  stats_.connectionStart = now;
  nextSplitId_ = 0;
  nextMessageNumber_ = 0;
  cullCountdownUs_ = 0;
  lastUpdateUs_ = now;
  dataWaiting_ = false;
  unreliableTimeoutUs_ = 0;
  lastMetricsSweepUs_ = 0;
  lastExpirySweepUs_ = now;
  connectionDead_ = false;
  // Silence is counted from the reset, so a fresh connection gets its full timeout before
  // AckTimeout can report it.
  lastArrivalMs_ = GetTimeMS();
  nextExpectedMessageNumber_ = 0;
  holeQueueResetPending_ = true;
  bytesInFlight_ = 0;
  // Starting weights rise with the priority number: 0, 3, 10 and 27 for priorities 0 to 3.
  for (int p = 0; p < static_cast<int>(NumberOfPriorities); ++p) nextWeights_[p] = (1ull << p) * p + p;
  for (auto& metric : metrics_) metric.Reset();
  // An mtu of 1492 gives 1464. Values of 28 or less become 1, since a negative difference would
  // turn into a huge unsigned size.
  congestionManager_.Init(now, static_cast<std::uint32_t>(mtu > 28 ? mtu - 28 : 1));
  PublishStatistics();
}

bool ReliabilityLayer::AckTimeout(Time now) const {
  // Both stamps are 32-bit milliseconds: compare them modulo 2^32 so the
  // test survives the wrap after 49.7 days.
  const std::int32_t silent = TimeMSElapsed(static_cast<TimeMS>(now), lastArrivalMs_);
  if (silent < -10000) return true;
  // The sign is tested before the cast, otherwise an arrival stamped slightly after `now` would
  // look like an enormous silence. The limit itself is still alive: with a timeout of 10000, a
  // silence of 10000 ms passes and 10001 ms does not.
  return silent > 0 && static_cast<TimeMS>(silent) > timeoutMs_.load();
}

void ReliabilityLayer::PublishStatistics() {
  for (int i = 0; i < RNS_PER_SECOND_METRICS_COUNT; ++i) {
    stats_.perSecond[i] = metrics_[i].GetLastSecond();
    stats_.total[i] = metrics_[i].GetTotal1();
  }
  // The working statistics belong to the update thread, so the lock is needed just for the copy
  // that other threads read.
  std::lock_guard<std::mutex> lock(publishedMutex_);
  published_ = stats_;
}

RakNetStatistics* ReliabilityLayer::GetStatistics(RakNetStatistics* out) {
  {
    std::lock_guard<std::mutex> lock(publishedMutex_);
    *out = published_;
  }
  const double sent_second = static_cast<double>(out->perSecond[USER_MESSAGE_BYTES_SENT]);
  const double resent_second = static_cast<double>(out->perSecond[USER_MESSAGE_BYTES_RESENT]);
  // Loss is the resent share of all message bytes sent: 900 sent and 100 resent give 0.1. With no
  // traffic it is 0, which avoids dividing zero by zero.
  out->lossLastSecond = sent_second + resent_second == 0
                            ? 0.0f
                            : static_cast<float>(resent_second / (sent_second + resent_second));
  const double sent_total = static_cast<double>(out->total[USER_MESSAGE_BYTES_SENT]);
  const double resent_total = static_cast<double>(out->total[USER_MESSAGE_BYTES_RESENT]);
  out->lossTotal = sent_total + resent_total == 0
                       ? 0.0f
                       : static_cast<float>(resent_total / (sent_total + resent_total));
  return out;
}

// Incomplete split messages and held-back messages count as work because they expire by time,
// without a datagram to trigger it. A new store that Update must serve needs a term here too, or
// the owner may stop calling while work remains.
bool ReliabilityLayer::IsIdle() const {
  return sendHeap_.IsEmpty() && resendListHead_ == nullptr && unreliableListHead_ == nullptr &&
         stats_.messagesAwaitingAck == 0 && !ackOwed_ && pendingAcks_.IsEmpty() &&
         pendingNaks_.IsEmpty() && receiptWatch_.Size() == 0 && splitChannels_.Size() == 0 &&
         deliveryQueue_.Size() == 0 && HeldBackCount() == 0;
}

std::uint32_t ReliabilityLayer::HeldBackCount() const {
  std::uint32_t count = 0;
  for (const auto& heap : holdBack_) count += heap.Size();
  return count;
}

void ReliabilityLayer::Notify(PluginList& plugins, const char* text, std::uint32_t bits,
                              const SystemAddress& remote) {
  for (std::uint32_t i = 0; i < plugins.Size(); ++i) {
    plugins[i]->OnReliabilityLayerNotification(text, bits, remote, true);
  }
}

// Circular doubly linked lists of the resend order and the queued
// unreliable messages, through either pair of links of a record; the head
// is the oldest. A record whose next link is null is not listed.
namespace {

using Link = InternalPacket* InternalPacket::*;

// Appends at the tail, which is the head's previous link. The message must not already be in this
// ring. A lone message links to itself, so its next link is non-null and it counts as listed.
template <Link kPrev, Link kNext>
void RingAppend(InternalPacket*& head, InternalPacket* message) {
  if (head == nullptr) {
    message->*kNext = message->*kPrev = message;
    head = message;
    return;
  }
  message->*kNext = head;
  // The old tail is read from the head before the head's link is overwritten. Appending C to A, B
  // sets C's links to A and B, then B's next and A's previous to C.
  message->*kPrev = head->*kPrev;
  (head->*kPrev)->*kNext = message;
  head->*kPrev = message;
}

template <Link kPrev, Link kNext>
void RingRemove(InternalPacket*& head, InternalPacket* message) {
  // Removing an unlisted message does nothing, so callers need not check first.
  if (message->*kNext == nullptr) return;
  if (message->*kNext == message) {
    head = nullptr;
  } else {
    (message->*kPrev)->*kNext = message->*kNext;
    (message->*kNext)->*kPrev = message->*kPrev;
    // The next message is now the oldest, so the head keeps its meaning.
    if (head == message) head = message->*kNext;
  }
  // Null links mark the message as unlisted. Left in place, they would make a second removal
  // rewrite neighbours that have since changed or been freed.
  message->*kNext = message->*kPrev = nullptr;
}

}  // namespace

// To move a listed message to the newest position, remove it first and then append it.
void ReliabilityLayer::AppendToResendList(InternalPacket* message) {
  RingAppend<&InternalPacket::resendPrev, &InternalPacket::resendNext>(resendListHead_, message);
}

void ReliabilityLayer::RemoveFromResendList(InternalPacket* message) {
  RingRemove<&InternalPacket::resendPrev, &InternalPacket::resendNext>(resendListHead_, message);
}

// This ring has its own pair of links, so membership here is independent of the resend list.
void ReliabilityLayer::AppendToUnreliableList(InternalPacket* message) {
  RingAppend<&InternalPacket::unreliablePrev, &InternalPacket::unreliableNext>(unreliableListHead_,
                                                                                message);
}

void ReliabilityLayer::RemoveFromUnreliableList(InternalPacket* message) {
  RingRemove<&InternalPacket::unreliablePrev, &InternalPacket::unreliableNext>(unreliableListHead_,
                                                                                message);
}

}  // namespace RakNet
