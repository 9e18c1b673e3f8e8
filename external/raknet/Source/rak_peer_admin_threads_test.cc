// The peer's plug-in hooks, security-exception list, socket queries,
// address changes, unconnected probes, local and remote address lists,
// connection lists, the user's update hook and datagram filter, and the
// bit-stream send, between peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace RakNet {
namespace {

using testing::LoopbackSocket;
using testing::PeerHarness;
using Bytes = std::vector<unsigned char>;

// A port of 0 selects the server's own port; the relay test passes the relay's port instead. The
// ASSERT macros return only from this helper, so after a failure the calling test runs on without
// a connection.
void ConnectPair(PeerHarness& server, PeerHarness& client, std::uint16_t port = 0) {
  ASSERT_EQ(client.ConnectTo(port == 0 ? server.port : port), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  ASSERT_TRUE(server.WaitFor(ConnectConfirmed));
}

// Takes packets until one starts with `id`; true when it came in time.
bool Drain(RakPeer& peer, unsigned char id, Bytes* out = nullptr, int limit_ms = 5000) {
  // Packets with another id are freed and lost while waiting, so calls must ask for ids in the
  // order they arrive. With the default limit the wait ends after about five seconds.
  const TimeMS start = GetTimeMS();
  while (TimeMSElapsed(GetTimeMS(), start) < limit_ms) {
    Packet* p = peer.Receive();
    if (p == nullptr) {
      RakSleep(1);
      continue;
    }
    // The length is tested before the first byte is read, and the result is kept in a local
    // because the packet is gone by the time it decides the return.
    const bool match = p->length > 0 && p->data[0] == id;
    // The bytes must be copied out before DeallocatePacket gives the packet back; out keeps its
    // old content when nothing matches.
    if (match && out != nullptr) out->assign(p->data, p->data + p->length);
    peer.DeallocatePacket(p);
    if (match) return true;
  }
  return false;
}

// Records every hook it sees (hooks come from several threads).
class Recorder : public PluginInterface2 {
 public:
  // A swallow value of 0 turns swallowing off, so a message with id 0 can't be chosen for it.
  explicit Recorder(bool reliability, unsigned char swallow = 0)
      : reliability_(reliability), swallow_(swallow) {}
  bool UsesReliabilityLayer() const override { return reliability_; }
  void OnAttach() override { Note("attach"); }
  void OnDetach() override { Note("detach"); }
  void OnRakPeerStartup() override { Note("startup"); }
  void OnRakPeerShutdown() override { Note("shutdown"); }
  void Update() override { updates.fetch_add(1); }
  PluginReceiveResult OnReceive(Packet* packet) override {
    // A matching packet is stopped here and freed by the peer, so Receive doesn't hand it to the
    // test; the note is the one trace it leaves.
    if (swallow_ != 0 && packet->data[0] == swallow_) {
      Note("swallowed");
      return RR_STOP_PROCESSING_AND_DEALLOCATE;
    }
    return RR_CONTINUE_PROCESSING;
  }
  void OnNewConnection(const SystemAddress&, RakNetGUID guid, bool incoming) override {
    // Note takes mutex_ and releases it before the lock below. Calling it with the lock held would
    // deadlock, since std::mutex is not recursive.
    Note(incoming ? "new-incoming" : "new-outgoing");
    std::lock_guard<std::mutex> lock(mutex_);
    lastGuid = guid;
  }
  void OnClosedConnection(const SystemAddress&, RakNetGUID, PI2_LostConnectionReason reason) override {
    // The reason's numeric value goes into the text, so reason 2 becomes "closed-2", the form the
    // tests look for.
    Note("closed-" + std::to_string(reason));
  }
  void OnFailedConnectionAttempt(Packet*, PI2_FailedConnectionAttemptReason reason) override {
    Note("failed-" + std::to_string(reason));
  }
  void OnDirectSocketSend(const char* data, std::uint32_t, const SystemAddress&) override {
    // The cast keeps ids of 128 and up positive. Where char is signed, an id of 200 would
    // otherwise be written as "sent--56".
    Note("sent-" + std::to_string(static_cast<unsigned char>(data[0])));
  }
  void OnDirectSocketReceive(const char* data, std::uint32_t, const SystemAddress&) override {
    Note("received-" + std::to_string(static_cast<unsigned char>(data[0])));
  }
  void OnPushBackPacket(const char* data, std::uint32_t bits, const SystemAddress&) override {
    // The length is in bits, so at least 8 are needed before the first byte may be read. The event
    // text is fixed and does not follow the constant's value.
    if (bits >= 8 && static_cast<unsigned char>(data[0]) == UserTransportData) Note("pushed-134");
  }
  // Compares whole strings against everything noted so far. Events are not cleared, so an early
  // one still matches later; use a new Recorder to look at a later phase alone.
  bool Saw(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& e : events) {
      if (e == what) return true;
    }
    return false;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events.size();
  }

  // Atomic because the hook adds to it without mutex_ while the test thread reads it.
  std::atomic<int> updates{0};
  // Holds the guid of the latest new connection only; each further one overwrites it.
  RakNetGUID lastGuid;

 private:
  // The single place that adds to events. It locks for itself, so the hooks can call it from
  // whichever thread they run on.
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(what);
  }
  bool reliability_;
  unsigned char swallow_;
  std::mutex mutex_;
  std::vector<std::string> events;
};

TEST(RakPeerPlugins, HooksFollowTheConnectionAndStopOnDetach) {
  // Declared before the peers, so these two recorders are destroyed after them and no peer is left
  // with a pointer to a dead plug-in.
  Recorder on_server(false, 200);
  Recorder on_client(true);
  // The server is built by hand because its plug-in has to be attached before Startup for the
  // startup hook to be seen.
  auto server = std::make_unique<RakPeer>();
  server->AttachPlugin(&on_server);
  server->AttachPlugin(&on_server);  // once only
  EXPECT_EQ(on_server.GetRakPeerInterface(), server.get());
  // Port 0 lets the system pick a free port, which is why the client later asks GetMyBoundAddress
  // for the real one.
  SocketDescriptor descriptor(0, "127.0.0.1");
  ASSERT_EQ(server->Startup(2, &descriptor, 1, -99999), StartupOk);
  server->SetMaximumIncomingConnections(2);
  EXPECT_TRUE(on_server.Saw("startup"));
  PeerHarness client(1, 0);
  // Attached before ConnectTo, otherwise the first handshake datagrams would pass unrecorded.
  client.peer->AttachPlugin(&on_client);
  ASSERT_EQ(client.ConnectTo(server->GetMyBoundAddress().GetPort()), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  ASSERT_TRUE(Drain(*server, ConnectConfirmed));
  EXPECT_TRUE(on_server.Saw("new-incoming"));
  EXPECT_EQ(on_server.lastGuid, client.peer->GetMyGUID());
  EXPECT_TRUE(on_client.Saw("new-outgoing"));
  EXPECT_GT(on_server.updates.load(), 0);
  // The client's reliability-layer plug-in saw the unconnected handshake.
  EXPECT_TRUE(on_client.Saw("sent-" + std::to_string(HandshakeRequest1)));
  EXPECT_TRUE(on_client.Saw("received-" + std::to_string(HandshakeReply1)));

  // A receive hook consumes packets starting with 200; others pass.
  const SystemAddress to("127.0.0.1", server->GetMyBoundAddress().GetPort());
  const char swallowed[2] = {static_cast<char>(200), 1};
  const char kept[2] = {static_cast<char>(UserTransportData), 2};
  // Both messages are reliable and share ordering channel 0. Once the kept one arrives, the
  // swallowed one has already been through the hook, so its note can be checked without another
  // wait.
  client.peer->Send(swallowed, 2, PriorityHigh, ReliableOrdered, 0, to, false);
  client.peer->Send(kept, 2, PriorityHigh, ReliableOrdered, 0, to, false);
  Bytes got;
  ASSERT_TRUE(Drain(*server, UserTransportData, &got));
  EXPECT_EQ(got, (Bytes{UserTransportData, 2}));
  EXPECT_TRUE(on_server.Saw("swallowed"));
  EXPECT_TRUE(on_server.Saw("pushed-134"));

  // A connection closed without notice is reported lost at once.
  Recorder on_client_too(false);
  // This recorder joins after the connection was made, so its events cover just the closing. It is
  // declared after the client and dies first, hence the explicit detach at the end.
  client.peer->AttachPlugin(&on_client_too);
  // The false argument means no notice goes to the other side; the closing side gets
  // ConnectionLost itself.
  client.peer->CloseConnection(to, false, 0, PriorityLow);
  ASSERT_TRUE(client.WaitFor(ConnectionLost));
  EXPECT_TRUE(on_client_too.Saw("closed-2"));

  server->DetachPlugin(&on_server);
  EXPECT_TRUE(on_server.Saw("detach"));
  EXPECT_EQ(on_server.GetRakPeerInterface(), nullptr);
  // The count is taken after the detach has added its own event, so an equal count after Shutdown
  // proves that no hook ran in between.
  const std::size_t before = on_server.Count();
  server->Shutdown(0, 0, PriorityLow);
  EXPECT_EQ(on_server.Count(), before);  // no shutdown hook once detached
  // The counterpart to the server's case: on_client is still attached here, so it does get the
  // shutdown hook.
  client.peer->Shutdown(0, 0, PriorityLow);
  EXPECT_TRUE(on_client.Saw("shutdown"));
  client.peer->DetachPlugin(&on_client);
  client.peer->DetachPlugin(&on_client_too);
}

TEST(RakPeerPlugins, RefusedAttemptReachesFailedConnectionHook) {
  PeerHarness server(1, 0);  // takes no incoming connection
  PeerHarness client(1, 0);
  Recorder recorder(false);
  client.peer->AttachPlugin(&recorder);
  ASSERT_EQ(client.ConnectTo(server.port), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(NoFreeSlots));
  // The hook must have run by the time the NoFreeSlots packet is handed out, as there is no
  // further wait before this check.
  EXPECT_TRUE(recorder.Saw("failed-" + std::to_string(FCAR_NO_FREE_INCOMING_CONNECTIONS)));
  // The recorder was declared after the client and is destroyed before it, so the peer must let go
  // of it first.
  client.peer->DetachPlugin(&recorder);
}

TEST(RakPeerSecurity, NoSecurityAndAnExceptionListWithWildcards) {
  RakPeer peer;
  EXPECT_FALSE(peer.InitializeSecurity("public", "private", true));
  peer.DisableSecurity();
  EXPECT_FALSE(peer.IsInSecurityExceptionList("10.0.1.2"));
  peer.AddToSecurityExceptionList("10.0.*");
  peer.AddToSecurityExceptionList("192.0.2.4");
  EXPECT_TRUE(peer.IsInSecurityExceptionList("10.0.1.2"));
  EXPECT_FALSE(peer.IsInSecurityExceptionList("10.0."));  // nothing after the wildcard
  EXPECT_FALSE(peer.IsInSecurityExceptionList("10.1.0.1"));
  EXPECT_TRUE(peer.IsInSecurityExceptionList("192.0.2.4"));
  EXPECT_FALSE(peer.IsInSecurityExceptionList("192.0.2.40"));
  // Sixteen characters, one more than the longest dotted IPv4 address can have.
  EXPECT_FALSE(peer.IsInSecurityExceptionList("1234567890123456"));
  peer.RemoveFromSecurityExceptionList("10.0.9.9");  // removes what matches it
  EXPECT_FALSE(peer.IsInSecurityExceptionList("10.0.1.2"));
  EXPECT_TRUE(peer.IsInSecurityExceptionList("192.0.2.4"));
  peer.RemoveFromSecurityExceptionList(nullptr);  // everything
  EXPECT_FALSE(peer.IsInSecurityExceptionList("192.0.2.4"));
  char key[8];
  EXPECT_FALSE(peer.GetClientPublicKeyFromSystemAddress(SystemAddress("127.0.0.1", 1), key));
}

TEST(RakPeerSockets, QueriesGoThroughTheUpdateThread) {
  RakPeer stopped;
  EXPECT_EQ(stopped.GetSocket(SystemAddress("127.0.0.1", 9)), nullptr);
  // Starts with one null entry so that an empty result shows GetSockets clears the caller's list
  // even on a peer that was not started.
  std::vector<RakNetSocket2*> none{nullptr};
  stopped.GetSockets(none);
  EXPECT_TRUE(none.empty());

  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ConnectPair(server, client);
  std::vector<RakNetSocket2*> sockets;
  server.peer->GetSockets(sockets);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0]->GetBoundAddress().GetPort(), server.port);
  // The lookup by remote address must give the same socket object as the list, not merely one with
  // the same port.
  EXPECT_EQ(server.peer->GetSocket(client.Address()), sockets[0]);
  EXPECT_EQ(server.peer->GetSocket(SystemAddress("127.0.0.1", 9)), nullptr);
  server.peer->ReleaseSockets(sockets);
  EXPECT_TRUE(sockets.empty());
  EXPECT_EQ(server.peer->GetMyBoundAddress().GetPort(), server.port);
}

TEST(RakPeerSockets, ConnectWithSocketUsesTheGivenSocket) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  std::vector<RakNetSocket2*> sockets;
  client.peer->GetSockets(sockets);
  ASSERT_EQ(sockets.size(), 1u);
  // A null socket is refused at once; the same call with a real socket then starts the attempt.
  EXPECT_EQ(client.peer->ConnectWithSocket("127.0.0.1", server.port, nullptr, 0, nullptr, nullptr,
                                           3, 200, 0),
            ConnectBadArgument);
  ASSERT_EQ(client.peer->ConnectWithSocket("127.0.0.1", server.port, nullptr, 0, sockets[0],
                                           nullptr, 3, 200, 0),
            ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  ASSERT_TRUE(server.WaitFor(ConnectConfirmed));
  EXPECT_EQ(server.Last()->address, client.Address());
}

// Both sides met through a relay; after each side moves the other to its
// real address the relay can go dark and traffic still flows.
TEST(RakPeerSockets, ChangeSystemAddressMovesAConnection) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  testing::UdpRelay relay(server.port, testing::RelayConfig{});
  // The client dials the relay's port, so each side first knows the other under an address
  // belonging to the relay.
  ConnectPair(server, client, relay.port());
  const RakNetGUID server_guid = server.peer->GetMyGUID();
  const RakNetGUID client_guid = client.peer->GetMyGUID();
  EXPECT_EQ(client.peer->GetSystemAddressFromGuid(server_guid).GetPort(), relay.port());
  EXPECT_NE(server.peer->GetSystemAddressFromGuid(client_guid).GetPort(), client.port);

  client.peer->ChangeSystemAddress(server_guid, server.Address());
  server.peer->ChangeSystemAddress(client_guid, client.Address());
  // The relay goes dark before the new addresses are confirmed, so the messages below can arrive
  // only over the direct path.
  relay.SetBlackHole(true);
  // The address changes may take effect after the calls return, so both sides are polled, up to
  // 500 times with 2 ms sleeps. The checks after the loop tell success from running out of tries.
  for (int i = 0; i < 500; ++i) {
    if (client.peer->GetSystemAddressFromGuid(server_guid) == server.Address() &&
        server.peer->GetSystemAddressFromGuid(client_guid) == client.Address()) {
      break;
    }
    RakSleep(2);
  }
  EXPECT_EQ(client.peer->GetSystemAddressFromGuid(server_guid), server.Address());
  EXPECT_EQ(server.peer->GetSystemAddressFromGuid(client_guid), client.Address());

  const char up[3] = {static_cast<char>(UserTransportData), 'u', 'p'};
  const char down[3] = {static_cast<char>(UserTransportData), 'd', 'n'};
  // Sending by guid makes the peer look up the current address, so this also tests that the lookup
  // follows the move.
  client.peer->Send(up, 3, PriorityHigh, ReliableOrdered, 1, server_guid, false);
  server.peer->Send(down, 3, PriorityHigh, ReliableOrdered, 1, client_guid, false);
  Bytes got;
  ASSERT_TRUE(Drain(*server.peer, UserTransportData, &got));
  EXPECT_EQ(got, Bytes(up, up + 3));
  ASSERT_TRUE(Drain(*client.peer, UserTransportData, &got));
  EXPECT_EQ(got, Bytes(down, down + 3));
}

TEST(RakPeerUnconnected, TtlProbeAdvertisementAndOutOfBandHeader) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  LoopbackSocket raw;
  client.peer->SendTTL("127.0.0.1", raw.port(), 64);
  // A plain socket receives the probe, so the exact two bytes on the wire can be compared.
  EXPECT_EQ(raw.Receive(3000), (Bytes{0, 1}));
  client.peer->SendTTL("127.0.0.1", raw.port(), 64, 7);  // no such socket: nothing sent
  // Waits just 50 ms, because silence is the expected result and the full time is spent on each
  // passing run.
  EXPECT_TRUE(raw.Receive(50).empty());

  const char payload[3] = {'a', 'd', 's'};
  ASSERT_TRUE(client.peer->AdvertiseSystem("127.0.0.1", server.port, payload, 3));
  EXPECT_FALSE(client.peer->AdvertiseSystem("127.0.0.1", server.port, payload, 3, 7));
  ASSERT_TRUE(server.WaitFor(Advertisement));
  EXPECT_EQ(server.Last()->data, (Bytes{Advertisement, 'a', 'd', 's'}));
  EXPECT_EQ(server.Last()->guid, client.peer->GetMyGUID());

  BitStream header;
  client.peer->WriteOutOfBandHeader(&header);
  // One id byte, eight guid bytes and sixteen bytes of the offline message id make 25.
  ASSERT_EQ(header.GetNumberOfBytesUsed(), 25u);
  const unsigned char* bytes = header.GetData();
  EXPECT_EQ(bytes[0], OutOfBand);
  std::uint64_t guid = 0;
  // The guid is written with its most significant byte first: each step shifts the earlier bytes
  // up by eight bits, so 0x12 followed by 0x34 gives 0x1234.
  for (int i = 1; i <= 8; ++i) guid = (guid << 8) | bytes[i];
  EXPECT_EQ(guid, client.peer->GetMyGUID().value);
  EXPECT_EQ(std::memcmp(bytes + 9, OFFLINE_MESSAGE_DATA_ID, 16), 0);
}

TEST(RakPeerQueries, LocalAndRemoteAddressLists) {
  RakPeer idle;
  const std::uint32_t count = idle.GetNumberOfAddresses();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 10u);
  EXPECT_STRNE(idle.GetLocalIP(0), "");
  EXPECT_TRUE(idle.IsLocalIP(idle.GetLocalIP(0)));
  EXPECT_TRUE(idle.IsLocalIP("127.0.0.1"));
  EXPECT_TRUE(idle.IsLocalIP("localhost"));
  EXPECT_FALSE(idle.IsLocalIP(""));
  EXPECT_FALSE(idle.IsLocalIP(nullptr));
  EXPECT_FALSE(idle.IsLocalIP("192.0.2.77"));
  const SystemAddress chosen("192.0.2.5", 4000);
  idle.SetInternalID(chosen, 9);
  // Passing the unassigned address asks for the peer's own list. Index 9 can be set and read back,
  // while index 10 yields the unassigned address.
  EXPECT_EQ(idle.GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, 9), chosen);
  EXPECT_EQ(idle.GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, 10), UNASSIGNED_SYSTEM_ADDRESS);

  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ConnectPair(server, client);
  // Each side learnt the other's own list in the handshake.
  EXPECT_EQ(server.peer->GetInternalID(client.Address(), 0),
            client.peer->GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, 0));
  EXPECT_EQ(client.peer->GetInternalID(server.Address(), 0),
            server.peer->GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, 0));
  EXPECT_EQ(server.peer->GetInternalID(SystemAddress("127.0.0.1", 9), 0), UNASSIGNED_SYSTEM_ADDRESS);
}

TEST(RakPeerQueries, ConnectionListsIndicesAndStatistics) {
  PeerHarness server(3, 3);
  PeerHarness first(1, 0);
  PeerHarness second(1, 0);
  ConnectPair(server, first);
  ConnectPair(server, second);

  std::vector<SystemAddress> addresses;
  std::vector<RakNetGUID> guids;
  server.peer->GetSystemList(addresses, guids);
  ASSERT_EQ(addresses.size(), 2u);
  ASSERT_EQ(guids.size(), 2u);
  for (const PeerHarness* c : {&first, &second}) {
    const std::uint32_t index = server.peer->GetIndexFromSystemAddress(c->Address());
    ASSERT_LT(index, 3u);
    EXPECT_EQ(server.peer->GetSystemAddressFromIndex(index), c->Address());
    EXPECT_EQ(server.peer->GetGUIDFromIndex(index), c->peer->GetMyGUID());
    RakNetStatistics stats;
    EXPECT_TRUE(server.peer->GetStatistics(index, &stats));
    EXPECT_GT(stats.total[ACTUAL_BYTES_RECEIVED], 0u);
  }
  // All bits set is the answer for an unknown address, so callers must test for it before using
  // the index.
  EXPECT_EQ(server.peer->GetIndexFromSystemAddress(SystemAddress("127.0.0.1", 9)), 0xFFFFFFFFu);
  // The server has three slots, 0 to 2, so 3 is the first index out of range.
  EXPECT_EQ(server.peer->GetSystemAddressFromIndex(3), UNASSIGNED_SYSTEM_ADDRESS);
  EXPECT_EQ(server.peer->GetGUIDFromIndex(99), UNASSIGNED_RAKNET_GUID);
  RakNetStatistics stats;
  EXPECT_FALSE(server.peer->GetStatistics(3, &stats));

  std::uint16_t count = 0;
  EXPECT_FALSE(server.peer->GetConnectionList(nullptr, nullptr));
  // With no array given, the call just reports how many connections there are; the count pointer
  // itself is required.
  EXPECT_TRUE(server.peer->GetConnectionList(nullptr, &count));
  EXPECT_EQ(count, 2u);
  SystemAddress one[1];
  // The count is read as the array's capacity and then overwritten with the number filled in: with
  // room for one of two connections, 1 comes back.
  count = 1;
  EXPECT_TRUE(server.peer->GetConnectionList(one, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(one[0], addresses[0]);

  std::vector<RakNetStatistics> list;
  server.peer->GetStatisticsList(addresses, guids, list);
  EXPECT_EQ(list.size(), 2u);
  // Still two and not four: the lists passed in are replaced, not appended to.
  EXPECT_EQ(addresses.size(), 2u);
  // Same process, same clock: the estimate is a small signed difference.
  const auto differential = static_cast<std::int64_t>(server.peer->GetClockDifferential(first.Address()));
  EXPECT_LT(differential < 0 ? -differential : differential, 60000);

  RakPeer stopped;
  // Set to a nonzero value first, to show that the failing call also resets the count to 0.
  count = 5;
  EXPECT_FALSE(stopped.GetConnectionList(nullptr, &count));
  EXPECT_EQ(count, 0u);
}

TEST(RakPeerHooks, UserUpdateHookAndDatagramFilter) {
  static std::atomic<int> calls{0};
  // The datagram handler gets no context pointer and its lambda captures nothing, so the state it
  // shares with the test has to be static.
  static std::atomic<int> filtered{0};
  static std::atomic<bool> refuse{true};
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  server.peer->SetUserUpdateThread(
      [](RakPeerInterface* peer, void* context) {
        // Counts a call only when the context pointer arrives unchanged along with a peer.
        if (peer != nullptr && context == &calls) calls.fetch_add(1);
      },
      &calls);
  for (int i = 0; i < 2000 && calls.load() < 3; ++i) RakSleep(1);
  EXPECT_GE(calls.load(), 3);
  server.peer->SetUserUpdateThread(nullptr, nullptr);

  server.peer->SetIncomingDatagramEventHandler([](RNS2RecvStruct* record) {
    filtered.fetch_add(1);
    // Returning false drops the datagram. While refuse is true an OfflinePing gives !(true), so it
    // is dropped; other datagrams pass.
    return !(refuse.load() && record->data[0] == OfflinePing);
  });
  ASSERT_TRUE(client.peer->Ping("127.0.0.1", server.port, false));
  EXPECT_FALSE(client.WaitFor(OfflinePong, 300));
  // Shows that the handler really ran, so the missing pong is not simply a ping that got lost.
  EXPECT_GE(filtered.load(), 1);
  // The installed handler reads this flag for each datagram, so it need not be set again for the
  // second ping.
  refuse.store(false);
  ASSERT_TRUE(client.peer->Ping("127.0.0.1", server.port, false));
  EXPECT_TRUE(client.WaitFor(OfflinePong));
  server.peer->SetIncomingDatagramEventHandler(nullptr);
}

TEST(RakPeerSend, BitStreamFormAndLoopbackReceipt) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ConnectPair(server, client);
  BitStream empty;
  EXPECT_EQ(client.peer->Send(&empty, PriorityHigh, ReliableOrdered, 1, server.Address(), false), 0u);
  // The cast selects the BitStream overload of Send for a null pointer; 0 means that nothing was
  // queued.
  EXPECT_EQ(client.peer->Send(static_cast<const BitStream*>(nullptr), PriorityHigh, ReliableOrdered,
                              1, server.Address(), false),
            0u);
  BitStream bits;
  bits.Write(static_cast<unsigned char>(UserTransportData));
  bits.Write(static_cast<std::uint16_t>(0x1234));
  EXPECT_NE(client.peer->Send(&bits, PriorityHigh, ReliableOrdered, 1, server.Address(), false), 0u);
  ASSERT_TRUE(server.WaitFor(UserTransportData));
  // The 16-bit value 0x1234 travels with its high byte first.
  EXPECT_EQ(server.Last()->data, (Bytes{UserTransportData, 0x12, 0x34}));

  // To itself, with a receipt asked for: the data, then the receipt.
  const std::uint32_t receipt = client.peer->Send(&bits, PriorityHigh, ReliableOrderedWithAckReceipt,
                                                  1, client.peer->GetMyGUID(), false);
  ASSERT_NE(receipt, 0u);
  ASSERT_TRUE(client.WaitFor(UserTransportData));
  ASSERT_TRUE(client.WaitFor(ReceiptAcked));
  // One id byte and the four-byte number that Send returned.
  ASSERT_EQ(client.Last()->data.size(), 5u);
  std::uint32_t acked = 0;
  // The number starts at offset 1 and may be unaligned, so it is copied out instead of being read
  // through a cast pointer.
  std::memcpy(&acked, client.Last()->data.data() + 1, 4);
  EXPECT_EQ(acked, receipt);
}

// Queries, socket queries and plug-in changes from user threads while the
// update thread moves traffic: run under TSan, any unguarded access shows.
TEST(RakPeerQueries, UserThreadsQueryWhileTrafficFlows) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ConnectPair(server, client);
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    std::vector<SystemAddress> addresses;
    std::vector<RakNetGUID> guids;
    std::vector<RakNetStatistics> statistics;
    std::vector<RakNetSocket2*> sockets;
    RakNetStatistics record;
    while (!stop.load()) {
      server.peer->GetLastPing(client.Address());
      server.peer->GetStatistics(client.Address(), &record);
      server.peer->GetStatisticsList(addresses, guids, statistics);
      server.peer->GetConnectionState(client.Address());
      server.peer->GetSockets(sockets);
      server.peer->GetIndexFromSystemAddress(client.Address());
      server.peer->SetTimeoutTime(10000, client.Address());
      server.peer->SetSplitMessageProgressInterval(0);
    }
  });
  Recorder recorder(true);
  const char message[64] = {static_cast<char>(UserTransportData)};
  int received = 0;
  for (int i = 0; i < 200; ++i) {
    client.peer->Send(message, 64, PriorityHigh, ReliableOrdered, 1, server.Address(), false);
    // Attaches at rounds 0, 50, 100 and 150 and detaches at 25, 75, 125 and 175, so the plug-in
    // list changes while packets are being handled.
    if (i % 50 == 0) server.peer->AttachPlugin(&recorder);
    if (i % 50 == 25) server.peer->DetachPlugin(&recorder);
    // Empties the queue without waiting; what is still on its way is collected by the timed loop
    // below.
    for (Packet* p; (p = server.peer->Receive()) != nullptr;) {
      received += p->data[0] == UserTransportData;
      server.peer->DeallocatePacket(p);
    }
  }
  const TimeMS start = GetTimeMS();
  while (received < 200 && TimeMSElapsed(GetTimeMS(), start) < 10000) {
    Packet* p = server.peer->Receive();
    if (p == nullptr) {
      RakSleep(1);
      continue;
    }
    received += p->data[0] == UserTransportData;
    server.peer->DeallocatePacket(p);
  }
  // The thread uses the peers by reference, so it must be stopped and joined before they go out of
  // scope.
  stop.store(true);
  asker.join();
  server.peer->DetachPlugin(&recorder);
  EXPECT_EQ(received, 200);
}

// Regression: Shutdown emptied the table without its lock while user
// threads read it under the lock (a data race the thread sanitizer shows).
TEST(RakPeerQueries, UserThreadsQueryWhileThePeerShutsDown) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ConnectPair(server, client);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread asker([&] {
    RakNetStatistics record;
    while (!stop.load()) {
      client.peer->GetStatistics(server.Address(), &record);
      client.peer->GetLastPing(AddressOrGUID(server.Address()));
      client.peer->GetIndexFromSystemAddress(server.Address());
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() < 10) std::this_thread::yield();
  client.peer->Shutdown(0, 0, PriorityLow);
  // Ten more rounds after this point make sure the queries also run against the stopped peer, just
  // as the ten before Shutdown prove the thread was already reading.
  const int after = rounds.load();
  while (rounds.load() < after + 10) std::this_thread::yield();
  stop.store(true);
  asker.join();
  // Once the peer is shut down the server's address is unknown to it, which gives -1.
  EXPECT_EQ(client.peer->GetLastPing(AddressOrGUID(server.Address())), -1);
}

TEST(RakPeerSettings, PasswordPingResponseAndIntervals) {
  RakPeer peer;
  peer.SetIncomingPassword("secret", 6);
  int length = 0;
  // Without a buffer the call just reports the password's length.
  peer.GetIncomingPassword(nullptr, &length);
  EXPECT_EQ(length, 6);
  char out[16] = {};
  // The length is the buffer's capacity on entry, so 3 cuts "secret" to "sec"; with 16 it comes
  // back as the real length, 6.
  length = 3;
  peer.GetIncomingPassword(out, &length);
  EXPECT_EQ(std::string(out, 3), "sec");
  length = 16;
  peer.GetIncomingPassword(out, &length);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(std::string(out, 6), "secret");

  peer.SetOfflinePingResponse("hello", 5);
  char* data = nullptr;
  std::uint32_t size = 0;
  // The peer supplies the data pointer itself, and the text is read by the returned size, not up
  // to a terminator.
  peer.GetOfflinePingResponse(&data, &size);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::string(data, 5), "hello");

  peer.SetSplitMessageProgressInterval(4);
  EXPECT_EQ(peer.GetSplitMessageProgressInterval(), 4);
  peer.SetUnreliableTimeout(250);
  EXPECT_FALSE(peer.IsNetworkSimulatorActive());
}

}  // namespace
}  // namespace RakNet
