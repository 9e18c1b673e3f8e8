// Writers of the fixed layouts of the message identifiers (see
// message_identifiers.h). Fields follow one another without padding,
// each on a byte boundary (only HandshakeReply2 ends in one bit);
// integers big-endian; *address* is the 7-byte form of system_address.h;
// *magic* is OFFLINE_MESSAGE_DATA_ID; times are RakNet::Time.
//
//   ConnectedPing      id, time                                    9 bytes
//   OfflinePing(IfOpen) id, time, magic, sender GUID               33
//   ConnectedPong      id, ping time, own time                     17
//   HandshakeRequest1  id, magic, version 6, zeros to MTU - 28
//   HandshakeReply1    id, magic, GUID, security 0, MTU            28
//   HandshakeRequest2  id, magic, responder address, MTU, GUID     34
//   HandshakeReply2    id, magic, GUID, requester address, MTU, 1 bit 0: 273 bits
//   ConnectRequest     id, GUID, time, security 0, password        18 + password
//   OutOfBand          id, GUID, magic, payload (1 to 399)         26 to 424
//   ConnectAccepted    id, address, index, 10 addresses, echoed time, time: 96
//   ConnectConfirmed   id, address, 10 addresses, echoed time, time: 94
//   rejections (17, 18, 20, 23, 26): id, magic, GUID               25
//   PasswordRejected   id, GUID                                    9
//   ProtocolMismatch   id, version 6, magic, GUID                  26
//   OfflinePong        id, ping time, GUID, magic, response (0 to 399): 33 to 432
//   DisconnectNotice, LivenessProbe: the id alone.
#ifndef QUENDALITH_RAKNET_MESSAGE_LAYOUTS_H_
#define QUENDALITH_RAKNET_MESSAGE_LAYOUTS_H_

#include <cstdint>

#include "external/raknet/Source/bit_stream.h"
#include "external/raknet/Source/message_identifiers.h"

namespace RakNet {

inline constexpr std::uint32_t kMaxOutOfBandPayload = 399;
inline constexpr std::uint32_t kMaxOfflinePingResponse = 399;
inline constexpr std::uint32_t kMaxPasswordLength = 255;
inline constexpr int kLocalAddressCount = 10;

void WriteConnectedPing(BitStream* out, Time now);
// `id` is OfflinePing or OfflinePingIfOpen.
void WriteOfflinePing(BitStream* out, MessageId id, Time now, const RakNetGUID& sender);
void WriteConnectedPong(BitStream* out, Time ping_time, Time now);
// Probes `mtu`: the datagram is mtu - 28 bytes long (the IP and UDP
// headers make up the rest).
void WriteHandshakeRequest1(BitStream* out, int mtu);
void WriteHandshakeReply1(BitStream* out, const RakNetGUID& responder, std::uint16_t mtu);
void WriteHandshakeRequest2(BitStream* out, const SystemAddress& responder, std::uint16_t mtu,
                            const RakNetGUID& requester);
void WriteHandshakeReply2(BitStream* out, const RakNetGUID& responder,
                          const SystemAddress& requester, std::uint16_t mtu);
// False (nothing written) when the password is longer than 255 bytes.
bool WriteConnectRequest(BitStream* out, const RakNetGUID& requester, Time now,
                         const unsigned char* password, std::uint32_t password_length);
// False (nothing written) for an empty or longer than 399-byte payload.
bool WriteOutOfBand(BitStream* out, const RakNetGUID& sender, const unsigned char* payload,
                    std::uint32_t length);
void WriteConnectAccepted(BitStream* out, const SystemAddress& requester, std::uint16_t index,
                          const SystemAddress local[kLocalAddressCount], Time request_time,
                          Time now);
void WriteConnectConfirmed(BitStream* out, const SystemAddress& acceptor,
                           const SystemAddress local[kLocalAddressCount], Time accepted_time,
                           Time now);
// `id` is ConnectFailed, AlreadyConnected, NoFreeSlots, Banned or
// RecentlyConnected.
void WriteRejection(BitStream* out, MessageId id, const RakNetGUID& sender);
void WritePasswordRejected(BitStream* out, const RakNetGUID& sender);
void WriteProtocolMismatch(BitStream* out, const RakNetGUID& sender);
// The response is cut to 399 bytes.
void WriteOfflinePong(BitStream* out, Time ping_time, const RakNetGUID& responder,
                      const unsigned char* response, std::uint32_t length);

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_MESSAGE_LAYOUTS_H_
