// RakNet::RakPeer: the reliable UDP peer. Sockets with their receive
// threads, one update thread, and queues between them and the user threads
// (commands and received datagrams in, packets out).
//
// Threads: Startup, Shutdown and the destructor from one controlling
// thread. Connect, SendList, Send, Receive, DeallocatePacket and the queries
// from any thread. The connections move only in update cycles, which run
// under the table lock: a thread that queues work (a receive thread after a
// burst of datagrams, a user thread after a send or close) runs the cycle
// itself when the lock is free, or leaves the work to the thread holding it
// (see Pump; sends other than immediate ones wake the update thread
// instead); the update thread runs full cycles for the timers (resends,
// pings, time-outs, connection attempts), every 10 ms while a connection is
// busy and otherwise at its next timer. The datagrams a cycle makes wait in
// outgoing_ until its thread has let the table go, and leave from there in
// order (OutgoingDatagrams): a thread held up in a socket call then never
// keeps the others from the connections. Queries that read a table entry
// (pings, statistics, connection state, time-outs) take the table lock, so
// they never see an entry half changed. Lock order: the table lock, then
// any one queue mutex; never two queue mutexes at once; outgoing_'s locks
// are taken with no other held, except its queue mutex under the table
// lock.
#ifndef QUENDALITH_RAKNET_RAK_PEER_H_
#define QUENDALITH_RAKNET_RAK_PEER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "external/raknet/Source/bit_stream.h"
#include "external/raknet/Source/ds_memory_pool.h"
#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/message_layouts.h"
#include "external/raknet/Source/outgoing_datagrams.h"
#include "external/raknet/Source/packet_priority.h"
#include "external/raknet/Source/plugin_interface2.h"
#include "external/raknet/Source/rak_net_random.h"
#include "external/raknet/Source/rak_net_socket2.h"
#include "external/raknet/Source/rak_net_statistics.h"
#include "external/raknet/Source/rak_net_types.h"
#include "external/raknet/Source/reliability_layer.h"
#include "external/raknet/Source/signaled_event.h"

namespace RakNet {

enum StartupOutcome : int {
  StartupOk = 0,
  StartupAlreadyRunning = 1,
  StartupBadDescriptors = 2,
  StartupBadMaxConnections = 3,
  StartupFamilyUnsupported = 4,
  StartupPortInUse = 5,
  StartupSendTestFailed = 7,
  StartupThreadFailed = 9,
  StartupNoGuid = 10,
};

enum ConnectOutcome : int {
  ConnectStarted = 0,
  ConnectBadArgument = 1,
  ConnectUnresolved = 2,
  ConnectAlreadyConnected = 3,
  ConnectInProgress = 4,
};

enum ConnectionState : int {
  StatePending = 0,
  StateConnecting = 1,
  StateConnected = 2,
  StateDisconnecting = 3,
  StateSilentlyDisconnecting = 4,
  StateDisconnected = 5,
  StateNotConnected = 6,
};

// The peer's operations as callers see them: GetInstance returns a
// RakPeerInterface, and every operation is reached through it without a
// cast. The virtual functions are declared in their fixed slot order (after
// the destructor's); RakPeer documents each one.
class RakPeerInterface {
 public:
  virtual ~RakPeerInterface() = default;
  static RakPeerInterface* GetInstance();
  // Null is ignored.
  static void DestroyInstance(RakPeerInterface* peer);
  // Whether a cycle ran out of memory part-way since Startup: what it had
  // taken in (an acknowledged datagram, a queued send) may be lost, so the
  // connections can no longer be trusted and their owner ends them. Not
  // virtual: the slots stay as they are.
  bool RanOutOfMemory() const { return ranOutOfMemory_.load(); }

  virtual StartupOutcome Startup(std::uint32_t max_connections, SocketDescriptor* descriptors,
                                 std::uint32_t descriptor_count, std::int32_t thread_priority) = 0;
  virtual bool InitializeSecurity(const char* public_key, const char* private_key,
                                  bool require_client_key) = 0;
  virtual void DisableSecurity() = 0;
  virtual void AddToSecurityExceptionList(const char* ip) = 0;
  virtual void RemoveFromSecurityExceptionList(const char* ip) = 0;
  virtual bool IsInSecurityExceptionList(const char* ip) = 0;
  virtual void SetMaximumIncomingConnections(std::uint16_t count) = 0;
  virtual std::uint32_t GetMaximumIncomingConnections() const = 0;
  virtual std::uint16_t NumberOfConnections() = 0;
  virtual void SetIncomingPassword(const char* password, int length) = 0;
  virtual void GetIncomingPassword(char* out, int* length) = 0;
  virtual ConnectOutcome Connect(const char* host, std::uint16_t port, const char* password,
                                 int password_length, void* public_key,
                                 std::uint32_t socket_index, std::uint32_t attempt_count,
                                 std::uint32_t interval_ms, TimeMS timeout_ms) = 0;
  virtual ConnectOutcome ConnectWithSocket(const char* host, std::uint16_t port,
                                           const char* password, int password_length,
                                           RakNetSocket2* socket, void* public_key,
                                           std::uint32_t attempt_count, std::uint32_t interval_ms,
                                           TimeMS timeout_ms) = 0;
  virtual void Shutdown(std::uint32_t block_ms, std::uint8_t channel,
                        PacketPriority priority) = 0;
  virtual bool IsActive() const = 0;
  virtual bool GetConnectionList(SystemAddress* out, std::uint16_t* count) = 0;
  virtual std::uint32_t GetNextSendReceipt() = 0;
  virtual std::uint32_t IncrementNextSendReceipt() = 0;
  virtual std::uint32_t Send(const char* data, int length, PacketPriority priority,
                             PacketReliability reliability, char channel,
                             const AddressOrGUID& target, bool broadcast,
                             std::uint32_t forced_receipt = 0) = 0;
  virtual void SendLoopback(const char* data, int length) = 0;
  virtual std::uint32_t Send(const BitStream* bits, PacketPriority priority,
                             PacketReliability reliability, char channel,
                             const AddressOrGUID& target, bool broadcast,
                             std::uint32_t forced_receipt = 0) = 0;
  virtual std::uint32_t SendList(const char** data, const int* lengths, int count,
                                 PacketPriority priority, PacketReliability reliability,
                                 char channel, const AddressOrGUID& target, bool broadcast,
                                 std::uint32_t forced_receipt) = 0;
  virtual Packet* Receive() = 0;
  virtual void DeallocatePacket(Packet* packet) = 0;
  virtual std::uint32_t GetMaximumNumberOfPeers() const = 0;
  virtual void CloseConnection(const AddressOrGUID& target, bool send_notice,
                               std::uint8_t channel, PacketPriority priority) = 0;
  virtual ConnectionState GetConnectionState(const AddressOrGUID& target) = 0;
  virtual void CancelConnectionAttempt(const SystemAddress& address) = 0;
  virtual std::uint32_t GetIndexFromSystemAddress(const SystemAddress& address) = 0;
  virtual SystemAddress GetSystemAddressFromIndex(std::uint32_t index) = 0;
  virtual RakNetGUID GetGUIDFromIndex(std::uint32_t index) = 0;
  virtual void GetSystemList(std::vector<SystemAddress>& addresses,
                             std::vector<RakNetGUID>& guids) = 0;
  virtual void AddToBanList(const char* ip, TimeMS ms) = 0;
  virtual void RemoveFromBanList(const char* ip) = 0;
  virtual void ClearBanList() = 0;
  virtual bool IsBanned(const char* ip) = 0;
  virtual void SetLimitIPConnectionFrequency(bool on) = 0;
  virtual void Ping(const SystemAddress& target) = 0;
  virtual bool Ping(const char* host, std::uint16_t port, bool only_if_open,
                    std::uint32_t socket_index = 0) = 0;
  virtual int GetAveragePing(const AddressOrGUID& target) = 0;
  virtual int GetLastPing(const AddressOrGUID& target) = 0;
  virtual int GetLowestPing(const AddressOrGUID& target) = 0;
  virtual void SetOccasionalPing(bool on) = 0;
  virtual Time GetClockDifferential(const AddressOrGUID& target) = 0;
  virtual void SetOfflinePingResponse(const char* data, std::uint32_t length) = 0;
  virtual void GetOfflinePingResponse(char** data, std::uint32_t* length) = 0;
  virtual SystemAddress GetInternalID(const SystemAddress& address = UNASSIGNED_SYSTEM_ADDRESS,
                                      int index = 0) = 0;
  virtual void SetInternalID(const SystemAddress& address, int index = 0) = 0;
  virtual SystemAddress GetExternalID(const SystemAddress& address) = 0;
  virtual RakNetGUID GetMyGUID() const = 0;
  virtual SystemAddress GetMyBoundAddress(std::uint32_t socket_position = 0) = 0;
  virtual RakNetGUID GetGuidFromSystemAddress(const SystemAddress& address) = 0;
  virtual SystemAddress GetSystemAddressFromGuid(const RakNetGUID& guid) = 0;
  virtual bool GetClientPublicKeyFromSystemAddress(const SystemAddress& address,
                                                   char* key) const = 0;
  virtual void SetTimeoutTime(TimeMS ms, const SystemAddress& address) = 0;
  virtual TimeMS GetTimeoutTime(const SystemAddress& address) = 0;
  virtual int GetMTUSize(const SystemAddress& address) = 0;
  virtual std::uint32_t GetNumberOfAddresses() = 0;
  virtual const char* GetLocalIP(std::uint32_t index) = 0;
  virtual bool IsLocalIP(const char* ip) = 0;
  virtual void AllowConnectionResponseIPMigration(bool on) = 0;
  virtual bool AdvertiseSystem(const char* host, std::uint16_t port, const char* data,
                               int length, std::uint32_t socket_index = 0) = 0;
  virtual void SetSplitMessageProgressInterval(int interval) = 0;
  virtual int GetSplitMessageProgressInterval() const = 0;
  virtual void SetUnreliableTimeout(TimeMS ms) = 0;
  virtual void SendTTL(const char* host, std::uint16_t port, int ttl,
                       std::uint32_t socket_index = 0) = 0;
  virtual void AttachPlugin(PluginInterface2* plugin) = 0;
  virtual void DetachPlugin(PluginInterface2* plugin) = 0;
  virtual void PushBackPacket(Packet* packet, bool at_head) = 0;
  virtual void ChangeSystemAddress(RakNetGUID guid, const SystemAddress& address) = 0;
  virtual Packet* AllocatePacket(std::uint32_t length) = 0;
  virtual RakNetSocket2* GetSocket(const SystemAddress& target) = 0;
  virtual void GetSockets(std::vector<RakNetSocket2*>& sockets) = 0;
  virtual void ReleaseSockets(std::vector<RakNetSocket2*>& sockets) = 0;
  virtual void WriteOutOfBandHeader(BitStream* out) const = 0;
  virtual void SetUserUpdateThread(void (*hook)(RakPeerInterface* peer, void* context),
                                   void* context) = 0;
  virtual void SetIncomingDatagramEventHandler(bool (*filter)(RNS2RecvStruct* record)) = 0;
  virtual void ApplyNetworkSimulator(float loss, std::uint16_t min_extra_ping,
                                     std::uint16_t extra_ping_variance) = 0;
  virtual void SetPerConnectionOutgoingBandwidthLimit(std::uint32_t bytes_per_second) = 0;
  virtual bool IsNetworkSimulatorActive() const = 0;
  virtual RakNetStatistics* GetStatistics(const SystemAddress& address,
                                          RakNetStatistics* record) = 0;
  virtual bool GetStatistics(std::uint32_t index, RakNetStatistics* record) = 0;
  virtual void GetStatisticsList(std::vector<SystemAddress>& addresses,
                                 std::vector<RakNetGUID>& guids,
                                 std::vector<RakNetStatistics>& statistics) = 0;
  virtual std::uint32_t GetReceiveBufferSize() = 0;
  virtual bool RunUpdateCycle(BitStream& scratch) = 0;
  virtual bool SendOutOfBand(const char* host, std::uint16_t port, const char* data,
                             std::uint32_t length, std::uint32_t socket_index = 0) = 0;
  virtual void DeallocRNS2RecvStruct(RNS2RecvStruct* record, const char* file,
                                     unsigned int line) = 0;
  virtual RNS2RecvStruct* AllocRNS2RecvStruct(const char* file, unsigned int line) = 0;
  virtual void OnRNS2Recv(RNS2RecvStruct* record) = 0;

 protected:
  std::atomic<bool> ranOutOfMemory_{false};
};

class RakPeer : public RakPeerInterface, public RNS2EventHandler {
 public:
  enum ConnectMode : std::int32_t {
    Idle = 0,
    CloseWhenSent = 1,
    CloseWhenSentSilently = 2,
    CloseWhenAcked = 3,
    Requested = 4,
    AcceptingRequest = 5,
    Unverified = 6,
    Connected = 7,
  };
  struct PingSample {
    std::uint16_t pingMs = 0xFFFF;
    Time clockDifferential = 0;
  };
  struct RemoteSystemStruct {
    std::atomic<bool> inUse{false};
    SystemAddress address;
    SystemAddress selfAsSeenByRemote;
    SystemAddress remoteLocalAddresses[kLocalAddressCount];
    ReliabilityLayer reliability;
    bool initiatedLocally = false;
    PingSample pingSamples[5];
    std::uint64_t nextPingSample = 0;
    std::uint16_t lowestPingMs = 0xFFFF;
    Time nextPingAt = 0;
    Time lastReliableSendAt = 0;
    Time connectedAt = 0;
    RakNetGUID remoteGuid;
    int mtu = 576;
    RakNetSocket2* socket = nullptr;
    std::uint16_t tableIndex = 0;
    ConnectMode mode = Idle;
    // A datagram or a send reached the entry since its last step: the next
    // partial cycle visits it.
    bool touched = false;
  };
  struct RequestedConnectionStruct {
    SystemAddress address;
    Time nextAttemptAt = 0;
    std::uint8_t attemptsMade = 0;
    unsigned char password[256] = {};
    std::uint8_t passwordLength = 0;
    std::uint32_t socketIndex = 0;
    std::uint32_t attemptCount = 3;
    std::uint32_t attemptIntervalMs = 1000;
    TimeMS timeoutMs = 0;
    RakNetSocket2* socket = nullptr;
    std::uint32_t action = 1;
  };
  enum Command : std::int32_t {
    CommandSend = 0,
    CommandClose = 1,
    CommandGetSockets = 2,
    CommandChangeAddress = 3,
  };
  struct BufferedCommandStruct {
    std::uint32_t bitCount = 0;
    PacketPriority priority = PriorityImmediate;
    PacketReliability reliability = Unreliable;
    char channel = 0;
    AddressOrGUID target;
    bool broadcast = false;
    ConnectMode modeAfterSend = Idle;
    char* payload = nullptr;
    std::uint32_t receipt = 0;
    Command command = CommandSend;
  };
  // Held received datagrams beyond this are dropped (and counted): a flood
  // must not grow memory without bound.
  static constexpr std::size_t kMaxQueuedDatagrams = 8192;
  // Messages of this total or more are refused: their bit count would not
  // fit the 32 bits a message carries.
  static constexpr std::uint64_t kMaxMessageBytes = 512ull << 20;

  RakPeer();
  ~RakPeer() override;
  RakPeer(const RakPeer&) = delete;
  RakPeer& operator=(const RakPeer&) = delete;

  // Set-up and shutdown.
  StartupOutcome Startup(std::uint32_t max_connections, SocketDescriptor* descriptors,
                         std::uint32_t descriptor_count, std::int32_t thread_priority) override;
  void Shutdown(std::uint32_t block_ms, std::uint8_t channel, PacketPriority priority) override;
  bool IsActive() const override { return !stopThreads_.load(); }

  // Connections.
  ConnectOutcome Connect(const char* host, std::uint16_t port, const char* password,
                         int password_length, void* public_key, std::uint32_t socket_index,
                         std::uint32_t attempt_count, std::uint32_t interval_ms,
                         TimeMS timeout_ms) override;
  // Connects through `socket` (one of this peer's, from GetSockets).
  ConnectOutcome ConnectWithSocket(const char* host, std::uint16_t port, const char* password,
                                   int password_length, RakNetSocket2* socket, void* public_key,
                                   std::uint32_t attempt_count, std::uint32_t interval_ms,
                                   TimeMS timeout_ms) override;
  void CloseConnection(const AddressOrGUID& target, bool send_notice, std::uint8_t channel,
                       PacketPriority priority) override;
  void CancelConnectionAttempt(const SystemAddress& address) override;
  ConnectionState GetConnectionState(const AddressOrGUID& target) override;

  // Sending and receiving. A send of PriorityImmediate runs a cycle on the
  // calling thread and leaves at once; other priorities wake the update
  // thread, whose cycle takes every send queued meanwhile.
  std::uint32_t SendList(const char** data, const int* lengths, int count,
                         PacketPriority priority, PacketReliability reliability, char channel,
                         const AddressOrGUID& target, bool broadcast,
                         std::uint32_t forced_receipt) override;
  std::uint32_t Send(const char* data, int length, PacketPriority priority,
                     PacketReliability reliability, char channel, const AddressOrGUID& target,
                     bool broadcast, std::uint32_t forced_receipt = 0) override;
  // The stream's bits; an empty stream sends nothing.
  std::uint32_t Send(const BitStream* bits, PacketPriority priority,
                     PacketReliability reliability, char channel, const AddressOrGUID& target,
                     bool broadcast, std::uint32_t forced_receipt = 0) override;
  // Hands the bytes to this peer's own Receive as if from itself.
  void SendLoopback(const char* data, int length) override;
  Packet* Receive() override;
  void DeallocatePacket(Packet* packet) override;
  Packet* AllocatePacket(std::uint32_t length) override { return AllocPacket(length); }
  void PushBackPacket(Packet* packet, bool at_head) override;
  std::uint32_t GetReceiveBufferSize() override;

  // Settings.
  void SetMaximumIncomingConnections(std::uint16_t count) override { maxIncoming_.store(count); }
  std::uint32_t GetMaximumIncomingConnections() const override { return maxIncoming_.load(); }
  std::uint32_t GetMaximumNumberOfPeers() const override { return maxPeers_; }
  void SetOccasionalPing(bool on) override {
    pingRegularly_.store(on);
    wakeEvent_.SetEvent();  // the update thread's wait may end earlier now
  }
  void SetLimitIPConnectionFrequency(bool on) override { limitConnectionRate_.store(on); }
  void SetIncomingPassword(const char* password, int length) override;
  void SetOfflinePingResponse(const char* data, std::uint32_t length) override;
  void SetTimeoutTime(TimeMS ms, const SystemAddress& address) override;
  TimeMS GetTimeoutTime(const SystemAddress& address) override;
  RakNetGUID GetMyGUID() const override { return ownGuid_; }
  std::uint32_t GetNextSendReceipt() override;
  std::uint32_t IncrementNextSendReceipt() override;

  // Queries.
  int GetMTUSize(const SystemAddress& address) override;
  int GetAveragePing(const AddressOrGUID& target) override;
  int GetLastPing(const AddressOrGUID& target) override;
  int GetLowestPing(const AddressOrGUID& target) override;
  RakNetStatistics* GetStatistics(const SystemAddress& address,
                                  RakNetStatistics* record) override;
  std::uint16_t NumberOfConnections() override;
  SystemAddress GetSystemAddressFromGuid(const RakNetGUID& guid) override;
  RakNetGUID GetGuidFromSystemAddress(const SystemAddress& address) override;
  SystemAddress GetMyBoundAddress(std::uint32_t socket_position = 0) override;
  SystemAddress GetExternalID(const SystemAddress& address) override;
  // Received datagrams dropped because the hand-off queue was full.
  std::uint64_t DroppedDatagramCount() const { return droppedDatagrams_.load(); }

  // Ban list. A trailing '*' matches any non-empty rest. A ban lasts `ms`
  // milliseconds (the whole 32-bit range, up to 49.7 days); 0 bans for good.
  void AddToBanList(const char* ip, TimeMS ms) override;
  void RemoveFromBanList(const char* ip) override;
  void ClearBanList() override;
  bool IsBanned(const char* ip) override;

  // Unconnected sends.
  bool Ping(const char* host, std::uint16_t port, bool only_if_open,
            std::uint32_t socket_index = 0) override;
  bool SendOutOfBand(const char* host, std::uint16_t port, const char* data,
                     std::uint32_t length, std::uint32_t socket_index = 0) override;

  bool AdvertiseSystem(const char* host, std::uint16_t port, const char* data, int length,
                       std::uint32_t socket_index = 0) override;
  // Two bytes 00 01 with the given time-to-live: opens a path through a
  // router without reaching the far host.
  void SendTTL(const char* host, std::uint16_t port, int ttl,
               std::uint32_t socket_index = 0) override;
  void WriteOutOfBandHeader(BitStream* out) const override;
  // A connected ping through the update thread (unreliable).
  void Ping(const SystemAddress& target) override;

  std::uint32_t GetRakNetSocketFromUserConnectionSocketIndex(std::uint32_t user_index) const;

  // Sockets, as the update thread holds them. The update thread answers:
  // never call these from a hook that runs on it.
  RakNetSocket2* GetSocket(const SystemAddress& target) override;
  void GetSockets(std::vector<RakNetSocket2*>& sockets) override;
  void ReleaseSockets(std::vector<RakNetSocket2*>& sockets) override;
  // The update thread makes `address` resolve to the connection of `guid`.
  void ChangeSystemAddress(RakNetGUID guid, const SystemAddress& address) override;

  // Plug-ins (not owned). Attach and detach from the controlling thread,
  // not while another thread is inside Receive.
  void AttachPlugin(PluginInterface2* plugin) override;
  void DetachPlugin(PluginInterface2* plugin) override;

  // Security: this peer has no secure connections; the exception list is
  // kept for callers but nothing consults it.
  bool InitializeSecurity(const char* public_key, const char* private_key,
                          bool require_client_key) override;
  void DisableSecurity() override {}
  bool GetClientPublicKeyFromSystemAddress(const SystemAddress&, char*) const override {
    return false;
  }
  void AddToSecurityExceptionList(const char* ip) override;
  void RemoveFromSecurityExceptionList(const char* ip) override;
  bool IsInSecurityExceptionList(const char* ip) override;

  // This machine's addresses and the remote systems' views of them.
  std::uint32_t GetNumberOfAddresses() override;
  const char* GetLocalIP(std::uint32_t index) override;
  bool IsLocalIP(const char* ip) override;
  // Unassigned `address`: this peer's own address `index`; otherwise the
  // address `index` the connected system reported as its own.
  SystemAddress GetInternalID(const SystemAddress& address = UNASSIGNED_SYSTEM_ADDRESS,
                              int index = 0) override;
  void SetInternalID(const SystemAddress& address, int index = 0) override;

  // Lists of connected systems.
  std::uint32_t GetIndexFromSystemAddress(const SystemAddress& address) override;
  SystemAddress GetSystemAddressFromIndex(std::uint32_t index) override;
  RakNetGUID GetGUIDFromIndex(std::uint32_t index) override;
  void GetSystemList(std::vector<SystemAddress>& addresses,
                     std::vector<RakNetGUID>& guids) override;
  bool GetConnectionList(SystemAddress* out, std::uint16_t* count) override;
  bool GetStatistics(std::uint32_t index, RakNetStatistics* record) override;
  void GetStatisticsList(std::vector<SystemAddress>& addresses, std::vector<RakNetGUID>& guids,
                         std::vector<RakNetStatistics>& statistics) override;
  Time GetClockDifferential(const AddressOrGUID& target) override;

  // More settings.
  void GetIncomingPassword(char* out, int* length) override;
  void GetOfflinePingResponse(char** data, std::uint32_t* length) override;
  void AllowConnectionResponseIPMigration(bool on) override { acceptAnyResponder_.store(on); }
  void SetSplitMessageProgressInterval(int interval) override;
  int GetSplitMessageProgressInterval() const override { return splitProgressInterval_.load(); }
  void SetUnreliableTimeout(TimeMS ms) override;
  void SetPerConnectionOutgoingBandwidthLimit(std::uint32_t bytes_per_second) override {
    outgoingBandwidthLimit_.store(bytes_per_second);
  }
  void ApplyNetworkSimulator(float, std::uint16_t, std::uint16_t) override {}
  bool IsNetworkSimulatorActive() const override { return false; }
  // Called by the update thread before every cycle.
  void SetUserUpdateThread(void (*hook)(RakPeerInterface* peer, void* context),
                           void* context) override;
  // Called by the socket threads for every datagram; false drops it.
  void SetIncomingDatagramEventHandler(bool (*filter)(RNS2RecvStruct* record)) override {
    datagramFilter_.store(filter);
  }

  // Socket-thread hand-off.
  void OnRNS2Recv(RNS2RecvStruct* record) override;
  void DeallocRNS2RecvStruct(RNS2RecvStruct* record, const char* file,
                             unsigned int line) override;
  RNS2RecvStruct* AllocRNS2RecvStruct(const char* file, unsigned int line) override;

  // One full update cycle on the calling thread (the update thread runs
  // them through Pump).
  bool RunUpdateCycle(BitStream& scratch) override;

  // Routes one datagram as if the first socket had received it from
  // `sender`, under the table lock (fuzzing and tests).
  void InjectDatagram(const SystemAddress& sender, const char* data, std::uint32_t length);

 private:
  void ProcessNetworkPacket(const SystemAddress& sender, const char* data, std::uint32_t length,
                            RakNetSocket2* socket, TimeUS now, BitStream& scratch);

  void UpdateNetworkLoop();
  // Runs cycles on the calling thread while work is pending. Without
  // `block` it gives up when the table is taken: a pumping holder then
  // loops once more for the work, any other holder gets the update thread
  // woken. `full` visits every entry and the connection attempts; a partial
  // cycle only the entries touched since their last step.
  void Pump(bool full, bool block);
  // Work was queued for the connections: on a thread that runs a cycle of
  // this peer, that cycle's pump loops again; elsewhere a partial pump runs
  // here and now.
  void RequestCycle();
  // Work was queued that may wait for the update thread: a pumping holder
  // of the table loops for it, or the update thread is woken.
  void RequestUpdateThreadCycle();
  // The cycle a send of `priority` asks for (see RakPeer::Send).
  void RequestSendCycle(PacketPriority priority);
  void CycleLocked(BitStream& scratch, bool full);
  // Sends the ACKs every connection owes for data that arrived.
  void FlushOwedAcksLocked();
  // The per-entry step of a cycle; false when the entry was freed.
  bool StepEntry(RemoteSystemStruct* entry, TimeMS now, TimeUS now_us, BitStream& scratch);
  // Milliseconds until the entry's next timer (keep-alive, ping) when it is
  // connected and its reliability layer idle; 0 when it needs the regular
  // tick.
  std::uint32_t IdleWaitMs(const RemoteSystemStruct* entry, TimeMS now) const;
  // A Timestamped packet's time, rewritten from the sender's clock to ours.
  void ShiftIncomingTimestamp(Packet* packet);
  // The clock differential of the entry's sample with the lowest ping; 0
  // for none. Under the table lock.
  static Time BestClockDifferential(const RemoteSystemStruct* entry);
  void GetConnected(std::vector<SystemAddress>& addresses, std::vector<RakNetGUID>& guids,
                    std::vector<RakNetStatistics>* statistics);
  // Plug-in walks from any thread (copies taken under pluginsMutex_).
  std::vector<PluginInterface2*> AllPlugins();
  ReliabilityLayer::PluginList& ListFor(PluginInterface2* plugin) {
    return plugin->UsesReliabilityLayer() ? reliabilityPlugins_ : plugins_;
  }
  void CallPluginCallbacks(const std::vector<PluginInterface2*>& plugins, Packet* packet);
  void NotifyDirectSend(const char* data, std::uint32_t bits, const SystemAddress& to);
  void AnswerSocketQuery(const BufferedCommandStruct& command);
  std::vector<RakNetSocket2*> WaitForSocketQuery(std::uint32_t limit_ms);
  bool SendUnconnectedTo(const char* host, std::uint16_t port, std::uint32_t socket_index,
                         const BitStream& bits, int ttl, bool require_address);
  void StopThreadsAndSockets();
  void ClearQueues();

  // Table.
  RemoteSystemStruct* AssignSystemAddressToRemoteSystemList(
      const SystemAddress& address, ConnectMode mode, RakNetSocket2* socket,
      bool* recently_connected, std::uint16_t offered_mtu, const RakNetGUID& guid);
  void ReferenceRemoteSystem(const SystemAddress& address, std::uint32_t index);
  void DereferenceRemoteSystem(const SystemAddress& address);
  std::uint32_t GetRemoteSystemIndex(const SystemAddress& address) const;
  RemoteSystemStruct* GetRemoteSystemFromSystemAddress(const SystemAddress& address,
                                                       bool update_thread, bool in_use_only);
  RemoteSystemStruct* GetRemoteSystemFromGUID(const RakNetGUID& guid, bool in_use_only);
  RemoteSystemStruct* GetRemoteSystem(const AddressOrGUID& target, bool update_thread,
                                      bool in_use_only);
  void RemoveFromActiveSystemList(RemoteSystemStruct* entry);
  void FreeEntry(RemoteSystemStruct* entry);
  bool AllowIncomingConnections() const;
  bool IsLoopbackAddress(const AddressOrGUID& target, bool match_port) const;
  void FillIPList();
  SystemAddress FirstExternalAddress() const;
  void NoteExternalAddress(const SystemAddress& address);

  // Handshake.
  bool ProcessOfflineNetworkPacket(const SystemAddress& sender, const unsigned char* data,
                                   std::uint32_t length, RakNetSocket2* socket, TimeUS now);
  ConnectOutcome SendConnectionRequest(const char* host, std::uint16_t port, const char* password,
                                       int password_length, std::uint32_t socket_position,
                                       RakNetSocket2* socket, std::uint32_t attempt_count,
                                       std::uint32_t interval_ms, TimeMS timeout_ms);
  void RequestedConnectionStep(Time now);
  void HandleHandshakeRequest2(const SystemAddress& sender, BitStream& in,
                               RakNetSocket2* socket);
  void HandleHandshakeReply2(const SystemAddress& sender, BitStream& in, RakNetSocket2* socket,
                             TimeUS now);
  void ParseConnectionRequestPacket(RemoteSystemStruct* entry, const unsigned char* data,
                                    std::uint32_t length);
  void OnConnectionRequest(RemoteSystemStruct* entry, Time request_time);
  // These two take `data` (into the user's queue), also when they run out
  // of memory.
  void HandleConnectAccepted(RemoteSystemStruct* entry, unsigned char* data,
                             std::uint32_t length);
  void HandleConnectConfirmed(RemoteSystemStruct* entry, unsigned char* data,
                              std::uint32_t length);
  void SendUnconnected(RakNetSocket2* socket, const SystemAddress& to, const BitStream& bits);

  // Update cycle.
  void TakeMessages(RemoteSystemStruct* entry, TimeUS now_us, BitStream& scratch);
  void PingInternal(const SystemAddress& target, bool send_now, PacketReliability reliability);
  void OnConnectedPong(Time ping_time, Time remote_time, RemoteSystemStruct* entry);
  void QueueUserPacket(unsigned char id, const SystemAddress& address, std::uint16_t index,
                       const RakNetGUID& guid);
  void QueueUserMessage(unsigned char* data, std::uint32_t bits, RemoteSystemStruct* entry);

  // Sending.
  void SendBufferedList(const char** data, const int* lengths, int count,
                        PacketPriority priority, PacketReliability reliability, char channel,
                        const AddressOrGUID& target, bool broadcast, ConnectMode mode,
                        std::uint32_t receipt);
  std::uint32_t SendBits(const char* data, std::uint64_t bits, PacketPriority priority,
                         PacketReliability reliability, char channel, const AddressOrGUID& target,
                         bool broadcast, std::uint32_t forced_receipt);
  void SendBuffered(const char* data, std::uint32_t bits, PacketPriority priority,
                    PacketReliability reliability, char channel, const AddressOrGUID& target,
                    bool broadcast, ConnectMode mode, std::uint32_t receipt);
  void QueueCommand(const BufferedCommandStruct& command);
  bool SendImmediate(char* data, std::uint32_t bits, PacketPriority priority,
                     PacketReliability reliability, char channel, const AddressOrGUID& target,
                     bool broadcast, bool adopt, TimeUS now, std::uint32_t receipt);
  void CloseConnectionInternal(const AddressOrGUID& target, bool notify, bool now,
                               std::uint8_t channel, PacketPriority priority);
  Packet* AllocPacket(std::uint32_t length);
  Packet* AllocPacket(std::uint32_t length, unsigned char* data);

  std::atomic<bool> stopThreads_{true};
  std::atomic<bool> updateThreadRunning_{false};
  std::atomic<bool> pingRegularly_{false};
  std::uint32_t maxPeers_ = 0;
  std::atomic<std::uint32_t> maxIncoming_{0};
  BitStream pingResponse_;
  std::mutex pingResponseMutex_;
  unsigned char acceptPassword_[256] = {};
  std::uint8_t acceptPasswordLength_ = 0;
  std::mutex passwordMutex_;
  RemoteSystemStruct* remoteSystems_ = nullptr;
  std::vector<RemoteSystemStruct*> activeSystems_;
  std::vector<std::vector<std::uint32_t>> addressLookup_;
  // Guards the table and every reliability layer against user-thread
  // queries; the update thread holds it for the whole of each cycle.
  mutable std::mutex tableMutex_;
  struct BanStruct {
    char ipText[16];
    bool permanent;
    // On the 64-bit clock: a 32-bit expiry would wrap for bans of 2^31 ms
    // or longer, and a sum of exactly 2^32 would read as "never".
    Time expiresAt;
  };
  std::vector<BanStruct> banList_;
  std::mutex banListMutex_;
  // Entries of banList_ (written under its mutex): with none, a received
  // datagram skips rendering its sender as text for the check.
  std::atomic<std::uint32_t> banCount_{0};
  // Plug-ins that do not and that do use the reliability layer. Changed
  // under both the table lock (the update thread walks them during its
  // cycle) and pluginsMutex_ (other threads copy them out under it).
  ReliabilityLayer::PluginList plugins_;
  ReliabilityLayer::PluginList reliabilityPlugins_;
  std::mutex pluginsMutex_;
  std::atomic<bool> anyPlugins_{false};
  std::vector<std::string> securityExceptions_;
  std::mutex securityExceptionsMutex_;
  std::deque<std::vector<RakNetSocket2*>> socketQueryResults_;
  std::mutex socketQueryResultsMutex_;
  std::mutex socketQueryCallMutex_;  // one socket query at a time
  std::deque<RequestedConnectionStruct*> requestedConnections_;
  std::mutex requestedConnectionsMutex_;
  std::deque<BufferedCommandStruct> bufferedCommands_;
  std::mutex bufferedCommandsMutex_;
  std::deque<RNS2RecvStruct*> freeRecvStructs_;
  std::mutex freeRecvStructsMutex_;
  std::deque<RNS2RecvStruct*> receivedDatagrams_;
  std::mutex receivedDatagramsMutex_;
  std::atomic<std::uint64_t> droppedDatagrams_{0};
  int defaultMtu_ = 576;
  std::vector<RakNetSocket2*> sockets_;
  std::atomic<TimeMS> defaultTimeoutMs_{10000};
  RakNetGUID ownGuid_;
  std::atomic<std::uint32_t> outgoingBandwidthLimit_{0};
  std::atomic<bool> acceptAnyResponder_{false};
  SystemAddress firstExternalAddress_;
  mutable std::mutex externalAddressMutex_;
  std::atomic<int> splitProgressInterval_{0};
  std::atomic<TimeMS> unreliableTimeoutMs_{1000};
  std::atomic<bool (*)(RNS2RecvStruct*)> datagramFilter_{nullptr};
  void (*userUpdateHook_)(RakPeerInterface*, void*) = nullptr;
  std::atomic<bool> hasUserUpdateHook_{false};  // the update thread then ticks
  void* userUpdateContext_ = nullptr;
  std::mutex userUpdateMutex_;
  SystemAddress localAddresses_[kLocalAddressCount];
  SignaledEvent wakeEvent_;
  // Pumping (see Pump). workPending_: work was queued since the last pump
  // took the table. pumping_: the table holder is a pump that re-checks
  // workPending_ after it lets go. longSleep_: the update thread waits
  // longer than one tick (written under the table lock); a pump that
  // leaves a connection busy then wakes it. pumpScratch_: used under the
  // table lock only.
  std::atomic<bool> workPending_{false};
  // What the connections send, held from the cycle until the table is
  // released (the layers put their datagrams here).
  OutgoingDatagrams outgoing_;
  std::atomic<bool> pumping_{false};
  std::atomic<bool> longSleep_{false};
  std::atomic<std::uint32_t> updateWaitMs_{10};
  TimeMS lastBusyMs_ = 0;  // under the table lock
  BitStream pumpScratch_{kMaxDatagramBytes};
  std::atomic<bool> limitConnectionRate_{false};
  DataStructures::MemoryPool<Packet> packetPool_;
  std::mutex packetPoolMutex_;
  std::deque<Packet*> userQueue_;
  std::mutex userQueueMutex_;
  // userQueue_'s size, written under its mutex, read without it.
  std::atomic<std::size_t> userQueueCount_{0};
  std::uint32_t nextReceipt_ = 1;
  std::mutex nextReceiptMutex_;
  RakNetRandom rnr_;
  std::thread updateThread_;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_PEER_H_
