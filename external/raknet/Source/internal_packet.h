// The reliability layer's record of one message, in either direction, and
// the shared payload block of a split message's parts.
#ifndef QUENDALITH_RAKNET_INTERNAL_PACKET_H_
#define QUENDALITH_RAKNET_INTERNAL_PACKET_H_

#include <cstdint>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/packet_priority.h"
#include "external/raknet/Source/uint24.h"

namespace RakNet {

using MessageNumberType = uint24_t;
using OrderingIndexType = uint24_t;

struct InternalPacketRefCountedData {
  unsigned char* sharedBlock;  // freed with rakFree_Ex when refCount reaches 0
  std::uint32_t refCount;
};

enum AllocationScheme : unsigned char {
  kOwnedBuffer = 0,   // data from rakMalloc_Ex, freed with the record
  kSharedBlock = 1,   // data points into sharedBuffer->sharedBlock
  kInlineData = 2,    // data == inlineData
};

inline constexpr std::uint32_t kInternalPacketInlineBytes = 128;

struct InternalPacket {
  MessageNumberType messageNumber;
  OrderingIndexType orderingIndex;
  OrderingIndexType sequencingIndex;
  std::uint8_t orderingChannel;
  std::uint16_t splitId;
  std::uint32_t splitIndex;
  std::uint32_t splitCount;  // 0: not split
  std::uint32_t bitLength;
  PacketReliability reliability;
  TimeUS creationTime;
  TimeUS nextActionTime;  // 0: not yet sent
  std::uint32_t headerLength;
  unsigned char* data;
  AllocationScheme allocationScheme;
  InternalPacketRefCountedData* sharedBuffer;
  std::uint8_t timesSent;
  PacketPriority priority;
  std::uint32_t receipt;
  InternalPacket* resendPrev;
  InternalPacket* resendNext;
  InternalPacket* unreliablePrev;
  InternalPacket* unreliableNext;
  unsigned char inlineData[kInternalPacketInlineBytes];
};

inline std::uint32_t BitsToBytes(std::uint32_t bits) { return (bits + 7) >> 3; }

inline bool IsReliableKind(PacketReliability r) {
  return r == Reliable || r == ReliableOrdered || r == ReliableSequenced ||
         r == ReliableWithAckReceipt || r == ReliableOrderedWithAckReceipt;
}
inline bool IsSequencedKind(PacketReliability r) {
  return r == UnreliableSequenced || r == ReliableSequenced;
}
inline bool IsOrderedKind(PacketReliability r) {
  return r == ReliableOrdered || r == ReliableOrderedWithAckReceipt;
}

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_INTERNAL_PACKET_H_
