// The first byte of every unconnected datagram, connection message and
// packet handed to the user. Identifiers 10 to 12 are not used. Layouts:
// see message_layouts.h.
#ifndef QUENDALITH_RAKNET_MESSAGE_IDENTIFIERS_H_
#define QUENDALITH_RAKNET_MESSAGE_IDENTIFIERS_H_

#include <cstdint>

namespace RakNet {

enum MessageId : unsigned char {
  ConnectedPing = 0,
  OfflinePing = 1,
  OfflinePingIfOpen = 2,
  ConnectedPong = 3,
  LivenessProbe = 4,
  HandshakeRequest1 = 5,
  HandshakeReply1 = 6,
  HandshakeRequest2 = 7,
  HandshakeReply2 = 8,
  ConnectRequest = 9,
  OutOfBand = 13,
  ReceiptAcked = 14,
  ReceiptLost = 15,
  ConnectAccepted = 16,
  ConnectFailed = 17,
  AlreadyConnected = 18,
  ConnectConfirmed = 19,
  NoFreeSlots = 20,
  DisconnectNotice = 21,
  ConnectionLost = 22,
  Banned = 23,
  PasswordRejected = 24,
  ProtocolMismatch = 25,
  RecentlyConnected = 26,
  Timestamped = 27,
  OfflinePong = 28,
  Advertisement = 29,
  SplitProgress = 30,
  // The legacy transport's data messages.
  UserTransportData = 134,
};

// Marks an unconnected datagram.
inline constexpr unsigned char OFFLINE_MESSAGE_DATA_ID[16] = {
    0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
    0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

inline constexpr unsigned char RAKNET_PROTOCOL_VERSION = 6;
inline constexpr int MAXIMUM_NUMBER_OF_INTERNAL_IDS = 10;

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_MESSAGE_IDENTIFIERS_H_
