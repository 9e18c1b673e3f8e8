/*
 * Writes and reads the bit-packed datagram header and writes the header and payload of each
 * message inside a datagram. Both message functions first reduce the reliability to its wire value
 * and use the same three predicates to choose the optional fields, so the computed length and the
 * written bytes agree. A new field must be added to both.
 */
#include "external/raknet/Source/datagram_header_format.h"

namespace RakNet {

// The leading bits select the form: 11 is an ACK, 101 a NAK and 100 data. Only data carries a
// number, which starts on a byte boundary.
void DatagramHeaderFormat::Serialize(BitStream* out) const {
  out->Write<bool>(true);
  if (isACK) {
    out->Write<bool>(true);
    out->Write<bool>(hasBAndAS);
    out->AlignWritePosition();
    if (hasBAndAS) out->Write<float>(AS);
    return;
  }
  out->Write<bool>(false);
  out->Write<bool>(isNAK);
  if (isNAK) {
    out->AlignWritePosition();
    return;
  }
  out->Write<bool>(isPacketPair);
  out->Write<bool>(isContinuousSend);
  out->Write<bool>(needsBAndAs);
  out->AlignWritePosition();
  out->Write(datagramNumber);
}

// Returns false only when the stream runs out. isValid is merely stored, so the caller must test
// it.
bool DatagramHeaderFormat::Deserialize(BitStream* in) {
  if (!in->Read(isValid) || !in->Read(isACK)) return false;
  if (isACK) {
    isNAK = false;
    isPacketPair = false;
    if (!in->Read(hasBAndAS)) return false;
    in->AlignReadPosition();
    if (hasBAndAS && !in->Read(AS)) return false;
    return true;
  }
  if (!in->Read(isNAK)) return false;
  if (isNAK) return true;
  if (!in->Read(isPacketPair) || !in->Read(isContinuousSend) || !in->Read(needsBAndAs)) {
    return false;
  }
  in->AlignReadPosition();
  return in->Read(datagramNumber);
}

// The wire field has three bits, and the peer cannot tell that a receipt was requested.
std::uint8_t WireReliability(PacketReliability reliability) {
  switch (reliability) {
    case UnreliableWithAckReceipt:
      return Unreliable;
    case ReliableWithAckReceipt:
      return Reliable;
    case ReliableOrderedWithAckReceipt:
      return ReliableOrdered;
    default:
      return static_cast<std::uint8_t>(reliability);
  }
}

namespace {

bool WireHasMessageNumber(std::uint8_t wire) { return wire == 2 || wire == 3 || wire == 4; }
bool WireHasSequencingIndex(std::uint8_t wire) { return wire == 1 || wire == 4; }
bool WireHasOrdering(std::uint8_t wire) { return wire == 1 || wire == 3 || wire == 4 || wire == 7; }

}  // namespace

// Starts with 8 bits of flags and 16 of length. ReliableOrdered gives 24 + 24 + 32 = 80, and a
// split adds 32 + 16 + 32.
std::uint32_t GetMessageHeaderLengthBits(const InternalPacket* message) {
  const std::uint8_t wire = WireReliability(message->reliability);
  std::uint32_t bits = 24;
  if (WireHasMessageNumber(wire)) bits += 24;
  if (WireHasSequencingIndex(wire)) bits += 24;
  if (WireHasOrdering(wire)) bits += 32;
  if (message->splitCount > 0) bits += 80;
  return bits;
}

void WriteToBitStreamFromInternalPacket(BitStream* out, const InternalPacket* message) {
  out->AlignWritePosition();
  const std::uint8_t wire = WireReliability(message->reliability);
  const unsigned char first = static_cast<unsigned char>((wire << 5) |
                                                         (message->splitCount > 0 ? 0x10 : 0));
  out->WriteAlignedVar8(first);
  // bitLength must stay below 65536, because only its low 16 bits are sent.
  out->Write<std::uint16_t>(static_cast<std::uint16_t>(message->bitLength));
  if (WireHasMessageNumber(wire)) out->Write(message->messageNumber);
  if (WireHasSequencingIndex(wire)) out->Write(message->sequencingIndex);
  if (WireHasOrdering(wire)) {
    out->Write(message->orderingIndex);
    out->Write<std::uint8_t>(message->orderingChannel);
  }
  if (message->splitCount > 0) {
    out->Write<std::uint32_t>(message->splitCount);
    out->Write<std::uint16_t>(message->splitId);
    out->Write<std::uint32_t>(message->splitIndex);
  }
  // Whole bytes are copied, so a 9-bit payload takes two.
  out->WriteAlignedBytes(message->data, BitsToBytes(message->bitLength));
}

}  // namespace RakNet
