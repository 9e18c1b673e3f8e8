// RakPeerInterface: every operation sits in its fixed virtual slot, and a
// caller holding only what GetInstance returns drives a whole connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/rak_peer.h"

namespace RakNet {
namespace {

// The vtable slot a pointer to a virtual member function names. In the
// Itanium C++ ABI such a pointer holds 1 + the slot's byte offset.
template <typename F>
std::int64_t SlotOf(F function) {
  // Mirrors the two words of a member function pointer: the function or slot value, then the
  // adjustment applied to the object's address.
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  // Stops the build where member function pointers have another size, since the copy below would
  // then read the wrong bytes.
  static_assert(sizeof(F) == sizeof(Representation));
  Representation r{};
  // Copies the raw bytes because the language has no cast from a member function pointer to an
  // integer.
  std::memcpy(&r, &function, sizeof(r));
  // A non-virtual function is held as its plain address, which is taken to be even, so a clear low
  // bit tells the two cases apart. The -1 cannot equal an expected slot, so such a function fails
  // the test.
  if ((r.pointer & 1) == 0) return -1;  // not virtual
  // With 8-byte pointers slot 3 lies at offset 24 and is held as 25, and (25 - 1) / 8 gives 3
  // again.
  return static_cast<std::int64_t>((r.pointer - 1) / sizeof(void*));
}

using I = RakPeerInterface;

// Compares the position of each operation in the list with its slot in the vtable. Callers built
// against the interface reach an operation by slot number, so adding, removing or moving a virtual
// function shifts those behind it and shows up here. The aliases name the exact signature of
// overloaded functions, whose address is ambiguous without a cast.
TEST(RakPeerInterface, OperationsSitInTheirSlotsAfterTheDestructors) {
  using SendBytes = std::uint32_t (I::*)(const char*, int, PacketPriority, PacketReliability,
                                         char, const AddressOrGUID&, bool, std::uint32_t);
  using SendStream = std::uint32_t (I::*)(const BitStream*, PacketPriority, PacketReliability,
                                          char, const AddressOrGUID&, bool, std::uint32_t);
  using PingAddress = void (I::*)(const SystemAddress&);
  using PingHost = bool (I::*)(const char*, std::uint16_t, bool, std::uint32_t);
  using StatsAddress = RakNetStatistics* (I::*)(const SystemAddress&, RakNetStatistics*);
  using StatsIndex = bool (I::*)(std::uint32_t, RakNetStatistics*);
  // The order of the rows is the expected order of the slots, so a row may move only together with
  // its declaration.
  const std::vector<std::pair<const char*, std::int64_t>> slots = {
      {"Startup", SlotOf(&I::Startup)},
      {"InitializeSecurity", SlotOf(&I::InitializeSecurity)},
      {"DisableSecurity", SlotOf(&I::DisableSecurity)},
      {"AddToSecurityExceptionList", SlotOf(&I::AddToSecurityExceptionList)},
      {"RemoveFromSecurityExceptionList", SlotOf(&I::RemoveFromSecurityExceptionList)},
      {"IsInSecurityExceptionList", SlotOf(&I::IsInSecurityExceptionList)},
      {"SetMaximumIncomingConnections", SlotOf(&I::SetMaximumIncomingConnections)},
      {"GetMaximumIncomingConnections", SlotOf(&I::GetMaximumIncomingConnections)},
      {"NumberOfConnections", SlotOf(&I::NumberOfConnections)},
      {"SetIncomingPassword", SlotOf(&I::SetIncomingPassword)},
      {"GetIncomingPassword", SlotOf(&I::GetIncomingPassword)},
      {"Connect", SlotOf(&I::Connect)},
      {"ConnectWithSocket", SlotOf(&I::ConnectWithSocket)},
      {"Shutdown", SlotOf(&I::Shutdown)},
      {"IsActive", SlotOf(&I::IsActive)},
      {"GetConnectionList", SlotOf(&I::GetConnectionList)},
      {"GetNextSendReceipt", SlotOf(&I::GetNextSendReceipt)},
      {"IncrementNextSendReceipt", SlotOf(&I::IncrementNextSendReceipt)},
      {"Send (bytes)", SlotOf(static_cast<SendBytes>(&I::Send))},
      {"SendLoopback", SlotOf(&I::SendLoopback)},
      {"Send (bit stream)", SlotOf(static_cast<SendStream>(&I::Send))},
      {"SendList", SlotOf(&I::SendList)},
      {"Receive", SlotOf(&I::Receive)},
      {"DeallocatePacket", SlotOf(&I::DeallocatePacket)},
      {"GetMaximumNumberOfPeers", SlotOf(&I::GetMaximumNumberOfPeers)},
      {"CloseConnection", SlotOf(&I::CloseConnection)},
      {"GetConnectionState", SlotOf(&I::GetConnectionState)},
      {"CancelConnectionAttempt", SlotOf(&I::CancelConnectionAttempt)},
      {"GetIndexFromSystemAddress", SlotOf(&I::GetIndexFromSystemAddress)},
      {"GetSystemAddressFromIndex", SlotOf(&I::GetSystemAddressFromIndex)},
      {"GetGUIDFromIndex", SlotOf(&I::GetGUIDFromIndex)},
      {"GetSystemList", SlotOf(&I::GetSystemList)},
      {"AddToBanList", SlotOf(&I::AddToBanList)},
      {"RemoveFromBanList", SlotOf(&I::RemoveFromBanList)},
      {"ClearBanList", SlotOf(&I::ClearBanList)},
      {"IsBanned", SlotOf(&I::IsBanned)},
      {"SetLimitIPConnectionFrequency", SlotOf(&I::SetLimitIPConnectionFrequency)},
      {"Ping (address)", SlotOf(static_cast<PingAddress>(&I::Ping))},
      {"Ping (host)", SlotOf(static_cast<PingHost>(&I::Ping))},
      {"GetAveragePing", SlotOf(&I::GetAveragePing)},
      {"GetLastPing", SlotOf(&I::GetLastPing)},
      {"GetLowestPing", SlotOf(&I::GetLowestPing)},
      {"SetOccasionalPing", SlotOf(&I::SetOccasionalPing)},
      {"GetClockDifferential", SlotOf(&I::GetClockDifferential)},
      {"SetOfflinePingResponse", SlotOf(&I::SetOfflinePingResponse)},
      {"GetOfflinePingResponse", SlotOf(&I::GetOfflinePingResponse)},
      {"GetInternalID", SlotOf(&I::GetInternalID)},
      {"SetInternalID", SlotOf(&I::SetInternalID)},
      {"GetExternalID", SlotOf(&I::GetExternalID)},
      {"GetMyGUID", SlotOf(&I::GetMyGUID)},
      {"GetMyBoundAddress", SlotOf(&I::GetMyBoundAddress)},
      {"GetGuidFromSystemAddress", SlotOf(&I::GetGuidFromSystemAddress)},
      {"GetSystemAddressFromGuid", SlotOf(&I::GetSystemAddressFromGuid)},
      {"GetClientPublicKeyFromSystemAddress", SlotOf(&I::GetClientPublicKeyFromSystemAddress)},
      {"SetTimeoutTime", SlotOf(&I::SetTimeoutTime)},
      {"GetTimeoutTime", SlotOf(&I::GetTimeoutTime)},
      {"GetMTUSize", SlotOf(&I::GetMTUSize)},
      {"GetNumberOfAddresses", SlotOf(&I::GetNumberOfAddresses)},
      {"GetLocalIP", SlotOf(&I::GetLocalIP)},
      {"IsLocalIP", SlotOf(&I::IsLocalIP)},
      {"AllowConnectionResponseIPMigration", SlotOf(&I::AllowConnectionResponseIPMigration)},
      {"AdvertiseSystem", SlotOf(&I::AdvertiseSystem)},
      {"SetSplitMessageProgressInterval", SlotOf(&I::SetSplitMessageProgressInterval)},
      {"GetSplitMessageProgressInterval", SlotOf(&I::GetSplitMessageProgressInterval)},
      {"SetUnreliableTimeout", SlotOf(&I::SetUnreliableTimeout)},
      {"SendTTL", SlotOf(&I::SendTTL)},
      {"AttachPlugin", SlotOf(&I::AttachPlugin)},
      {"DetachPlugin", SlotOf(&I::DetachPlugin)},
      {"PushBackPacket", SlotOf(&I::PushBackPacket)},
      {"ChangeSystemAddress", SlotOf(&I::ChangeSystemAddress)},
      {"AllocatePacket", SlotOf(&I::AllocatePacket)},
      {"GetSocket", SlotOf(&I::GetSocket)},
      {"GetSockets", SlotOf(&I::GetSockets)},
      {"ReleaseSockets", SlotOf(&I::ReleaseSockets)},
      {"WriteOutOfBandHeader", SlotOf(&I::WriteOutOfBandHeader)},
      {"SetUserUpdateThread", SlotOf(&I::SetUserUpdateThread)},
      {"SetIncomingDatagramEventHandler", SlotOf(&I::SetIncomingDatagramEventHandler)},
      {"ApplyNetworkSimulator", SlotOf(&I::ApplyNetworkSimulator)},
      {"SetPerConnectionOutgoingBandwidthLimit",
       SlotOf(&I::SetPerConnectionOutgoingBandwidthLimit)},
      {"IsNetworkSimulatorActive", SlotOf(&I::IsNetworkSimulatorActive)},
      {"GetStatistics (address)", SlotOf(static_cast<StatsAddress>(&I::GetStatistics))},
      {"GetStatistics (index)", SlotOf(static_cast<StatsIndex>(&I::GetStatistics))},
      {"GetStatisticsList", SlotOf(&I::GetStatisticsList)},
      {"GetReceiveBufferSize", SlotOf(&I::GetReceiveBufferSize)},
      {"RunUpdateCycle", SlotOf(&I::RunUpdateCycle)},
      {"SendOutOfBand", SlotOf(&I::SendOutOfBand)},
      {"DeallocRNS2RecvStruct", SlotOf(&I::DeallocRNS2RecvStruct)},
      {"AllocRNS2RecvStruct", SlotOf(&I::AllocRNS2RecvStruct)},
      {"OnRNS2Recv", SlotOf(&I::OnRNS2Recv)},
  };
  // Slots 0 and 1 are the two destructor entries.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // The first row, i = 0, belongs in slot 2 and the last, i = 88, in slot 90. EXPECT lets the
    // loop run on, so one moved function shows as a run of named mismatches that starts where the
    // order changed.
    EXPECT_EQ(slots[i].second, static_cast<std::int64_t>(i + 2)) << slots[i].first;
  }
  // The loop checks just the rows that are there, so a row lost from the end would pass it
  // unnoticed.
  EXPECT_EQ(slots.size(), 89u);

  // The event handler has a vtable order of its own. There OnRNS2Recv comes first of the three,
  // while in RakPeerInterface it follows the other two, in slots 88 to 90.
  EXPECT_EQ(SlotOf(&RNS2EventHandler::OnRNS2Recv), 2);
  EXPECT_EQ(SlotOf(&RNS2EventHandler::DeallocRNS2RecvStruct), 3);
  EXPECT_EQ(SlotOf(&RNS2EventHandler::AllocRNS2RecvStruct), 4);
}

// Takes packets until one starts with `id` or 5 s pass.
bool WaitFor(I* peer, unsigned char id, Packet** kept = nullptr) {
  const TimeMS start = GetTimeMS();
  // Packets with another id are taken and freed on the way, so a test has to wait for messages in
  // the order in which they arrive.
  while (TimeMSElapsed(GetTimeMS(), start) < 5000) {
    Packet* packet = peer->Receive();
    if (packet == nullptr) {
      RakSleep(1);
      continue;
    }
    // The length is tested first because an empty packet has no first byte to compare.
    const bool match = packet->length > 0 && packet->data[0] == id;
    // With kept set, the matching packet passes to the caller, who must give it back with
    // DeallocatePacket. Without it the packet is freed below and just the result remains. On a
    // time-out kept is left unchanged.
    if (match && kept != nullptr) {
      *kept = packet;
      return true;
    }
    peer->DeallocatePacket(packet);
    if (match) return true;
  }
  return false;
}

TEST(RakPeerInterface, ConnectionDrivenThroughTheInterfaceAlone) {
  I* server = I::GetInstance();
  I* client = I::GetInstance();
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the server's port
  // is read back further down.
  SocketDescriptor descriptor(0, "127.0.0.1");
  ASSERT_EQ(server->Startup(2, &descriptor, 1, -99999), StartupOk);
  ASSERT_EQ(client->Startup(1, &descriptor, 1, -99999), StartupOk);
  server->SetMaximumIncomingConnections(2);
  EXPECT_EQ(server->GetMaximumIncomingConnections(), 2u);
  EXPECT_EQ(server->GetMaximumNumberOfPeers(), 2u);
  // Set before the client connects, because the password is compared when the connect request
  // arrives.
  server->SetIncomingPassword("pw", 2);
  const std::uint16_t port = server->GetMyBoundAddress().GetPort();
  // Asks for 6 attempts 100 ms apart on the first socket. The last 0 leaves the connection's
  // time-out as it is.
  ASSERT_EQ(client->Connect("127.0.0.1", port, "pw", 2, nullptr, 0, 6, 100, 0), ConnectStarted);
  ASSERT_TRUE(WaitFor(client, ConnectAccepted));
  // Both waits are needed: the client is connected once it handles the acceptance, the server only
  // when the confirmation reaches it. The server's system list is read below.
  ASSERT_TRUE(WaitFor(server, ConnectConfirmed));

  const SystemAddress to("127.0.0.1", port);
  EXPECT_EQ(client->NumberOfConnections(), 1u);
  EXPECT_EQ(client->GetConnectionState(to), StateConnected);
  EXPECT_EQ(client->GetGuidFromSystemAddress(to), server->GetMyGUID());
  std::vector<SystemAddress> addresses;
  std::vector<RakNetGUID> guids;
  server->GetSystemList(addresses, guids);
  ASSERT_EQ(guids.size(), 1u);
  EXPECT_EQ(guids[0], client->GetMyGUID());
  RakNetStatistics statistics;
  EXPECT_NE(client->GetStatistics(to, &statistics), nullptr);
  // The unsigned literal matches the overload that takes an index, which returns a bool and not a
  // pointer.
  EXPECT_TRUE(client->GetStatistics(0u, &statistics));

  // The first byte is the message id that WaitFor looks for. The cast keeps the braces valid even
  // if the id does not fit a signed char, which would otherwise be a narrowing error.
  const char message[3] = {static_cast<char>(UserTransportData), 'h', 'i'};
  EXPECT_NE(client->Send(message, 3, PriorityHigh, ReliableOrdered, 0, to, false), 0u);
  Packet* got = nullptr;
  ASSERT_TRUE(WaitFor(server, UserTransportData, &got));
  // The id and two letters; the array has no terminating zero.
  EXPECT_EQ(got->length, 3u);
  EXPECT_EQ(got->guid, client->GetMyGUID());
  // A kept packet goes back to the peer that delivered it.
  server->DeallocatePacket(got);

  client->CloseConnection(to, true, 0, PriorityLow);
  // Waited for before the client shuts down, so that the notice goes out while the client is still
  // running.
  EXPECT_TRUE(WaitFor(server, DisconnectNotice));
  client->Shutdown(0, 0, PriorityLow);
  EXPECT_FALSE(client->IsActive());
  I::DestroyInstance(client);
  // Nothing shut the server down before this, so the test also covers destroying a peer that is
  // still active.
  I::DestroyInstance(server);
}

}  // namespace
}  // namespace RakNet
