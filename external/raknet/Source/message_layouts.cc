/*
 * Serialises the fixed connection and ping messages, each public function appending one message to
 * the caller's BitStream. Small helpers write the parts that recur: the id byte, the magic and the
 * block of local addresses. The order of the writes is the wire format. No length is written for a
 * trailing password, payload or response, so a reader has to take it from the message's own size.
 * Checks that refuse a message come before the first write.
 */
#include "external/raknet/Source/message_layouts.h"

namespace RakNet {
namespace {

void WriteId(BitStream* out, MessageId id) { out->Write<std::uint8_t>(id); }
void WriteMagic(BitStream* out) { out->Write(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID)); }
// All ten slots are written, assigned or not, so the block keeps a constant 70 bytes and the times
// after it a fixed offset.
void WriteAddresses(BitStream* out, const SystemAddress local[kLocalAddressCount]) {
  for (int i = 0; i < kLocalAddressCount; ++i) out->Write(local[i]);
}

}  // namespace

void WriteConnectedPing(BitStream* out, Time now) {
  WriteId(out, ConnectedPing);
  out->Write<std::uint64_t>(now);
}

void WriteOfflinePing(BitStream* out, MessageId id, Time now, const RakNetGUID& sender) {
  WriteId(out, id);
  out->Write<std::uint64_t>(now);
  WriteMagic(out);
  out->Write(sender);
}

void WriteConnectedPong(BitStream* out, Time ping_time, Time now) {
  WriteId(out, ConnectedPong);
  // Echoing the ping's time lets its sender subtract it from its own clock, with no need for the
  // two clocks to agree.
  out->Write<std::uint64_t>(ping_time);
  out->Write<std::uint64_t>(now);
}

void WriteHandshakeRequest1(BitStream* out, int mtu) {
  WriteId(out, HandshakeRequest1);
  WriteMagic(out);
  out->Write<std::uint8_t>(RAKNET_PROTOCOL_VERSION);
  // The target is the total length, not the count of zeros: an mtu of 576 gives 548 bytes, 530 of
  // them zeros after the 18 already written. The guard keeps mtu - 28 from going negative, which
  // the unsigned cast would turn into a huge length.
  if (mtu > 28) out->PadWithZeroToByteLength(static_cast<std::uint32_t>(mtu - 28));
}

void WriteHandshakeReply1(BitStream* out, const RakNetGUID& responder, std::uint16_t mtu) {
  WriteId(out, HandshakeReply1);
  WriteMagic(out);
  out->Write(responder);
  out->Write<std::uint8_t>(0);  // no security: no cookie follows
  out->Write<std::uint16_t>(mtu);
}

void WriteHandshakeRequest2(BitStream* out, const SystemAddress& responder, std::uint16_t mtu,
                            const RakNetGUID& requester) {
  WriteId(out, HandshakeRequest2);
  WriteMagic(out);
  out->Write(responder);
  out->Write<std::uint16_t>(mtu);
  out->Write(requester);
}

void WriteHandshakeReply2(BitStream* out, const RakNetGUID& responder,
                          const SystemAddress& requester, std::uint16_t mtu) {
  WriteId(out, HandshakeReply2);
  WriteMagic(out);
  out->Write(responder);
  out->Write(requester);
  out->Write<std::uint16_t>(mtu);
  // The message ends at 34 * 8 + 1 = 273 bits. As the flag comes last, it pushes no other field
  // off a byte boundary.
  out->Write<bool>(false);  // security flag, one bit
}

bool WriteConnectRequest(BitStream* out, const RakNetGUID& requester, Time now,
                         const unsigned char* password, std::uint32_t password_length) {
  if (password_length > kMaxPasswordLength) return false;
  WriteId(out, ConnectRequest);
  out->Write(requester);
  out->Write<std::uint64_t>(now);
  out->Write<std::uint8_t>(0);
  if (password_length > 0) out->Write(password, password_length);
  return true;
}

bool WriteOutOfBand(BitStream* out, const RakNetGUID& sender, const unsigned char* payload,
                    std::uint32_t length) {
  if (length == 0 || length > kMaxOutOfBandPayload) return false;
  WriteId(out, OutOfBand);
  out->Write(sender);
  WriteMagic(out);
  out->Write(payload, length);
  return true;
}

void WriteConnectAccepted(BitStream* out, const SystemAddress& requester, std::uint16_t index,
                          const SystemAddress local[kLocalAddressCount], Time request_time,
                          Time now) {
  WriteId(out, ConnectAccepted);
  out->Write(requester);
  out->Write<std::uint16_t>(index);
  WriteAddresses(out, local);
  out->Write<std::uint64_t>(request_time);
  out->Write<std::uint64_t>(now);
}

void WriteConnectConfirmed(BitStream* out, const SystemAddress& acceptor,
                           const SystemAddress local[kLocalAddressCount], Time accepted_time,
                           Time now) {
  WriteId(out, ConnectConfirmed);
  out->Write(acceptor);
  WriteAddresses(out, local);
  out->Write<std::uint64_t>(accepted_time);
  out->Write<std::uint64_t>(now);
}

void WriteRejection(BitStream* out, MessageId id, const RakNetGUID& sender) {
  WriteId(out, id);
  WriteMagic(out);
  out->Write(sender);
}

void WritePasswordRejected(BitStream* out, const RakNetGUID& sender) {
  WriteId(out, PasswordRejected);
  out->Write(sender);
}

void WriteProtocolMismatch(BitStream* out, const RakNetGUID& sender) {
  WriteId(out, ProtocolMismatch);
  out->Write<std::uint8_t>(RAKNET_PROTOCOL_VERSION);
  WriteMagic(out);
  out->Write(sender);
}

void WriteOfflinePong(BitStream* out, Time ping_time, const RakNetGUID& responder,
                      const unsigned char* response, std::uint32_t length) {
  WriteId(out, OfflinePong);
  out->Write<std::uint64_t>(ping_time);
  out->Write(responder);
  WriteMagic(out);
  // An overlong response is cut, where WriteOutOfBand refuses: 500 bytes go out as the first 399,
  // making 432 in all.
  if (length > kMaxOfflinePingResponse) length = kMaxOfflinePingResponse;
  if (length > 0) out->Write(response, length);
}

}  // namespace RakNet
