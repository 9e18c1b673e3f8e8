// Priorities and reliability kinds of messages handed to the reliability
// layer. A lower priority value is served earlier and more often.
#ifndef QUENDALITH_RAKNET_PACKET_PRIORITY_H_
#define QUENDALITH_RAKNET_PACKET_PRIORITY_H_

namespace RakNet {

enum PacketPriority : unsigned int {
  PriorityImmediate = 0,
  PriorityHigh = 1,
  PriorityMedium = 2,
  PriorityLow = 3,
  NumberOfPriorities = 4,
};

// Kinds 5 to 7 travel as their plain kind (0, 2, 3): the receipt is a
// matter of the sender only.
enum PacketReliability : unsigned int {
  Unreliable = 0,
  UnreliableSequenced = 1,
  Reliable = 2,
  ReliableOrdered = 3,
  ReliableSequenced = 4,
  UnreliableWithAckReceipt = 5,
  ReliableWithAckReceipt = 6,
  ReliableOrderedWithAckReceipt = 7,
  NumberOfReliabilities = 8,
};

inline constexpr int NUMBER_OF_ORDERED_STREAMS = 32;

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_PACKET_PRIORITY_H_
