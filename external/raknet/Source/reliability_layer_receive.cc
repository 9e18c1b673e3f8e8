// ReliabilityLayer, receiving half: datagram parsing, duplicate
// suppression, split reassembly, ordering and sequencing.
#include <cstring>
#include <vector>

#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/reliability_layer.h"

namespace RakNet {
namespace {

// Half of the 24-bit number space. A forward distance above it is read as a number lying behind,
// so a distance of 0xFFFFFF means one step back.
constexpr std::uint32_t kHalfRange = 0x7FFFFF;
constexpr std::uint32_t kMaxHoleCount = 1000000;
constexpr std::uint32_t kOrderedWeight = 0xFFFFFFFF;  // after every sequenced one
// Charged once for each open split channel and given back in FreeSplitChannel. Both places must
// use this same figure, or reassemblyBytes_ drifts.
constexpr std::uint64_t kSplitChannelCost = sizeof(SplitPacketChannel) + 16 * sizeof(void*);

bool WireSequenced(std::uint32_t kind) { return kind == 1 || kind == 4; }
bool WireOrderedOrSequenced(std::uint32_t kind) { return kind == 1 || kind == 3 || kind == 4; }

}  // namespace

// Tells whether new_index lies behind waiting_for on the 24-bit ring, where a plain comparison
// fails after a wrap. Equal indices are not older. With waiting_for at 5, the values 0 to 4 and
// 0x800005 to 0xFFFFFF are older, while 6 is newer.
bool ReliabilityLayer::IsOlderOrderedPacket(OrderingIndexType new_index,
                                            OrderingIndexType waiting_for) {
  const std::uint32_t n = new_index.val;
  const std::uint32_t w = waiting_for.val;
  // In the upper half the older stretch does not cross zero and is one interval: for 0x900000 it
  // runs from 0x100002 to 0x8FFFFF. In the lower half it wraps, so the two tests are joined by
  // "or".
  if (w > kHalfRange) return n >= ((w - 0x7FFFFE) & uint24_t::kMask) && n < w;
  return n >= ((w - 0x800000) & uint24_t::kMask) || n < w;
}

// Builds the sort key of a held message: distance from the base in the upper 32 bits, place within
// that index in the lower. With base 10, a sequenced message at ordering index 12 and sequencing
// index 7 gets (2 << 32) | 7 and leaves the heap before the ordered message at 12, which is the
// order Send numbers them in.
std::uint64_t ReliabilityLayer::HoldBackWeight(const InternalPacket* message,
                                               OrderingIndexType base) {
  // 32 bits for the sequencing index: every 24-bit value keeps its order.
  const std::uint64_t ordering = Difference(message->orderingIndex, base);
  const std::uint64_t within =
      WireSequenced(message->reliability) ? message->sequencingIndex.val : kOrderedWeight;
  return (ordering << 32) | within;
}

// Hands the oldest finished message to the caller, who takes over the data buffer; only the record
// goes back to the pool. Zero means the queue was empty and *data is untouched.
std::uint32_t ReliabilityLayer::Receive(unsigned char** data) {
  if (deliveryQueue_.IsEmpty()) return 0;
  InternalPacket* message = deliveryQueue_.Pop();
  *data = message->data;
  const std::uint32_t bits = message->bitLength;
  ReleaseToPool(message);
  return bits;
}

// Takes one datagram and routes it by its header: to HandleAck, to HandleNak, or through the
// message loop below. False comes back only for an ACK or NAK that cannot be used; other malformed
// input is reported to the plugins and still returns true.
bool ReliabilityLayer::HandleSocketReceiveFromConnectedPlayer(
    const char* buffer, std::uint32_t length, const SystemAddress& remote, PluginList& plugins,
    int, RakNetSocket2* socket, RakNetRandom*, TimeUS now, BitStream& scratch) {
  metrics_[ACTUAL_BYTES_RECEIVED].Push1(now, length);
  if (length <= 2 || buffer == nullptr) {
    Notify(plugins, "length <= 2 || buffer == 0", length * 8, remote);
    PublishStatistics();
    return true;
  }
  // The receive time passed in, not a fresh clock reading: the timeout
  // test compares it with the times Update is given.
  lastArrivalMs_ = static_cast<TimeMS>(now / 1000);
  // Read in place: the stream borrows the bytes and never writes them.
  BitStream in(reinterpret_cast<unsigned char*>(const_cast<char*>(buffer)), length, false);
  DatagramHeaderFormat header;
  const bool header_complete = header.Deserialize(&in);
  bool result = true;
  if (!header.isValid) {
    Notify(plugins, "dhf.isValid==false", length * 8, remote);
  } else if (header.isACK) {
    if (!header_complete) {
      Notify(plugins, "incomingAcks.Deserialize failed", length * 8, remote);
      result = false;
    } else {
      result = HandleAck(in, header, remote, plugins, now);
    }
  } else if (header.isNAK) {
    result = HandleNak(in, remote, plugins, now);
  } else if (header_complete) {
    // A data datagram too short for its number is not acknowledged.
    std::uint32_t skipped = 0;
    if (!congestionManager_.OnGotPacket(header.datagramNumber, header.isContinuousSend, now,
                                        length, &skipped)) {
      Notify(plugins, "congestionManager.OnGotPacket failed", length * 8, remote);
    } else {
      if (header.isPacketPair) congestionManager_.OnGotPacketPair(header.datagramNumber, length, now);
      // Asks again for the gap before this datagram, oldest number first: datagram 10 with skipped
      // at 3 adds 7, 8 and 9.
      for (std::uint32_t k = skipped; k > 0; --k) pendingNaks_.Insert(header.datagramNumber - k);
      pendingAcks_.Insert(header.datagramNumber);
      ackOwed_ = true;
      ++ackOwedDatagrams_;
      if (header.isContinuousSend) ackOwedContinuous_ = true;
      // Messages lie back to back in the datagram. Null means either the end or a malformed
      // message, so only a null on the first one is reported; a later null just ends the loop.
      InternalPacket* message = CreateInternalPacketFromBitStream(in, now);
      if (message == nullptr) {
        Notify(plugins, "CreateInternalPacketFromBitStream failed", length * 8, remote);
      }
      while (message != nullptr) {
        // inHand_ names the message to free if handling throws. HandleMessage and OrderOrDeliver
        // point it at reassembled or released messages as they go, so the catch frees inHand_ and
        // not the local pointer, which may be stale by then.
        inHand_ = message;
        try {
          HandleMessage(message, remote, plugins, socket, now, scratch);
        } catch (...) {
          if (inHand_ != nullptr) FreeMessage(inHand_);
          inHand_ = nullptr;
          throw;
        }
        inHand_ = nullptr;
        message = CreateInternalPacketFromBitStream(in, now);
      }
    }
  }
  PublishStatistics();
  return result;
}

// Parses one message into a record with its own copy of the payload, or returns null. The fields
// come in a fixed order: kind and split flag, length in bits, message number, sequencing index,
// ordering index and channel, split fields, payload. Which of them are present depends on the kind
// and the flag, so one wrong test here puts all later reads out of step.
InternalPacket* ReliabilityLayer::CreateInternalPacketFromBitStream(BitStream& in, TimeUS now) {
  // The smallest message is a flag byte, two length bytes and one payload byte, 32 bits together.
  // Fewer bits than that cannot hold another.
  if (in.GetNumberOfUnreadBits() < 32) return nullptr;
  // Out of memory throws: the datagram is already acknowledged, so a
  // message skipped here would never come again.
  InternalPacket* message = AllocateInternalPacket();
  if (message == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  message->creationTime = now;
  in.AlignReadPosition();
  unsigned char kind = 0;
  bool split = false;
  std::uint16_t bits = 0;
  bool ok = in.ReadBits(&kind, 3) && in.Read(split);
  in.AlignReadPosition();
  ok = ok && in.Read(bits);
  message->reliability = static_cast<PacketReliability>(kind);
  message->bitLength = bits;
  if (kind == 2 || kind == 3 || kind == 4) {
    ok = ok && in.Read(message->messageNumber);
  } else {
    message->messageNumber = uint24_t(0xFFFFFF);
  }
  in.AlignReadPosition();
  if (WireSequenced(kind)) ok = ok && in.Read(message->sequencingIndex);
  if (WireOrderedOrSequenced(kind) || kind == 7) {
    ok = ok && in.Read(message->orderingIndex) && in.Read(message->orderingChannel);
  } else {
    // Kinds that carry no channel get 0, so the shared range check below does not reject them for
    // a leftover value.
    message->orderingChannel = 0;
  }
  if (split) {
    ok = ok && in.Read(message->splitCount) && in.Read(message->splitId) &&
         in.Read(message->splitIndex);
  } else {
    message->splitCount = 0;
  }
  // The part count comes from the peer: bounded before anything is sized
  // by it.
  if (!ok || bits == 0 || message->orderingChannel >= NUMBER_OF_ORDERED_STREAMS ||
      (split && (message->splitCount == 0 || message->splitCount > kMaxSplitCount ||
                 message->splitIndex >= message->splitCount))) {
    ReleaseToPool(message);
    return nullptr;
  }
  const std::uint32_t bytes = BitsToBytes(bits);
  message->data = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
  if (message->data == nullptr) {
    ReleaseToPool(message);
    ThrowOutOfMemory(__FILE__, __LINE__);
  }
  message->data[bytes - 1] = 0;
  if (!in.ReadAlignedBytes(message->data, bytes)) {
    // The payload exists from here on, so FreeMessage has to release it with the record; the exits
    // above had only a record to return.
    FreeMessage(message);
    return nullptr;
  }
  return message;
}

void ReliabilityLayer::DropReceived(InternalPacket* message, bool count_ignored, TimeUS now) {
  if (count_ignored) {
    metrics_[USER_MESSAGE_BYTES_RECEIVED_IGNORED].Push1(now, BitsToBytes(message->bitLength));
  }
  // inHand_ must not go on naming a message that is about to be freed, or a later throw would free
  // it a second time.
  Stored(message);
  FreeMessage(message);
}

// Passes ownership to deliveryQueue_, from which Receive takes it. Stored comes after the push, so
// a throw before that point leaves the message in hand for the receive loop to free.
void ReliabilityLayer::Deliver(InternalPacket* message, TimeUS now) {
  metrics_[USER_MESSAGE_BYTES_RECEIVED_PROCESSED].Push1(now, BitsToBytes(message->bitLength));
  deliveryQueue_.Push(message);
  Stored(message);
}

// Takes one parsed message through plugins, duplicate check, split reassembly and ordering. It
// ends up dropped, kept as a part, held back or delivered, and in each case the caller no longer
// owns it.
void ReliabilityLayer::HandleMessage(InternalPacket* message, const SystemAddress& remote,
                                     PluginList& plugins, RakNetSocket2* socket, TimeUS now,
                                     BitStream& scratch) {
  for (std::uint32_t i = 0; i < plugins.Size(); ++i) {
    plugins[i]->OnInternalPacket(message, 0, remote, static_cast<TimeMS>(now / 1000), 0);
  }
  if (holeQueueResetPending_) {
    holeQueue_.ClearAndForceAllocation(512);
    nextExpectedMessageNumber_ = 0;
    holeQueueResetPending_ = false;
  }
  const std::uint32_t kind = message->reliability;
  if (WireOrderedOrSequenced(kind) && message->orderingChannel >= NUMBER_OF_ORDERED_STREAMS) {
    Notify(plugins, "internalPacket->orderingChannel >= NUMBER_OF_ORDERED_STREAMS",
           message->bitLength, remote);
    DropReceived(message, true, now);
    return;
  }
  if (kind == 2 || kind == 3 || kind == 4) {
    // holeQueue_[i] stands for message number nextExpectedMessageNumber_ + i, true while it is
    // missing. Expecting 10 and getting 12 gives true, true, false. When 10 and then 11 arrive,
    // the front entries go, the loop below also removes the entry for 12, and 13 is expected next.
    const std::uint32_t hole = Difference(message->messageNumber, nextExpectedMessageNumber_);
    if (hole == 0) {
      if (!holeQueue_.IsEmpty()) holeQueue_.Pop();
      ++nextExpectedMessageNumber_;
    } else if (hole > kHalfRange) {
      Notify(plugins, "holeCount > typeRange/(DatagramSequenceNumberType) 2", message->bitLength,
             remote);
      DropReceived(message, true, now);
      return;
    } else if (hole < holeQueue_.Size()) {
      if (!holeQueue_[hole]) {  // already received: a duplicate
        DropReceived(message, true, now);
        return;
      }
      holeQueue_[hole] = false;
    } else {
      // Bounds how far a single message number can make the queue grow.
      if (hole > kMaxHoleCount) {
        Notify(plugins, "holeCount > 1000000", message->bitLength, remote);
        DropReceived(message, true, now);
        return;
      }
      while (holeQueue_.Size() < hole) holeQueue_.Push(true);
      holeQueue_.Push(false);
    }
    while (!holeQueue_.IsEmpty() && !holeQueue_.Peek()) {
      holeQueue_.Pop();
      ++nextExpectedMessageNumber_;
    }
  }
  if (holeQueue_.AllocationSize() > 512 && holeQueue_.AllocationSize() > 3 * holeQueue_.Size()) {
    // Picks the smallest power of two above the current size: 100 entries give 128 slots, and 128
    // entries give 256.
    std::uint32_t slots = 1;
    while (slots <= holeQueue_.Size()) slots *= 2;
    holeQueue_.Compact(slots);
  }
  if (message->splitCount > 0) {
    if (!WireOrderedOrSequenced(kind)) message->orderingChannel = 255;
    // Copied now because the message belongs to its split channel after the insert and may be
    // freed during the rebuild.
    const std::uint16_t split_id = message->splitId;
    if (!InsertIntoSplitPacketList(message, now)) {
      Notify(plugins, "split message exceeds the reassembly limit", message->bitLength, remote);
      DropReceived(message, true, now);
      return;
    }
    message = BuildPacketFromSplitPacketList(split_id, now, socket, remote, scratch);
    if (message == nullptr) return;
    // The rebuilt message is stored nowhere yet, so it takes the place of the part as the one to
    // free on a throw.
    inHand_ = message;
  }
  OrderOrDeliver(message, now);
}

// Sorts a message into one of three cases by its ordering index: expected now, already passed, or
// ahead of its turn. Kinds without ordering are delivered at once.
void ReliabilityLayer::OrderOrDeliver(InternalPacket* message, TimeUS now) {
  const std::uint32_t kind = message->reliability;
  if (!WireOrderedOrSequenced(kind)) {
    Deliver(message, now);
    return;
  }
  const int c = message->orderingChannel;
  if (message->orderingIndex == expectedOrderingIndex_[c]) {
    channelProgressTime_[c] = now;
    if (WireSequenced(kind)) {
      // Sequenced messages may skip ahead but not go back. With the minimum at 3, index 5 is
      // delivered and moves the minimum to 6, so a late 4 is dropped.
      if (IsOlderOrderedPacket(message->sequencingIndex, minSequencingIndex_[c])) {
        DropReceived(message, false, now);
        return;
      }
      minSequencingIndex_[c] = message->sequencingIndex + 1;
      Deliver(message, now);
      return;
    }
    Deliver(message, now);
    // The ordered message closes this ordering index. Sequencing starts again at 0 for the next
    // one, just as Send restarts it.
    ++expectedOrderingIndex_[c];
    minSequencingIndex_[c] = 0;
    auto& heap = holdBack_[c];
    // Releases the run that has become deliverable. Expecting 5 with 6, 7 and 9 held, the arrival
    // of 5 delivers 5, 6 and 7, and then stops with 9 held and 8 expected.
    while (!heap.IsEmpty() && heap.Peek()->orderingIndex == expectedOrderingIndex_[c]) {
      InternalPacket* held = heap.Pop(0);
      inHand_ = held;
      reassemblyBytes_ -= RecordBytes(held);
      if (WireSequenced(held->reliability)) {
        // Past the minimum, as on the direct path: a duplicate held twice
        // is delivered once.
        if (IsOlderOrderedPacket(held->sequencingIndex, minSequencingIndex_[c])) {
          DropReceived(held, false, now);
          continue;
        }
        minSequencingIndex_[c] = held->sequencingIndex + 1;
        Deliver(held, now);
      } else {
        Deliver(held, now);
        ++expectedOrderingIndex_[c];
        minSequencingIndex_[c] = 0;
      }
    }
    return;
  }
  if (IsOlderOrderedPacket(message->orderingIndex, expectedOrderingIndex_[c])) {
    DropReceived(message, false, now);
    return;
  }
  // The limit is shared with the split parts of the whole connection, not counted per channel.
  if (reassemblyBytes_ + RecordBytes(message) > reassemblyLimitBytes_) {
    DropReceived(message, true, now);
    return;
  }
  if (holdBack_[c].IsEmpty()) {
    // The base changes only while the heap is empty, because weights in one heap compare correctly
    // only from one base. From base 0xFFFFFE, indices 0xFFFFFF and 1 lie at distances 1 and 3, so
    // they sort correctly across the wrap.
    holdBackBase_[c] = expectedOrderingIndex_[c];
    channelProgressTime_[c] = now;
  }
  reassemblyBytes_ += RecordBytes(message);
  holdBack_[c].Push(HoldBackWeight(message, holdBackBase_[c]), message);
  Stored(message);
}

// Adds a part to the channel for its split id, opening the channel on the first part. False means
// the memory limit would be passed; nothing has changed then, and the caller still owns the part.
bool ReliabilityLayer::InsertIntoSplitPacketList(InternalPacket* message, TimeUS now) {
  bool found;
  const std::uint32_t index = splitChannels_.GetIndexFromKey(message->splitId, &found);
  const std::uint64_t cost = RecordBytes(message) + 2 * sizeof(void*) + (found ? 0 : kSplitChannelCost);
  if (reassemblyBytes_ + cost > reassemblyLimitBytes_) return false;
  SplitPacketChannel* channel;
  if (found) {
    channel = splitChannels_[index];
  } else {
    channel = new SplitPacketChannel;
    channel->splitId = message->splitId;
    try {
      splitChannels_.Insert(message->splitId, channel);
    } catch (...) {
      delete channel;
      throw;
    }
  }
  reassemblyBytes_ += cost;
  channel->parts.Insert(message);
  Stored(message);
  channel->lastPartTime = now;
  if (message->splitIndex == 0) channel->firstPart = message;

  const InternalPacket* first = channel->firstPart;
  const std::uint32_t received = channel->parts.Size();
  // Progress needs part 0, whose data goes into the notice, and is not reported for the last part.
  // With an interval of 10 and 25 parts, notices come at 10 and 20 received, if part 0 is there by
  // then.
  if (progressInterval_ != 0 && first != nullptr && received != first->splitCount &&
      received % static_cast<std::uint32_t>(progressInterval_) == 0) {
    const std::uint32_t first_bytes = BitsToBytes(first->bitLength);
    // The part is stored: out of memory for the notice throws with
    // nothing of it held.
    InternalPacket* progress = AllocateInternalPacket();
    if (progress == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
    // 13 bytes come before the data: one id byte, then parts received, parts in total and the size
    // of the first part, four bytes each.
    progress->data =
        static_cast<unsigned char*>(rakMalloc_Ex(13 + first_bytes, __FILE__, __LINE__));
    if (progress->data == nullptr) {
      ReleaseToPool(progress);
      ThrowOutOfMemory(__FILE__, __LINE__);
    }
    progress->data[0] = SplitProgress;
    std::memcpy(progress->data + 1, &received, 4);
    std::memcpy(progress->data + 5, &message->splitCount, 4);
    std::memcpy(progress->data + 9, &first_bytes, 4);
    std::memcpy(progress->data + 13, first->data, first_bytes);
    progress->bitLength = (13 + first_bytes) * 8;
    try {
      deliveryQueue_.Push(progress);
    } catch (...) {
      FreeMessage(progress);
      throw;
    }
  }
  return true;
}

// Gives back exactly what InsertIntoSplitPacketList charged, then frees parts and channel. The
// entry leaves the list, so a caller walking by index must not step forward afterwards.
void ReliabilityLayer::FreeSplitChannel(std::uint32_t index) {
  SplitPacketChannel* channel = splitChannels_[index];
  for (std::uint32_t i = 0; i < channel->parts.Size(); ++i) {
    reassemblyBytes_ -= RecordBytes(channel->parts[i]) + 2 * sizeof(void*);
    FreeMessage(channel->parts[i]);
  }
  reassemblyBytes_ -= kSplitChannelCost;
  delete channel;
  splitChannels_.RemoveAtIndex(index);
}

// Joins the parts of one split message once as many have arrived as the part count says, and
// returns null until then. The result is owned by the caller, and the channel is gone.
InternalPacket* ReliabilityLayer::BuildPacketFromSplitPacketList(std::uint16_t split_id, TimeUS now,
                                                                 RakNetSocket2* socket,
                                                                 const SystemAddress& remote,
                                                                 BitStream& scratch) {
  bool found;
  const std::uint32_t index = splitChannels_.GetIndexFromKey(split_id, &found);
  if (!found) return nullptr;
  SplitPacketChannel* channel = splitChannels_[index];
  const std::uint32_t count = channel->parts.Size();
  if (count != channel->parts[0]->splitCount) return nullptr;

  SendACKs(socket, remote, now, scratch);
  // Parts by index; a missing index takes the part at that list position.
  // A peer can repeat indices: the buffer is sized from the parts actually
  // chosen, each copied at the byte after the bits so far.
  std::vector<InternalPacket*> by_index(count, nullptr);
  for (std::uint32_t i = 0; i < count; ++i) {
    InternalPacket* part = channel->parts[i];
    if (part->splitIndex < count && by_index[part->splitIndex] == nullptr) {
      by_index[part->splitIndex] = part;
    }
  }
  std::uint64_t total_bits = 0;
  std::uint64_t total_bytes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (by_index[i] == nullptr) by_index[i] = channel->parts[i];
    // Bits and bytes are summed apart because each part is rounded up to whole bytes. Parts of 12
    // and 8 bits make 20 bits and 3 bytes, with the second copied to offset 2, so the copies stay
    // within total_bytes.
    total_bits += by_index[i]->bitLength;
    total_bytes += BitsToBytes(by_index[i]->bitLength);
  }
  if (total_bits > 0xFFFFFFFFull) {
    FreeSplitChannel(index);
    return nullptr;
  }
  // Out of memory throws with the parts kept in their channel: they are
  // acknowledged, and the message must not be lost without a word.
  InternalPacket* whole = AllocateInternalPacket();
  if (whole == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  unsigned char* data = static_cast<unsigned char*>(rakMalloc_Ex(total_bytes, __FILE__, __LINE__));
  if (data == nullptr) {
    ReleaseToPool(whole);
    ThrowOutOfMemory(__FILE__, __LINE__);
  }
  const InternalPacket* first = channel->parts[0];
  whole->orderingIndex = first->orderingIndex;
  whole->sequencingIndex = first->sequencingIndex;
  whole->orderingChannel = first->orderingChannel;
  whole->messageNumber = first->messageNumber;
  whole->priority = first->priority;
  whole->reliability = first->reliability;
  whole->creationTime = now;
  whole->bitLength = static_cast<std::uint32_t>(total_bits);
  whole->data = data;
  std::uint64_t copied_bits = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const InternalPacket* part = by_index[i];
    std::memcpy(data + (copied_bits + 7) / 8, part->data, BitsToBytes(part->bitLength));
    copied_bits += part->bitLength;
  }
  // Only after the copy, since by_index points at parts the channel owns.
  FreeSplitChannel(index);
  return whole;
}

// Drops incomplete split messages and held-back messages that made no progress within the timeout,
// looking at most once every 100 ms. A hold-back heap is emptied as a whole, judged by its
// channel's last progress and not by the age of single messages.
void ReliabilityLayer::ExpireReassembly(TimeUS now) {
  if (now - lastExpirySweepUs_ < 100000) return;
  lastExpirySweepUs_ = now;
  const TimeUS limit = static_cast<TimeUS>(reassemblyTimeoutMs_) * 1000;
  // A part stamped with its own receive time can be later than the `now`
  // of the cycle that sweeps: that is progress, not age.
  const auto expired = [&](TimeUS since) { return now > since && now - since > limit; };
  for (std::uint32_t i = 0; i < splitChannels_.Size();) {
    if (expired(splitChannels_[i]->lastPartTime)) {
      FreeSplitChannel(i);
    } else {
      ++i;
    }
  }
  for (int c = 0; c < NUMBER_OF_ORDERED_STREAMS; ++c) {
    auto& heap = holdBack_[c];
    if (heap.IsEmpty() || !expired(channelProgressTime_[c])) continue;
    for (std::uint32_t i = 0; i < heap.Size(); ++i) {
      reassemblyBytes_ -= RecordBytes(heap[i]);
      FreeMessage(heap[i]);
    }
    heap.Clear(true);
  }
}

}  // namespace RakNet
