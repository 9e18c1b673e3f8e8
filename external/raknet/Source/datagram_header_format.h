// The first bytes of every connection datagram.
//
// Data datagram: byte 0 = valid (0x80) | continuous send (0x08) | needs
// arrival rate (0x04) (ACK 0x40, NAK 0x20 and packet pair 0x10 clear),
// then the datagram number, 24 bits little-endian, then messages.
//   84 05 00 00 ...: datagram 5 from a sender in slow start.
// ACK: byte 0 = 0xC0 | arrival-rate flag 0x20 (then a big-endian float),
// then a range list. NAK: byte 0 = 0xA0, then a range list.
//
// Message (each starts on a byte boundary): [3 bits] wire reliability,
// [1 bit] split flag, 4 zero bits; [16] length in bits, big-endian;
// [24 LE] message number (wire 2, 3, 4); [24 LE] sequencing index (1, 4);
// [24 LE] ordering index and [8] channel (1, 3, 4, 7); when split:
// [32 BE] count, [16 BE] id, [32 BE] index; then the payload bytes.
//   60 00 08 00 00 00 00 00 00 01 86: ReliableOrdered, 8 bits, message 0,
//   ordering index 0, channel 1, payload 86.
#ifndef QUENDALITH_RAKNET_DATAGRAM_HEADER_FORMAT_H_
#define QUENDALITH_RAKNET_DATAGRAM_HEADER_FORMAT_H_

#include <cstdint>

#include "external/raknet/Source/bit_stream.h"
#include "external/raknet/Source/internal_packet.h"

namespace RakNet {

struct DatagramHeaderFormat {
  bool isValid = true;
  bool isACK = false;
  bool isNAK = false;
  bool isPacketPair = false;
  bool hasBAndAS = false;  // ACK: an arrival rate follows
  bool isContinuousSend = false;
  bool needsBAndAs = false;
  float AS = 0;  // arrival rate
  uint24_t datagramNumber;

  void Serialize(BitStream* out) const;
  // False when the stream ends before the header does.
  bool Deserialize(BitStream* in);
};

// Wire value of a reliability kind (5 -> 0, 6 -> 2, 7 -> 3).
std::uint8_t WireReliability(PacketReliability reliability);
// Header bits of a message of this kind (kinds 6 and 7 count like 2, 3).
std::uint32_t GetMessageHeaderLengthBits(const InternalPacket* message);
inline constexpr std::uint32_t GetMaxMessageHeaderLengthBits() { return 184; }
// Appends one message, header and payload, at the next byte boundary.
void WriteToBitStreamFromInternalPacket(BitStream* out, const InternalPacket* message);

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_DATAGRAM_HEADER_FORMAT_H_
