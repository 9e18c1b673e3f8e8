// RakNet::RakPeer: the reliable UDP peer. Sockets with their receive
// threads, one update thread that alone moves the connections, and queues
// between them and the user threads (commands in, packets out).
//
// Threads: Startup, Shutdown and the destructor from one controlling
// thread. Connect, SendList, Send, Receive, DeallocatePacket and the queries
// from any thread. Queries that read a table entry (pings, statistics,
// connection state, time-outs) take the table lock, which the update thread
// holds during each cycle, so they never see an entry half changed.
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

class RakPeerInterface {
 public:
  virtual ~RakPeerInterface() = default;
  static RakPeerInterface* GetInstance();
  // Null is ignored.
  static void DestroyInstance(RakPeerInterface* peer);

  virtual StartupOutcome Startup(std::uint32_t max_connections, SocketDescriptor* descriptors,
                                 std::uint32_t descriptor_count, std::int32_t thread_priority) = 0;
  virtual void SetMaximumIncomingConnections(std::uint16_t count) = 0;
  virtual ConnectOutcome Connect(const char* host, std::uint16_t port, const char* password,
                                 int password_length, void* public_key,
                                 std::uint32_t socket_index, std::uint32_t attempt_count,
                                 std::uint32_t interval_ms, TimeMS timeout_ms) = 0;
  virtual void Shutdown(std::uint32_t block_ms, std::uint8_t channel,
                        PacketPriority priority) = 0;
  virtual bool IsActive() const = 0;
  virtual std::uint32_t SendList(const char** data, const int* lengths, int count,
                                 PacketPriority priority, PacketReliability reliability,
                                 char channel, const AddressOrGUID& target, bool broadcast,
                                 std::uint32_t forced_receipt) = 0;
  virtual Packet* Receive() = 0;
  virtual void DeallocatePacket(Packet* packet) = 0;
  virtual int GetLastPing(const AddressOrGUID& target) = 0;
  virtual RakNetStatistics* GetStatistics(const SystemAddress& address,
                                          RakNetStatistics* record) = 0;
  virtual std::uint32_t GetReceiveBufferSize() = 0;
  virtual void SetTimeoutTime(TimeMS ms, const SystemAddress& address) = 0;
  virtual void SetOccasionalPing(bool on) = 0;
  virtual RakNetGUID GetMyGUID() const = 0;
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
                                   TimeMS timeout_ms);
  void CloseConnection(const AddressOrGUID& target, bool send_notice, std::uint8_t channel,
                       PacketPriority priority);
  void CancelConnectionAttempt(const SystemAddress& address);
  ConnectionState GetConnectionState(const AddressOrGUID& target);

  // Sending and receiving.
  std::uint32_t SendList(const char** data, const int* lengths, int count,
                         PacketPriority priority, PacketReliability reliability, char channel,
                         const AddressOrGUID& target, bool broadcast,
                         std::uint32_t forced_receipt) override;
  std::uint32_t Send(const char* data, int length, PacketPriority priority,
                     PacketReliability reliability, char channel, const AddressOrGUID& target,
                     bool broadcast, std::uint32_t forced_receipt = 0);
  // The stream's bits; an empty stream sends nothing.
  std::uint32_t Send(const BitStream* bits, PacketPriority priority,
                     PacketReliability reliability, char channel, const AddressOrGUID& target,
                     bool broadcast, std::uint32_t forced_receipt = 0);
  // Hands the bytes to this peer's own Receive as if from itself.
  void SendLoopback(const char* data, int length);
  Packet* Receive() override;
  void DeallocatePacket(Packet* packet) override;
  Packet* AllocatePacket(std::uint32_t length) { return AllocPacket(length); }
  void PushBackPacket(Packet* packet, bool at_head);
  std::uint32_t GetReceiveBufferSize() override;

  // Settings.
  void SetMaximumIncomingConnections(std::uint16_t count) override { maxIncoming_.store(count); }
  std::uint32_t GetMaximumIncomingConnections() const { return maxIncoming_.load(); }
  std::uint32_t GetMaximumNumberOfPeers() const { return maxPeers_; }
  void SetOccasionalPing(bool on) override { pingRegularly_.store(on); }
  void SetLimitIPConnectionFrequency(bool on) { limitConnectionRate_.store(on); }
  void SetIncomingPassword(const char* password, int length);
  void SetOfflinePingResponse(const char* data, std::uint32_t length);
  void SetTimeoutTime(TimeMS ms, const SystemAddress& address) override;
  TimeMS GetTimeoutTime(const SystemAddress& address);
  RakNetGUID GetMyGUID() const override { return ownGuid_; }
  std::uint32_t GetNextSendReceipt();
  std::uint32_t IncrementNextSendReceipt();

  // Queries.
  int GetMTUSize(const SystemAddress& address);
  int GetAveragePing(const AddressOrGUID& target);
  int GetLastPing(const AddressOrGUID& target) override;
  int GetLowestPing(const AddressOrGUID& target);
  RakNetStatistics* GetStatistics(const SystemAddress& address,
                                  RakNetStatistics* record) override;
  std::uint16_t NumberOfConnections();
  SystemAddress GetSystemAddressFromGuid(const RakNetGUID& guid);
  RakNetGUID GetGuidFromSystemAddress(const SystemAddress& address);
  SystemAddress GetMyBoundAddress(std::uint32_t socket_position = 0);
  SystemAddress GetExternalID(const SystemAddress& address);
  // Received datagrams dropped because the hand-off queue was full.
  std::uint64_t DroppedDatagramCount() const { return droppedDatagrams_.load(); }

  // Ban list. A trailing '*' matches any non-empty rest.
  void AddToBanList(const char* ip, TimeMS ms);
  void RemoveFromBanList(const char* ip);
  void ClearBanList();
  bool IsBanned(const char* ip);

  // Unconnected sends.
  bool Ping(const char* host, std::uint16_t port, bool only_if_open,
            std::uint32_t socket_index = 0);
  bool SendOutOfBand(const char* host, std::uint16_t port, const char* data,
                     std::uint32_t length, std::uint32_t socket_index = 0);

  bool AdvertiseSystem(const char* host, std::uint16_t port, const char* data, int length,
                       std::uint32_t socket_index = 0);
  // Two bytes 00 01 with the given time-to-live: opens a path through a
  // router without reaching the far host.
  void SendTTL(const char* host, std::uint16_t port, int ttl, std::uint32_t socket_index = 0);
  void WriteOutOfBandHeader(BitStream* out) const;
  // A connected ping through the update thread (unreliable).
  void Ping(const SystemAddress& target);

  std::uint32_t GetRakNetSocketFromUserConnectionSocketIndex(std::uint32_t user_index) const;

  // Sockets, as the update thread holds them. The update thread answers:
  // never call these from a hook that runs on it.
  RakNetSocket2* GetSocket(const SystemAddress& target);
  void GetSockets(std::vector<RakNetSocket2*>& sockets);
  void ReleaseSockets(std::vector<RakNetSocket2*>& sockets);
  // The update thread makes `address` resolve to the connection of `guid`.
  void ChangeSystemAddress(RakNetGUID guid, const SystemAddress& address);

  // Plug-ins (not owned). Attach and detach from the controlling thread,
  // not while another thread is inside Receive.
  void AttachPlugin(PluginInterface2* plugin);
  void DetachPlugin(PluginInterface2* plugin);

  // Security: this peer has no secure connections; the exception list is
  // kept for callers but nothing consults it.
  bool InitializeSecurity(const char* public_key, const char* private_key,
                          bool require_client_key);
  void DisableSecurity() {}
  bool GetClientPublicKeyFromSystemAddress(const SystemAddress&, char*) const { return false; }
  void AddToSecurityExceptionList(const char* ip);
  void RemoveFromSecurityExceptionList(const char* ip);
  bool IsInSecurityExceptionList(const char* ip);

  // This machine's addresses and the remote systems' views of them.
  std::uint32_t GetNumberOfAddresses();
  const char* GetLocalIP(std::uint32_t index);
  bool IsLocalIP(const char* ip);
  // Unassigned `address`: this peer's own address `index`; otherwise the
  // address `index` the connected system reported as its own.
  SystemAddress GetInternalID(const SystemAddress& address = UNASSIGNED_SYSTEM_ADDRESS,
                              int index = 0);
  void SetInternalID(const SystemAddress& address, int index = 0);

  // Lists of connected systems.
  std::uint32_t GetIndexFromSystemAddress(const SystemAddress& address);
  SystemAddress GetSystemAddressFromIndex(std::uint32_t index);
  RakNetGUID GetGUIDFromIndex(std::uint32_t index);
  void GetSystemList(std::vector<SystemAddress>& addresses, std::vector<RakNetGUID>& guids);
  bool GetConnectionList(SystemAddress* out, std::uint16_t* count);
  bool GetStatistics(std::uint32_t index, RakNetStatistics* record);
  void GetStatisticsList(std::vector<SystemAddress>& addresses, std::vector<RakNetGUID>& guids,
                         std::vector<RakNetStatistics>& statistics);
  Time GetClockDifferential(const AddressOrGUID& target);

  // More settings.
  void GetIncomingPassword(char* out, int* length);
  void GetOfflinePingResponse(char** data, std::uint32_t* length);
  void AllowConnectionResponseIPMigration(bool on) { acceptAnyResponder_.store(on); }
  void SetSplitMessageProgressInterval(int interval);
  int GetSplitMessageProgressInterval() const { return splitProgressInterval_.load(); }
  void SetUnreliableTimeout(TimeMS ms);
  void SetPerConnectionOutgoingBandwidthLimit(std::uint32_t bytes_per_second) {
    outgoingBandwidthLimit_.store(bytes_per_second);
  }
  void ApplyNetworkSimulator(float, std::uint16_t, std::uint16_t) {}
  bool IsNetworkSimulatorActive() const { return false; }
  // Called by the update thread before every cycle.
  void SetUserUpdateThread(void (*hook)(RakPeerInterface* peer, void* context), void* context);
  // Called by the socket threads for every datagram; false drops it.
  void SetIncomingDatagramEventHandler(bool (*filter)(RNS2RecvStruct* record)) {
    datagramFilter_.store(filter);
  }

  // Socket-thread hand-off.
  void OnRNS2Recv(RNS2RecvStruct* record) override;
  void DeallocRNS2RecvStruct(RNS2RecvStruct* record, const char* file,
                             unsigned int line) override;
  RNS2RecvStruct* AllocRNS2RecvStruct(const char* file, unsigned int line) override;

  // One update cycle; the update thread calls it.
  bool RunUpdateCycle(BitStream& scratch);

  // Routes one datagram as if the first socket had received it from
  // `sender`, under the table lock (fuzzing and tests).
  void InjectDatagram(const SystemAddress& sender, const char* data, std::uint32_t length);

 private:
  void ProcessNetworkPacket(const SystemAddress& sender, const char* data, std::uint32_t length,
                            RakNetSocket2* socket, TimeUS now, BitStream& scratch);

  void UpdateNetworkLoop();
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
    TimeMS expiresAt;
  };
  std::vector<BanStruct> banList_;
  std::mutex banListMutex_;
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
  void* userUpdateContext_ = nullptr;
  std::mutex userUpdateMutex_;
  SystemAddress localAddresses_[kLocalAddressCount];
  SignaledEvent wakeEvent_;
  std::atomic<bool> limitConnectionRate_{false};
  DataStructures::MemoryPool<Packet> packetPool_;
  std::mutex packetPoolMutex_;
  std::deque<Packet*> userQueue_;
  std::mutex userQueueMutex_;
  std::uint32_t nextReceipt_ = 1;
  std::mutex nextReceiptMutex_;
  RakNetRandom rnr_;
  std::thread updateThread_;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_PEER_H_
