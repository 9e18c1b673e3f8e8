// ReliabilityLayer, sending half: queueing and splitting, the send pass,
// acknowledgements and resends.
#include <algorithm>
#include <cstring>

#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/reliability_layer.h"

namespace RakNet {
namespace {

// A time at or after `deadline`, modulo 2^64.
bool IsDue(TimeUS now, TimeUS deadline) {
  // The unsigned difference is small once the deadline has passed and huge before it: at 100 with
  // a deadline of 103 it is 2^64 - 3, so not due. Equal times are due.
  return now - deadline < (std::uint64_t{1} << 63) - 1;
}

// Starting weights are 0, 3, 10 and 27 for priorities 0 to 3, and the steps from WeightStep are 1,
// 5, 14 and 35. Low weights are sent first, so under steady load priority 0 gets about five
// messages out for each one of priority 1, and the lower priorities still get their turn.
std::uint64_t WeightBase(int q) { return (std::uint64_t{1} << q) * q + q; }
std::uint64_t WeightStep(int q) { return (std::uint64_t{1} << q) * (q + 1) + q; }

}  // namespace

// Gives the next message of a priority its place in the send heap and moves that priority's
// counter on by one step. An empty heap puts all counters back to their starting weights.
std::uint64_t ReliabilityLayer::GetNextWeight(int priority) {
  std::uint64_t next = nextWeights_[priority];
  if (sendHeap_.IsEmpty()) {
    for (int q = 0; q < static_cast<int>(NumberOfPriorities); ++q) nextWeights_[q] = WeightBase(q);
    return next;
  }
  const int top_priority = static_cast<int>(sendHeap_.Peek()->priority);
  const std::uint64_t min = sendHeap_.PeekWeight() - (std::uint64_t{1} << top_priority) * top_priority +
                            static_cast<std::uint64_t>(top_priority);
  // Lifts a priority that has been idle up to the present level of the heap; with its old low
  // weight it would overtake everything queued. With a top of priority 1 and weight 100, min is
  // 99, so a priority 2 message whose counter is behind gets 109.
  if (next < min) next = min + WeightBase(priority);
  nextWeights_[priority] = next + WeightStep(priority);
  return next;
}

// The counters change only after the push, so a throw leaves them correct. Update takes the same
// amounts off again when it pops the message.
void ReliabilityLayer::PushToSendHeap(InternalPacket* message) {
  const std::uint64_t weight = GetNextWeight(static_cast<int>(message->priority));
  sendHeap_.Push(weight, message);
  ++stats_.messagesQueued[message->priority];
  stats_.bytesQueued[message->priority] += BitsToBytes(message->bitLength);
}

// Queues one message, which Update sends later. With copy false a successful call takes over the
// caller's buffer, while a throw leaves it with the caller. Zero bits are refused with false.
bool ReliabilityLayer::Send(char* data, std::uint32_t bits, PacketPriority priority,
                            PacketReliability reliability, unsigned char channel, bool copy, int,
                            TimeUS now, std::uint32_t receipt) {
  if (bits == 0) return false;
  // Out of memory throws before anything is queued (false would read as a
  // send refused for its target, and the caller would go on).
  InternalPacket* message = AllocateInternalPacket();
  if (message == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  const std::uint32_t bytes = BitsToBytes(bits);
  try {
    metrics_[USER_MESSAGE_BYTES_PUSHED].Push1(now, bytes);
  } catch (...) {
    ReleaseToPool(message);
    throw;
  }
  message->creationTime = now;
  if (copy) {
    // Short payloads live inside the record itself and need no allocation. SplitPacket has to
    // treat these specially, because such data disappears with the record.
    if (bytes <= kInternalPacketInlineBytes) {
      message->allocationScheme = kInlineData;
      message->data = message->inlineData;
    } else {
      message->data = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
      if (message->data == nullptr) {
        ReleaseToPool(message);
        ThrowOutOfMemory(__FILE__, __LINE__);
      }
    }
    std::memcpy(message->data, data, bytes);
  } else {
    message->data = reinterpret_cast<unsigned char*>(data);
  }
  message->bitLength = bits;
  // Values out of range are replaced, not refused: priority becomes PriorityHigh, reliability
  // becomes Reliable, and a channel too large becomes 0.
  message->priority = priority < NumberOfPriorities ? priority : PriorityHigh;
  message->reliability = reliability < NumberOfReliabilities ? reliability : Reliable;
  message->receipt = receipt;
  if (channel >= NUMBER_OF_ORDERED_STREAMS) channel = 0;

  const std::uint32_t mtu = congestionManager_.GetMTU();
  // Payload bytes per part. A tiny MTU gives 1, which avoids an underflow here and a division by
  // zero in SplitPacket. Both places must compute the same value, or the split decision and the
  // part count disagree.
  const std::uint32_t block = mtu > 32 ? mtu - 32 : 1;
  const bool split = bytes > block;
  if (split) {
    // Parts must all arrive: a split message cannot stay unreliable.
    if (message->reliability == Unreliable) message->reliability = Reliable;
    if (message->reliability == UnreliableWithAckReceipt) message->reliability = ReliableWithAckReceipt;
    if (message->reliability == UnreliableSequenced) message->reliability = ReliableSequenced;
  }
  if (IsSequencedKind(message->reliability)) {
    message->orderingChannel = channel;
    // A sequenced message borrows the next ordering index without using it up; an ordered one
    // takes it and restarts sequencing. Sending ordered, sequenced, sequenced, ordered gives
    // ordering indices 0, 1, 1, 1, with 0 and 1 as the sequencing indices of the middle two. The
    // receiver's hold-back order depends on this.
    message->orderingIndex = nextOrderingIndex_[channel];
    message->sequencingIndex = nextSequencingIndex_[channel]++;
  } else if (IsOrderedKind(message->reliability)) {
    message->orderingChannel = channel;
    message->orderingIndex = nextOrderingIndex_[channel]++;
    nextSequencingIndex_[channel] = 0;
  }
  // Out of memory for the heap leaves `data` with the caller, as when
  // nothing was queued (the unreliable list, which needs none, comes after).
  // A split throws only before it made any fragment.
  try {
    if (split) {
      SplitPacket(message);
    } else {
      PushToSendHeap(message);
    }
  } catch (...) {
    // Clearing the pointer keeps the caller's own buffer from being freed with the message.
    if (!copy) message->data = nullptr;
    FreeInternalPacketData(message);
    ReleaseToPool(message);
    throw;
  }
  // The list serves the timeout in Update. Split messages were raised to reliable kinds above, so
  // they do not belong on it.
  if (!split && !IsReliableKind(message->reliability)) AppendToUnreliableList(message);
  PublishStatistics();
  return true;
}

// Turns one message into parts that share a single payload block, and queues them all. Everything
// that can fail is done first; a throw leaves the original message intact for the catch in Send.
void ReliabilityLayer::SplitPacket(InternalPacket* message) {
  const std::uint32_t mtu = congestionManager_.GetMTU();
  const std::uint32_t block = mtu > 32 ? mtu - 32 : 1;
  const std::uint32_t bytes = BitsToBytes(message->bitLength);
  // Rounds up: 3000 bytes in blocks of 1460 make 2999 / 1460 + 1 = 3 parts.
  const std::uint32_t count = (bytes - 1) / block + 1;
  // The heap's room for every fragment first: past this point nothing
  // throws, so a refusal never leaves fragments queued over a payload the
  // caller still owns and frees (nor the fragments made so far unfreed).
  // So are the fragments' records and the shared block: a message is queued
  // whole or not at all (a part missing would never let the far end put it
  // together, and the connection would carry on as if it had).
  sendHeap_.Reserve(count, __FILE__, __LINE__);
  InternalPacket* parts = nullptr;  // chained through resendNext until queued
  const auto release_parts = [&] {
    while (parts != nullptr) {
      InternalPacket* next = parts->resendNext;
      ReleaseToPool(parts);
      parts = next;
    }
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    InternalPacket* part = AllocateInternalPacket();
    if (part == nullptr) {
      release_parts();
      ThrowOutOfMemory(__FILE__, __LINE__);
    }
    part->resendNext = parts;
    parts = part;
  }
  InternalPacketRefCountedData* shared = sharedBlocks_.Allocate(__FILE__, __LINE__);
  unsigned char* whole = message->data;
  // Inline data sits in the record that is returned to the pool at the end, so the parts need a
  // copy that outlives it.
  if (shared != nullptr && message->allocationScheme == kInlineData) {
    whole = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
    if (whole != nullptr) std::memcpy(whole, message->inlineData, bytes);
  }
  if (shared == nullptr || whole == nullptr) {
    if (shared != nullptr) sharedBlocks_.Release(shared, __FILE__, __LINE__);
    release_parts();
    ThrowOutOfMemory(__FILE__, __LINE__);
  }
  shared->sharedBlock = whole;
  // One reference for each part, so the block must last until the final part is freed.
  shared->refCount = count;
  for (std::uint32_t made = 0; made < count; ++made) {
    InternalPacket* part = parts;
    // The link has to be read before the memcpy below overwrites it with the original message's
    // field.
    parts = part->resendNext;
    // Copies the fields in front of inlineData, so kind, ordering, priority and receipt are the
    // same in all parts. What differs is set afterwards.
    std::memcpy(static_cast<void*>(part), message, offsetof(InternalPacket, inlineData));
    part->data = whole + static_cast<std::size_t>(made) * block;
    part->allocationScheme = kSharedBlock;
    part->sharedBuffer = shared;
    // The last part gets the remaining bits and may end within a byte. For 24000 bits in blocks of
    // 1460 bytes the parts have 11680, 11680 and 640 bits.
    part->bitLength = made + 1 < count ? block * 8 : message->bitLength - made * block * 8;
    part->splitIndex = made;
    part->splitCount = count;
    part->splitId = nextSplitId_;
    // The links copied from the original would tie the part into lists it is not on.
    part->resendNext = part->resendPrev = part->unreliableNext = part->unreliablePrev = nullptr;
    PushToSendHeap(part);
  }
  ++nextSplitId_;
  // The payload lives on in the shared block.
  if (message->allocationScheme == kInlineData || whole == message->data) message->data = nullptr;
  ReleaseToPool(message);
}

// Adds a message to the datagram being filled. Header and payload are rounded up to bytes
// separately, and headerLength must already be set. One counter covers the current datagram, the
// other is measured against the allowance of the pass.
void ReliabilityLayer::PushDatagramMessage(InternalPacket* message, bool reliable, TimeUS now) {
  const std::uint32_t bytes = BitsToBytes(message->bitLength) + BitsToBytes(message->headerLength);
  datagramBitsSoFar_ += bytes * 8;
  batchBitsSoFar_ += bytes * 8;
  // The flag first: a batch may have more flags than messages, never fewer.
  batchFreeAfterSend_.Insert(!reliable);
  batchMessages_.Insert(message);
  congestionManager_.OnSendBytes(now, bytes);
}

// Ends the current datagram by noting the index just past its last message. Ends of 3 and 5 mean
// messages 0 to 2 go into the first datagram, and 3 and 4 into the second.
void ReliabilityLayer::CloseDatagram() {
  batchDatagramEnds_.Insert(batchMessages_.Size());
  batchDatagramIsPair_.Insert(false);
  batchDatagramBytes_.Insert(BitsToBytes(datagramBitsSoFar_));
  datagramBitsSoFar_ = 0;
}

// Sends at once, past the batch. ACKs and NAKs go this way, as do datagrams that QueueDatagram
// cannot hold.
void ReliabilityLayer::SendBitStream(RakNetSocket2* socket, const SystemAddress& remote,
                                     BitStream& bits, TimeUS now) {
  const std::uint32_t bytes = bits.GetNumberOfBytesUsed();
  metrics_[ACTUAL_BYTES_SENT].Push1(now, bytes);
  RNS2_SendParameters parameters;
  parameters.data = reinterpret_cast<char*>(bits.GetData());
  parameters.length = static_cast<int>(bytes);
  parameters.systemAddress = remote;
  parameters.ttl = 0;
  if (sink_ != nullptr) {
    sink_->Put(socket, &parameters, 1);
  } else {
    socket->Send(&parameters, __FILE__, __LINE__);
  }
}

// Copies the datagram into a slot of the batch, because the caller reuses its stream for the next
// one. The slots are allocated on first use.
void ReliabilityLayer::QueueDatagram(RakNetSocket2* socket, const SystemAddress& remote,
                                     BitStream& bits, TimeUS now) {
  const std::uint32_t bytes = bits.GetNumberOfBytesUsed();
  if (sendBatchBytes_ == nullptr) {
    sendBatchBytes_ = static_cast<unsigned char*>(
        rakMalloc_Ex(static_cast<std::size_t>(kSendBatch) * kMaxDatagramBytes, __FILE__, __LINE__));
  }
  if (sendBatchBytes_ == nullptr || bytes > static_cast<std::uint32_t>(kMaxDatagramBytes)) {
    // What is already queued goes first, so the datagrams leave in the order of their numbers.
    FlushDatagrams(socket);
    SendBitStream(socket, remote, bits, now);
    return;
  }
  metrics_[ACTUAL_BYTES_SENT].Push1(now, bytes);
  unsigned char* slot = sendBatchBytes_ + static_cast<std::size_t>(sendBatchCount_) * kMaxDatagramBytes;
  std::memcpy(slot, bits.GetData(), bytes);
  RNS2_SendParameters& parameters = sendBatch_[sendBatchCount_++];
  parameters.data = reinterpret_cast<char*>(slot);
  parameters.length = static_cast<int>(bytes);
  parameters.systemAddress = remote;
  parameters.ttl = 0;
  // Flushing as soon as the batch is full keeps sendBatchCount_ a valid index for the next call.
  if (sendBatchCount_ == kSendBatch) FlushDatagrams(socket);
}

void ReliabilityLayer::FlushDatagrams(RakNetSocket2* socket) {
  if (sendBatchCount_ == 0) return;
  if (sink_ != nullptr) {
    sink_->Put(socket, sendBatch_, sendBatchCount_);
  } else {
    socket->SendBatch(sendBatch_, sendBatchCount_);
  }
  sendBatchCount_ = 0;
}

// Sends all pending acknowledgements, over several datagrams if one is too small, and clears the
// owed marks set on receipt. The loop relies on Serialize removing the ranges it wrote.
void ReliabilityLayer::SendACKs(RakNetSocket2* socket, const SystemAddress& remote, TimeUS now,
                                BitStream& scratch) {
  ackOwed_ = false;
  ackOwedDatagrams_ = 0;
  ackOwedContinuous_ = false;
  while (!pendingAcks_.IsEmpty()) {
    scratch.Reset();
    DatagramHeaderFormat header;
    header.isACK = true;
    header.Serialize(&scratch);
    // Nothing written means nothing would be removed either, and the loop would not end.
    if (pendingAcks_.Serialize(&scratch, DatagramBudgetBits()) == 0) break;
    SendBitStream(socket, remote, scratch, now);
    congestionManager_.OnSendAck(now, scratch.GetNumberOfBytesUsed());
  }
}

// Appends a node for a datagram about to be sent. A node is found by its distance from
// datagramHistoryBase_, so numbers must be added without gaps, and dropping the oldest node has to
// move the base by one.
void ReliabilityLayer::AddToHistory(TimeUS now, uint24_t datagram) {
  // The base follows the first node kept, whatever numbering went before.
  if (datagramHistory_.IsEmpty()) datagramHistoryBase_ = datagram;
  if (datagramHistory_.Size() > kResendSlots) {
    ReleaseChain(datagramHistory_.Pop().messageNumbers);
    ++datagramHistoryBase_;
  }
  DatagramHistoryNode node;
  node.timeSent = now;
  datagramHistory_.Push(node);
}

void ReliabilityLayer::AddToHistoryChain(InternalPacket* message) {
  MessageNumberNode* node = messageNumberNodes_.Allocate(__FILE__, __LINE__);
  if (node == nullptr) return;  // the message is then resent by timeout only
  node->messageNumber = message->messageNumber;
  // The message joins the newest node, so AddToHistory must already have run for its datagram.
  DatagramHistoryNode& newest = datagramHistory_[datagramHistory_.Size() - 1];
  node->next = newest.messageNumbers;
  newest.messageNumbers = node;
}

// Queues a notice of five bytes, the id followed by the receipt number, on the same queue as
// received messages. The owner picks it up through Receive.
void ReliabilityLayer::PushReceipt(unsigned char id, std::uint32_t receipt) {
  // A receipt the owner never gets is a send it cannot account for: out of
  // memory throws (the callers have changed nothing yet).
  InternalPacket* message = AllocateInternalPacket();
  if (message == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  message->data = static_cast<unsigned char*>(rakMalloc_Ex(5, __FILE__, __LINE__));
  if (message->data == nullptr) {
    ReleaseToPool(message);
    ThrowOutOfMemory(__FILE__, __LINE__);
  }
  message->data[0] = id;
  std::memcpy(message->data + 1, &receipt, 4);
  message->bitLength = 40;
  try {
    deliveryQueue_.Push(message);
  } catch (...) {
    FreeMessage(message);
    throw;
  }
}

// One cycle of the sending side: it drops what has timed out, sends ACKs and NAKs, then fills
// datagrams with due resends and after them new messages, and sends them as a batch. It does
// nothing but note the time when the clock has not moved forward.
void ReliabilityLayer::Update(RakNetSocket2* socket, const SystemAddress& remote, int, TimeUS now,
                              std::uint32_t bits_per_second_limit, PluginList&, RakNetRandom*,
                              BitStream& scratch) {
  if (now <= lastUpdateUs_) {
    lastUpdateUs_ = now;
    return;
  }
  // Capped at 100 ms, so a long pause between calls does not count as a large share of sending
  // time.
  const TimeUS elapsed = std::min<TimeUS>(now - lastUpdateUs_, 100000);
  lastUpdateUs_ = now;

  if (unreliableTimeoutUs_ != 0) {
    if (cullCountdownUs_ > elapsed) {
      cullCountdownUs_ -= elapsed;
    } else {
      // Send appends in order of creation, so the walk can stop at the first message still young
      // enough. It runs about every half timeout, which means a message can outlive the timeout by
      // some margin.
      while (unreliableListHead_ != nullptr &&
             now > unreliableListHead_->creationTime + unreliableTimeoutUs_) {
        InternalPacket* stale = unreliableListHead_;
        FreeInternalPacketData(stale);  // dropped when it reaches the top of the heap
        RemoveFromUnreliableList(stale);
      }
      cullCountdownUs_ = unreliableTimeoutUs_ / 2;
    }
  }
  ExpireReassembly(now);

  // Only a connection with unacknowledged messages can die here; an idle one is not tested.
  if (stats_.messagesAwaitingAck != 0 && AckTimeout(now / 1000)) {
    connectionDead_ = true;
    PublishStatistics();
    return;
  }
  if (congestionManager_.ShouldSendACKs(now, elapsed)) {
    SendACKs(socket, remote, now, scratch);
  }
  if (!pendingNaks_.IsEmpty()) {
    scratch.Reset();
    DatagramHeaderFormat header;
    header.isNAK = true;
    header.Serialize(&scratch);
    pendingNaks_.Serialize(&scratch, DatagramBudgetBits());
    SendBitStream(socket, remote, scratch, now);
  }

  const bool needs_arrival_rate = congestionManager_.IsInSlowStart();
  // Read before the next line overwrites it: whether data was still waiting after the previous
  // activity.
  const bool continuous = dataWaiting_;
  dataWaiting_ = !sendHeap_.IsEmpty();
  const bool has_work = dataWaiting_ || resendListHead_ != nullptr;
  congestionManager_.Update(now, has_work);
  // Widened to 64 bits before adding 7, so a limit near the 32-bit maximum does not overflow.
  stats_.bandwidthCapBps = (static_cast<std::uint64_t>(bits_per_second_limit) + 7) / 8;
  stats_.congestionLimitBps = congestionManager_.GetBytesPerSecondLimitByCongestionControl();
  if (now > lastMetricsSweepUs_ + 100000) {
    for (auto& metric : metrics_) metric.ClearExpired1(now);
    lastMetricsSweepUs_ = now;
  }
  for (std::uint32_t i = 0; i < receiptWatch_.Size();) {
    if (IsDue(now, receiptWatch_[i].deadline)) {
      // Pushed before the watch is removed, so running out of memory keeps the watch for another
      // try.
      PushReceipt(ReceiptLost, receiptWatch_[i].receipt);
      receiptWatch_.RemoveAtIndex(i);
    } else {
      ++i;
    }
  }

  if (has_work) {
    // A pass that ran out of memory part-way left its messages to free.
    for (std::uint32_t i = 0; i < batchMessages_.Size(); ++i) {
      if (!batchFreeAfterSend_[i]) continue;
      RemoveFromUnreliableList(batchMessages_[i]);
      FreeMessage(batchMessages_[i]);
    }
    batchMessages_.Clear(true);
    batchFreeAfterSend_.Clear(true);
    batchDatagramEnds_.Clear(true);
    batchDatagramIsPair_.Clear(true);
    batchDatagramBytes_.Clear(true);
    datagramBitsSoFar_ = 0;
    std::int32_t allowance =
        congestionManager_.GetTransmissionBandwidth(now, elapsed, bytesInFlight_, continuous);
    // Caps new data by the room left under kMaxBytesInFlight. The test comes before the
    // subtraction, because an unsigned difference below zero would turn into a huge value.
    const std::int32_t flow_room = bytesInFlight_ >= kMaxBytesInFlight
                                       ? 0
                                       : static_cast<std::int32_t>(kMaxBytesInFlight - bytesInFlight_);
    if (allowance > flow_room) allowance = flow_room;
    const std::int32_t resend_allowance =
        congestionManager_.GetRetransmissionBandwidth(now, elapsed, bytesInFlight_, continuous);
    const std::uint32_t budget = DatagramBudgetBits();
    if (allowance <= 0 && resend_allowance <= 0) {
      stats_.limitedByCongestion = true;
    } else {
      stats_.limitedByCongestion = false;
      batchBitsSoFar_ = 0;

      // Resends: walks of the resend list from its head, one datagram each.
      while (static_cast<std::int64_t>(BitsToBytes(batchBitsSoFar_)) < resend_allowance) {
        bool resent_any = false;
        while (resendListHead_ != nullptr) {
          InternalPacket* message = resendListHead_;
          // The datagram closes when the head is not yet due or no longer fits. Each resent
          // message moves to the tail, so the head is always the next candidate.
          if (!IsDue(now, message->nextActionTime) ||
              datagramBitsSoFar_ + message->headerLength + message->bitLength > budget) {
            if (datagramBitsSoFar_ > 0) CloseDatagram();
            break;
          }
          // Off the list only once the steps that need memory are done: one
          // that runs out leaves it there, to be resent or freed.
          metrics_[USER_MESSAGE_BYTES_RESENT].Push1(now, BitsToBytes(message->bitLength));
          PushDatagramMessage(message, true, now);
          RemoveFromResendList(message);
          ++message->timesSent;
          // Must come before nextActionTime is overwritten, as it reports the time that was
          // missed.
          congestionManager_.OnResend(now, message->nextActionTime);
          message->nextActionTime = now + congestionManager_.GetRTOForRetransmission(message->timesSent);
          AppendToResendList(message);
          resent_any = true;
        }
        // A walk that resent nothing leaves the counters as they were, so the outer loop would not
        // end without this.
        if (!resent_any) break;
      }

      // New messages, while the window allows and the next resend slot is
      // free.
      if (static_cast<std::int64_t>(BitsToBytes(batchBitsSoFar_)) < allowance) {
        // Resends and new messages are each measured against their own allowance. If the resends
        // alone reached the allowance for new messages, none are added in this pass.
        batchBitsSoFar_ = 0;
        // A slot is the message number modulo kResendSlots. An occupied one means the message
        // kResendSlots numbers earlier is still unacknowledged, and overwriting it would lose
        // track of that message.
        while (resendSlots_[nextMessageNumber_.val % kResendSlots] == nullptr &&
               static_cast<std::int64_t>(BitsToBytes(batchBitsSoFar_)) < allowance) {
          stats_.limitedByBandwidthCap =
              bits_per_second_limit != 0 &&
              stats_.bandwidthCapBps < metrics_[USER_MESSAGE_BYTES_SENT].GetLastSecond();
          while (!sendHeap_.IsEmpty() && !stats_.limitedByBandwidthCap) {
            InternalPacket* message = sendHeap_.Peek();
            const std::uint32_t bytes = BitsToBytes(message->bitLength);
            if (message->data == nullptr) {  // culled
              sendHeap_.Pop(0);
              --stats_.messagesQueued[message->priority];
              stats_.bytesQueued[message->priority] -= bytes;
              ReleaseToPool(message);
              continue;
            }
            message->headerLength = GetMessageHeaderLengthBits(message);
            // The message stays at the top of the heap and goes into the next datagram. It has
            // been given no number yet, so nothing has to be undone.
            if (datagramBitsSoFar_ + message->headerLength + message->bitLength > budget) break;
            sendHeap_.Pop(0);
            --stats_.messagesQueued[message->priority];
            stats_.bytesQueued[message->priority] -= bytes;
            const bool reliable = IsReliableKind(message->reliability);
            if (reliable) {
              message->messageNumber = nextMessageNumber_;
              message->nextActionTime = now + congestionManager_.GetRTOForRetransmission(0);
              resendSlots_[nextMessageNumber_.val % kResendSlots] = message;
              ++stats_.messagesAwaitingAck;
              stats_.bytesAwaitingAck += bytes;
              // AcknowledgeMessage subtracts the same expression, so headerLength and bitLength
              // must not change while the message is in flight.
              bytesInFlight_ += BitsToBytes(message->headerLength + message->bitLength);
              AppendToResendList(message);
              ++nextMessageNumber_;
            }
            // Into the batch first: an unreliable message is held nowhere
            // else now (a reliable one is in the resend list).
            try {
              PushDatagramMessage(message, reliable, now);
            } catch (...) {
              if (!reliable) {
                RemoveFromUnreliableList(message);
                FreeMessage(message);
              }
              throw;
            }
            if (message->reliability == UnreliableWithAckReceipt) {
              UnreliableWithAckReceiptNode watch;
              // Predicts the number this datagram will get when written: with 40 as the next
              // number and two datagrams already closed in this pass, it is 42. This holds because
              // the loop below numbers the datagrams in the order they were closed.
              watch.datagramNumber =
                  congestionManager_.GetNextDatagramSequenceNumber() + batchDatagramEnds_.Size();
              watch.receipt = message->receipt;
              watch.deadline = now + congestionManager_.GetRTOForRetransmission(0);
              receiptWatch_.Insert(watch);
            }
            metrics_[USER_MESSAGE_BYTES_SENT].Push1(now, bytes);
            ++message->timesSent;
            if (resendSlots_[nextMessageNumber_.val % kResendSlots] != nullptr) break;
          }
          // The loop above added nothing, because the heap is empty, the cap is reached or the top
          // message does not fit. Another round would do the same.
          if (datagramBitsSoFar_ == 0) break;
          CloseDatagram();
        }
      }

      // Write and send the datagrams of this pass.
      std::uint32_t start = 0;
      for (std::uint32_t d = 0; d < batchDatagramEnds_.Size(); ++d) {
        DatagramHeaderFormat header;
        // Later datagrams of a pass follow directly on the one before; the first does so only if
        // data was already waiting.
        header.isContinuousSend = d == 0 ? continuous : true;
        header.needsBAndAs = needs_arrival_rate;
        header.datagramNumber = congestionManager_.GetAndIncrementNextDatagramSequenceNumber();
        scratch.Reset();
        header.Serialize(&scratch);
        // Has to run before the messages are written, since AddToHistoryChain attaches to the
        // newest node.
        AddToHistory(now, header.datagramNumber);
        const std::uint32_t end = batchDatagramEnds_[d];
        for (std::uint32_t i = start; i < end; ++i) {
          InternalPacket* message = batchMessages_[i];
          WriteToBitStreamFromInternalPacket(&scratch, message);
          // Only numbered messages join the chain: an unnumbered receipt
          // message would acknowledge whichever message holds 0xFFFFFF.
          if (IsReliableKind(message->reliability)) AddToHistoryChain(message);
        }
        QueueDatagram(socket, remote, scratch, now);
        congestionManager_.OnSendBytes(now, 37);
        dataWaiting_ = !sendHeap_.IsEmpty();
        start = end;
      }
      FlushDatagrams(socket);
      // Unreliable messages end here, their bytes having been copied out. Reliable ones stay in
      // the resend list until acknowledged.
      for (std::uint32_t i = 0; i < batchMessages_.Size(); ++i) {
        if (!batchFreeAfterSend_[i]) continue;
        RemoveFromUnreliableList(batchMessages_[i]);
        FreeMessage(batchMessages_[i]);
      }
      batchMessages_.Clear(true);
      batchFreeAfterSend_.Clear(true);
    }
  }
  dataWaiting_ = !sendHeap_.IsEmpty();
  PublishStatistics();
}

// Retires one reliable message after its datagram was acknowledged: receipt, slot, counters,
// resend list, memory. Plugins hear of the number even if the message is already gone.
void ReliabilityLayer::AcknowledgeMessage(MessageNumberType number, const SystemAddress& remote,
                                          TimeUS now, PluginList& plugins) {
  for (std::uint32_t i = 0; i < plugins.Size(); ++i) {
    plugins[i]->OnAck(number.val, remote, static_cast<TimeMS>(now / 1000));
  }
  InternalPacket* message = resendSlots_[number.val % kResendSlots];
  // The slot may be empty after an earlier acknowledgement, or hold a later message whose number
  // has the same remainder.
  if (message == nullptr || message->messageNumber != number) return;
  // The receipt first: out of memory there leaves the message unacknowledged.
  if ((message->reliability == ReliableWithAckReceipt ||
       message->reliability == ReliableOrderedWithAckReceipt) &&
      (message->splitCount == 0 || message->splitIndex + 1 == message->splitCount)) {
    PushReceipt(ReceiptAcked, message->receipt);
  }
  resendSlots_[number.val % kResendSlots] = nullptr;
  --stats_.messagesAwaitingAck;
  stats_.bytesAwaitingAck -= BitsToBytes(message->bitLength);
  RemoveFromResendList(message);
  bytesInFlight_ -= BitsToBytes(message->headerLength + message->bitLength);
  FreeMessage(message);
}

// Reads the acknowledged datagram ranges, settles watched receipts, then retires the messages of
// each datagram still in the history. False means the list could not be read or a range was
// reversed; ranges before the bad one have already taken effect.
bool ReliabilityLayer::HandleAck(BitStream& in, const DatagramHeaderFormat& header,
                                 const SystemAddress& remote, PluginList& plugins, TimeUS now) {
  if (!incomingAcks_.Deserialize(&in)) {
    Notify(plugins, "incomingAcks.Deserialize failed", in.GetNumberOfBitsUsed(), remote);
    return false;
  }
  for (std::uint32_t r = 0; r < incomingAcks_.Size(); ++r) {
    const DataStructures::RangeNode range = incomingAcks_[r];
    // A range ending at 0xFFFFFF is valid: numbers wrap there.
    if (range.minIndex > range.maxIndex) {
      Notify(plugins, "incomingAcks minIndex > maxIndex or maxIndex is max value",
             in.GetNumberOfBitsUsed(), remote);
      return false;
    }
    for (std::uint32_t i = 0; i < receiptWatch_.Size();) {
      const std::uint32_t d = receiptWatch_[i].datagramNumber.val;
      if (d >= range.minIndex && d <= range.maxIndex) {
        PushReceipt(ReceiptAcked, receiptWatch_[i].receipt);
        receiptWatch_.RemoveAtIndex(i);
      } else {
        ++i;
      }
    }
    ForEachHistoryDatagram(range.minIndex, range.maxIndex,
                           [&](uint24_t d, DatagramHistoryNode& node) {
      // A repeated acknowledgement must not feed the congestion control a second round-trip time.
      if (node.acknowledged) return;
      // Clamped to 0, because an unsigned difference would become enormous if the send time were
      // later than now.
      const TimeUS rtt = now > node.timeSent ? now - node.timeSent : 0;
      congestionManager_.OnAck(now, rtt, header.hasBAndAS, 0, header.AS, 0, dataWaiting_, d);
      // The chain is detached before the messages are retired, so from here this code alone must
      // release it, on success and on a throw.
      MessageNumberNode* chain = node.messageNumbers;
      node.messageNumbers = nullptr;
      node.acknowledged = true;
      try {
        for (MessageNumberNode* n = chain; n != nullptr; n = n->next) {
          AcknowledgeMessage(n->messageNumber, remote, now, plugins);
        }
      } catch (...) {
        // A receipt out of memory: the chain goes back all the same.
        ReleaseChain(chain);
        throw;
      }
      ReleaseChain(chain);
    });
  }
  return true;
}

// Makes the messages of datagrams reported missing due at once, and leaves the sending to the next
// Update. The history chain stays in place, so a late acknowledgement of the same datagram still
// counts.
bool ReliabilityLayer::HandleNak(BitStream& in, const SystemAddress& remote, PluginList& plugins,
                                 TimeUS now) {
  DataStructures::RangeList naks;
  if (!naks.Deserialize(&in)) {
    Notify(plugins, "incomingNAKs.Deserialize failed", in.GetNumberOfBitsUsed(), remote);
    return false;
  }
  for (std::uint32_t r = 0; r < naks.Size(); ++r) {
    const DataStructures::RangeNode range = naks[r];
    if (range.minIndex > range.maxIndex) {
      Notify(plugins, "incomingNAKs minIndex>maxIndex", in.GetNumberOfBitsUsed(), remote);
      return false;
    }
    // Only the datagrams still in the history matter: the walk is bounded
    // by it, whatever the range.
    congestionManager_.OnNAK(now, uint24_t(range.minIndex));
    ForEachHistoryDatagram(range.minIndex, range.maxIndex, [&](uint24_t, DatagramHistoryNode& node) {
      for (MessageNumberNode* n = node.messageNumbers; n != nullptr; n = n->next) {
        InternalPacket* message = resendSlots_[n->messageNumber.val % kResendSlots];
        // Skips messages acknowledged in the meantime and slots taken over by a later number.
        if (message != nullptr && message->messageNumber == n->messageNumber &&
            message->nextActionTime != 0) {
          message->nextActionTime = now;
          // To the front: the resend walk stops at the first message not due.
          RemoveFromResendList(message);
          AppendToResendList(message);
          // Appending and then moving the head puts the message in front. This relies on the
          // resend list being a ring, where the tail is next to the head.
          resendListHead_ = message;
        }
      }
    });
  }
  return true;
}

}  // namespace RakNet
