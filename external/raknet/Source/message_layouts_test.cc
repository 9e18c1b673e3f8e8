/*
 * Checks the message writers byte for byte against layouts put together by hand. One table pairs
 * each writer call with its bytes and exact bit count, and a loop runs it on fresh streams.
 * Further tests cover length limits, refusals and truncation, and pin the identifier numbers and
 * the magic. The expected bytes are built without BitStream, so an error in its byte order cannot
 * hide on both sides.
 */
#include "external/raknet/Source/message_layouts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace RakNet {
namespace {

using Bytes = std::vector<unsigned char>;

// No byte value repeats within or between the two times and the GUID, so a reversed byte order or
// swapped fields change the output.
const Time kTime = 0x0102030405060708ull;
const Time kTime2 = 0x2122232425262728ull;
const RakNetGUID kGuid(0x1112131415161718ull);

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Magic() { return Bytes(OFFLINE_MESSAGE_DATA_ID, OFFLINE_MESSAGE_DATA_ID + 16); }
Bytes Id(MessageId id) { return Bytes{static_cast<unsigned char>(id)}; }
const Bytes kTimeBytes{1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kTime2Bytes{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
const Bytes kGuidBytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
// The octets go out inverted: 127, 0, 0, 1 become 80, FF, FF, FE in hex. The port 7777 is 0x1E61,
// high byte first.
const Bytes kAddressBytes{0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x1E, 0x61};  // 127.0.0.1|7777
// Expected from a default-constructed SystemAddress: still seven bytes, so an unused slot takes
// the same room as a used one.
const Bytes kUnassignedBytes{0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
const Bytes kMtuBytes{0x05, 0xD4};  // 1492

// Mirrors the local array in EveryFixedLayout: one real address, then nine unassigned ones, 70
// bytes in all.
Bytes LocalAddressBytes() {
  Bytes out = kAddressBytes;
  for (int i = 1; i < kLocalAddressCount; ++i) out = Cat({out, kUnassignedBytes});
  return out;
}

struct LayoutCase {
  const char* name;
  std::function<void(BitStream*)> write;
  Bytes bytes;
  // Checked apart from the bytes, because 273 bits and 280 bits both fill 35 bytes.
  std::uint32_t bits;
};

TEST(MessageLayouts, EveryFixedLayout) {
  const SystemAddress address("127.0.0.1", 7777);
  SystemAddress local[kLocalAddressCount];
  local[0] = address;
  const unsigned char password[3] = {'p', 'w', 'd'};
  const unsigned char payload[2] = {0xAB, 0xCD};
  // The lambdas capture the values above by reference, so the table must not outlive this
  // function. In the HandshakeRequest1 row, Bytes(548 - 18, 0) needs its parentheses to mean 530
  // zero bytes; braces would make a list of two elements. ConnectRequest is 18 fixed bytes plus a
  // 3-byte password, hence 21 * 8.
  const LayoutCase cases[] = {
      {"ConnectedPing", [&](BitStream* s) { WriteConnectedPing(s, kTime); },
       Cat({Id(ConnectedPing), kTimeBytes}), 9 * 8},
      {"OfflinePing", [&](BitStream* s) { WriteOfflinePing(s, OfflinePing, kTime, kGuid); },
       Cat({Id(OfflinePing), kTimeBytes, Magic(), kGuidBytes}), 33 * 8},
      {"OfflinePingIfOpen", [&](BitStream* s) { WriteOfflinePing(s, OfflinePingIfOpen, kTime, kGuid); },
       Cat({Id(OfflinePingIfOpen), kTimeBytes, Magic(), kGuidBytes}), 33 * 8},
      {"ConnectedPong", [&](BitStream* s) { WriteConnectedPong(s, kTime, kTime2); },
       Cat({Id(ConnectedPong), kTimeBytes, kTime2Bytes}), 17 * 8},
      {"HandshakeRequest1 576", [&](BitStream* s) { WriteHandshakeRequest1(s, 576); },
       Cat({Id(HandshakeRequest1), Magic(), Bytes{6}, Bytes(548 - 18, 0)}), 548 * 8},
      {"HandshakeReply1", [&](BitStream* s) { WriteHandshakeReply1(s, kGuid, 1492); },
       Cat({Id(HandshakeReply1), Magic(), kGuidBytes, Bytes{0}, kMtuBytes}), 28 * 8},
      {"HandshakeRequest2", [&](BitStream* s) { WriteHandshakeRequest2(s, address, 1492, kGuid); },
       Cat({Id(HandshakeRequest2), Magic(), kAddressBytes, kMtuBytes, kGuidBytes}), 34 * 8},
      {"HandshakeReply2", [&](BitStream* s) { WriteHandshakeReply2(s, kGuid, address, 1492); },
       Cat({Id(HandshakeReply2), Magic(), kGuidBytes, kAddressBytes, kMtuBytes, Bytes{0}}), 273},
      {"ConnectRequest", [&](BitStream* s) { WriteConnectRequest(s, kGuid, kTime, password, 3); },
       Cat({Id(ConnectRequest), kGuidBytes, kTimeBytes, Bytes{0}, Bytes{'p', 'w', 'd'}}), 21 * 8},
      {"OutOfBand", [&](BitStream* s) { WriteOutOfBand(s, kGuid, payload, 2); },
       Cat({Id(OutOfBand), kGuidBytes, Magic(), Bytes{0xAB, 0xCD}}), 27 * 8},
      {"ConnectAccepted",
       [&](BitStream* s) { WriteConnectAccepted(s, address, 0x0102, local, kTime, kTime2); },
       Cat({Id(ConnectAccepted), kAddressBytes, Bytes{1, 2}, LocalAddressBytes(), kTimeBytes,
            kTime2Bytes}),
       96 * 8},
      {"ConnectConfirmed",
       [&](BitStream* s) { WriteConnectConfirmed(s, address, local, kTime, kTime2); },
       Cat({Id(ConnectConfirmed), kAddressBytes, LocalAddressBytes(), kTimeBytes, kTime2Bytes}),
       94 * 8},
      {"ConnectFailed", [&](BitStream* s) { WriteRejection(s, ConnectFailed, kGuid); },
       Cat({Id(ConnectFailed), Magic(), kGuidBytes}), 25 * 8},
      {"AlreadyConnected", [&](BitStream* s) { WriteRejection(s, AlreadyConnected, kGuid); },
       Cat({Id(AlreadyConnected), Magic(), kGuidBytes}), 25 * 8},
      {"NoFreeSlots", [&](BitStream* s) { WriteRejection(s, NoFreeSlots, kGuid); },
       Cat({Id(NoFreeSlots), Magic(), kGuidBytes}), 25 * 8},
      {"Banned", [&](BitStream* s) { WriteRejection(s, Banned, kGuid); },
       Cat({Id(Banned), Magic(), kGuidBytes}), 25 * 8},
      {"RecentlyConnected", [&](BitStream* s) { WriteRejection(s, RecentlyConnected, kGuid); },
       Cat({Id(RecentlyConnected), Magic(), kGuidBytes}), 25 * 8},
      {"PasswordRejected", [&](BitStream* s) { WritePasswordRejected(s, kGuid); },
       Cat({Id(PasswordRejected), kGuidBytes}), 9 * 8},
      {"ProtocolMismatch", [&](BitStream* s) { WriteProtocolMismatch(s, kGuid); },
       Cat({Id(ProtocolMismatch), Bytes{6}, Magic(), kGuidBytes}), 26 * 8},
      {"OfflinePong", [&](BitStream* s) { WriteOfflinePong(s, kTime, kGuid, payload, 2); },
       Cat({Id(OfflinePong), kTimeBytes, kGuidBytes, Magic(), Bytes{0xAB, 0xCD}}), 35 * 8},
      {"DisconnectNotice", [&](BitStream* s) { s->Write<std::uint8_t>(DisconnectNotice); },
       Bytes{21}, 8},
  };
  for (const LayoutCase& c : cases) {
    BitStream s;
    c.write(&s);
    // The byte count has to include a partly filled last byte: the 273 bits of HandshakeReply2 are
    // expected as 35 bytes, the last one zero.
    EXPECT_EQ(Bytes(s.GetData(), s.GetData() + s.GetNumberOfBytesUsed()), c.bytes) << c.name;
    EXPECT_EQ(s.GetNumberOfBitsUsed(), c.bits) << c.name;
  }
}

TEST(MessageLayouts, ProbeLengthsAndBounds) {
  struct Case {
    int mtu;
    std::uint32_t bytes;
  } probes[] = {{576, 548}, {1200, 1172}, {1492, 1464}};
  for (const Case& c : probes) {
    BitStream s;
    WriteHandshakeRequest1(&s, c.mtu);
    EXPECT_EQ(s.GetNumberOfBytesUsed(), c.bytes) << c.mtu;
  }
  BitStream s;
  std::vector<unsigned char> big(500, 1);
  EXPECT_FALSE(WriteConnectRequest(&s, kGuid, 0, big.data(), 256));
  EXPECT_FALSE(WriteOutOfBand(&s, kGuid, big.data(), 400));
  EXPECT_FALSE(WriteOutOfBand(&s, kGuid, big.data(), 0));
  // The three refused calls share this stream, so zero bits show that none of them wrote even its
  // id byte. The accepted call below then starts from an empty stream.
  EXPECT_EQ(s.GetNumberOfBitsUsed(), 0u);
  EXPECT_TRUE(WriteOutOfBand(&s, kGuid, big.data(), 399));
  // The id, GUID and magic take 1 + 8 + 16 = 25 bytes, and the largest payload adds 399.
  EXPECT_EQ(s.GetNumberOfBytesUsed(), 424u);
  BitStream pong;
  WriteOfflinePong(&pong, 0, kGuid, big.data(), 500);
  // The 500 bytes are cut, not refused: 33 fixed bytes plus 399 make 432.
  EXPECT_EQ(pong.GetNumberOfBytesUsed(), 432u);
}

TEST(MessageIdentifiers, NumbersAndMagic) {
  // These numbers travel as the first byte of messages, so changing one breaks exchange with peers
  // that use the old value.
  const std::pair<MessageId, int> ids[] = {
      {ConnectedPing, 0},     {OfflinePing, 1},      {OfflinePingIfOpen, 2}, {ConnectedPong, 3},
      {LivenessProbe, 4},     {HandshakeRequest1, 5}, {HandshakeReply1, 6},  {HandshakeRequest2, 7},
      {HandshakeReply2, 8},   {ConnectRequest, 9},   {OutOfBand, 13},        {ReceiptAcked, 14},
      {ReceiptLost, 15},      {ConnectAccepted, 16}, {ConnectFailed, 17},    {AlreadyConnected, 18},
      {ConnectConfirmed, 19}, {NoFreeSlots, 20},     {DisconnectNotice, 21}, {ConnectionLost, 22},
      {Banned, 23},           {PasswordRejected, 24}, {ProtocolMismatch, 25}, {RecentlyConnected, 26},
      {Timestamped, 27},      {OfflinePong, 28},     {Advertisement, 29},    {SplitProgress, 30},
  };
  for (const auto& [id, number] : ids) EXPECT_EQ(static_cast<int>(id), number);
  // The magic is spelled out again here because the layout rows take theirs from the same constant
  // as the writers, and would follow a change to it unnoticed.
  EXPECT_EQ(Magic(), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD,
                            0x12, 0x34, 0x56, 0x78}));
}

}  // namespace
}  // namespace RakNet
