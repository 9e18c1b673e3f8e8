// Peer set-up, threads, shutdown, the remote-system table and its address
// lookup.
#include "external/raknet/Source/rak_peer.h"

#include <sys/time.h>

#include <new>
#include <random>

#include "external/raknet/Source/rak_memory_override.h"

namespace RakNet {

namespace {

// Wall-clock microseconds mixed with random bits: two peers made in the
// same microsecond must still differ, or loopback traffic meant for one
// reaches the other.
std::uint64_t MakeGuid() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const std::uint64_t micros =
      static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec);
  std::random_device device;
  // Two 32-bit draws fill the upper and the lower half, so noise reaches all 64 bits of the clock
  // value.
  const std::uint64_t noise = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::uint64_t value = micros ^ noise;
  // Two values are reserved: Startup reads 0 as having no GUID, and all ones is the unassigned
  // GUID. The clock value with its lowest bit set is neither.
  if (value == 0 || value == UNASSIGNED_RAKNET_GUID.value) value = micros | 1;
  return value;
}

}  // namespace

RakPeerInterface* RakPeerInterface::GetInstance() { return new RakPeer(); }

void RakPeerInterface::DestroyInstance(RakPeerInterface* peer) { delete peer; }

RakPeer::RakPeer() {
  ownGuid_ = RakNetGUID(MakeGuid());
  packetPool_.SetPageSize(static_cast<int>(sizeof(Packet) + 16) * 32);
  wakeEvent_.InitEvent();
  std::random_device device;
  rnr_.SeedMT(device());
}

// The wait of 0 means that no disconnect notices are sent. Shutdown has to come first, since it
// joins the update thread, which sleeps on wakeEvent_; the event may be closed only after that.
RakPeer::~RakPeer() {
  Shutdown(0, 0, PriorityLow);
  ClearBanList();
  wakeEvent_.CloseEvent();
}

// Binds all sockets, starts their receive threads, builds the remote-system table and then starts
// the update thread, returning once that thread runs. A failed bind releases the sockets made so
// far and reports why; a failed thread start goes through a full Shutdown.
StartupOutcome RakPeer::Startup(std::uint32_t max_connections, SocketDescriptor* descriptors,
                                std::uint32_t descriptor_count, std::int32_t thread_priority) {
  if (IsActive()) return StartupAlreadyRunning;
  if (ownGuid_.value == 0) ownGuid_ = RakNetGUID(MakeGuid());
  if (ownGuid_.value == 0) return StartupNoGuid;
  if (thread_priority == -99999) thread_priority = 1000;
  FillIPList();
  if (descriptors == nullptr || descriptor_count == 0) return StartupBadDescriptors;
  if (max_connections == 0) return StartupBadMaxConnections;

  outgoing_.Clear();
  for (RakNetSocket2* socket : sockets_) RakNetSocket2Allocator::DeallocRNS2(socket);
  sockets_.clear();
  for (std::uint32_t i = 0; i < descriptor_count; ++i) {
    const SocketDescriptor& descriptor = descriptors[i];
    auto* socket = static_cast<RNS2_Linux*>(RakNetSocket2Allocator::AllocRNS2());
    // The user's index is the position in `descriptors`;
    // GetRakNetSocketFromUserConnectionSocketIndex turns it back into a position in sockets_.
    socket->SetUserConnectionSocketIndex(i);
    RNS2_BerkleyBindParameters bind{};
    bind.port = descriptor.port;
    bind.hostAddress = descriptor.hostAddress;
    bind.addressFamily = static_cast<std::uint16_t>(descriptor.addressFamily);
    bind.type = 2;
    bind.protocol = static_cast<int>(descriptor.socketProtocol);
    bind.setBroadcast = 1;
    bind.pollingThreadPriority = thread_priority;
    bind.eventHandler = this;
    bind.remotePortRakNetWasStartedOn_PS3_PS4_PSP2 = descriptor.secondaryPort;
    StartupOutcome failure = StartupOk;
    if (descriptor.addressFamily != 2) {
      failure = StartupFamilyUnsupported;
    } else {
      const RNS2BindResult result = socket->Bind(&bind, __FILE__, __LINE__);
      if (result == BR_REQUIRES_RAKNET_SUPPORT_IPV6_DEFINE) failure = StartupFamilyUnsupported;
      if (result == BR_FAILED_TO_BIND_SOCKET) failure = StartupPortInUse;
      if (result == BR_FAILED_SEND_TEST) failure = StartupSendTestFailed;
    }
    // The failed socket is not in sockets_ yet, so it is released separately from the ones made
    // before it. No receive thread has been started and the table is untouched, so nothing else
    // needs undoing.
    if (failure != StartupOk) {
      RakNetSocket2Allocator::DeallocRNS2(socket);
      for (RakNetSocket2* made : sockets_) RakNetSocket2Allocator::DeallocRNS2(made);
      sockets_.clear();
      return failure;
    }
    sockets_.push_back(socket);
  }
  // Started only after every bind has succeeded, so the failure path above has no threads to stop.
  for (RakNetSocket2* socket : sockets_) {
    static_cast<RNS2_Berkley*>(socket)->CreateRecvPollingThread(thread_priority);
  }
  // The port is taken from the bound address, not from the descriptor, because a descriptor with
  // port 0 leaves the choice to the system. All local addresses get the first socket's port, which
  // is what IsLoopbackAddress compares when ports must match.
  for (SystemAddress& local : localAddresses_) {
    if (local == UNASSIGNED_SYSTEM_ADDRESS) break;
    local.SetPortHostOrder(sockets_[0]->GetBoundAddress().GetPort());
  }

  // Under the table lock: the receive threads already run and route what
  // they receive through cycles of their own.
  std::unique_lock<std::mutex> table_lock(tableMutex_);
  // Shutdown sets maxPeers_ back to 0, so the next start builds the table afresh, possibly with
  // another size.
  if (maxPeers_ == 0) {
    // The incoming limit cannot exceed the number of slots: a limit of 100 with 32 slots becomes
    // 32.
    if (maxIncoming_.load() > max_connections) maxIncoming_.store(max_connections);
    maxPeers_ = max_connections;
    remoteSystems_ = new RemoteSystemStruct[maxPeers_];
    activeSystems_.clear();
    activeSystems_.reserve(maxPeers_);
    // Eight chains per slot keep the chains short: 32 slots give 256 chains. A chain holds slot
    // numbers, not pointers.
    addressLookup_.assign(static_cast<std::size_t>(maxPeers_) * 8, {});
    for (std::uint32_t i = 0; i < maxPeers_; ++i) {
      RemoteSystemStruct& entry = remoteSystems_[i];
      entry.mtu = defaultMtu_;
      entry.tableIndex = static_cast<std::uint16_t>(i);
      entry.reliability.SetDatagramSink(&outgoing_);
    }
  }
  // Released before the thread start, because the Shutdown in its failure path locks this mutex
  // itself, and one thread cannot lock a std::mutex twice.
  table_lock.unlock();

  if (stopThreads_.load()) {
    {
      std::lock_guard<std::mutex> lock(externalAddressMutex_);
      firstExternalAddress_ = UNASSIGNED_SYSTEM_ADDRESS;
    }
    ClearQueues();
    ranOutOfMemory_.store(false);
    // Cleared before the thread exists: with the flag still set its loop would end at once, and
    // the wait below could miss the short time it counted as running.
    stopThreads_.store(false);
    // std::thread throws when the system cannot create one. The receive threads already run by
    // then, so Shutdown has to stop them and release the sockets and the table.
    try {
      updateThread_ = std::thread([this] { UpdateNetworkLoop(); });
    } catch (...) {
      Shutdown(0, 0, PriorityLow);
      return StartupThreadFailed;
    }
    while (!updateThreadRunning_.load()) RakSleep(1);
  }
  // Plugins hear of the start last, when the sockets, the table and the update thread are all in
  // place.
  for (PluginInterface2* plugin : AllPlugins()) plugin->OnRakPeerStartup();
  return StartupOk;
}

// Body of the update thread: runs the user's hook and one cycle, then sleeps until it is woken or
// the wait time is over. Startup waits for the running flag set here before it returns.
void RakPeer::UpdateNetworkLoop() {
  updateThreadRunning_.store(true);
  while (!stopThreads_.load()) {
    void (*hook)(RakPeerInterface*, void*);
    void* context;
    {
      // The hook and its context are copied as a pair under the lock, but the hook is called
      // without it, so a slow hook holds nobody up on this mutex.
      std::lock_guard<std::mutex> lock(userUpdateMutex_);
      hook = userUpdateHook_;
      context = userUpdateContext_;
    }
    // Nothing above this thread catches. Out of memory marks the peer
    // (RanOutOfMemory) for its owner to end the connections, which this
    // thread still serves: the cycle runs again a millisecond later.
    try {
      // The hook shares the handler below, so its running out of memory is treated like that of a
      // cycle. Another kind of exception would leave the thread function and end the program.
      if (hook != nullptr) hook(this, context);
      Pump(true, true);
    } catch (const std::bad_alloc&) {
      ranOutOfMemory_.store(true);
      RakSleep(1);
      continue;
    }
    // One tick while anything is busy; otherwise until the earliest timer
    // (datagrams and immediate sends run cycles on their own threads; other
    // sends wake this thread).
    wakeEvent_.WaitOnEvent(static_cast<std::int32_t>(updateWaitMs_.load()));
  }
  updateThreadRunning_.store(false);
}

// Optionally notifies the connected systems and waits for them to go, then stops the threads and
// only after that frees what they use: queues, sockets and table. With `block_ms` 0 it goes
// straight to the teardown. On a peer that is already down the loops find nothing to do.
void RakPeer::Shutdown(std::uint32_t block_ms, std::uint8_t channel, PacketPriority priority) {
  // Without memory for the notices the peer stops at once (the far end
  // times out): a shutdown that threw half-way would leave its threads
  // running under a caller that took it as done.
  if (block_ms > 0 && IsActive()) {
    try {
      std::vector<SystemAddress> targets;
      {
        // Addresses are copied so that the table lock is not held across the sends.
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (std::uint32_t i = 0; i < maxPeers_; ++i) {
          if (remoteSystems_[i].inUse.load()) targets.push_back(remoteSystems_[i].address);
        }
      }
      static const char notice = static_cast<char>(DisconnectNotice);
      for (const SystemAddress& address : targets) {
        // The length is in bits, so 8 sends the single notice byte.
        SendBuffered(&notice, 8, priority, ReliableOrdered, static_cast<char>(channel), address,
                     false, CloseWhenSent, 0);
      }
      wakeEvent_.SetEvent();
      const TimeMS start = GetTimeMS();
      // Polls every 15 ms, so the wait can run over by about one sleep: with `block_ms` 100 the
      // checks fall near 0, 15, and so on up to 90 and 105 ms, and the last one ends it. It ends
      // earlier once no slot is in use.
      for (;;) {
        bool any = false;
        for (std::uint32_t i = 0; i < maxPeers_; ++i) any = any || remoteSystems_[i].inUse.load();
        const auto waited = static_cast<std::uint32_t>(TimeMSElapsed(GetTimeMS(), start));
        if (!any || waited >= block_ms) break;
        RakSleep(15);
      }
    } catch (const std::bad_alloc&) {
    }
  }
  // Called while the threads, the sockets and the table still exist.
  for (PluginInterface2* plugin : AllPlugins()) plugin->OnRakPeerShutdown();
  StopThreadsAndSockets();
  {
    // User threads still read the table (queries) under its lock.
    std::lock_guard<std::mutex> lock(tableMutex_);
    for (std::uint32_t i = 0; i < maxPeers_; ++i) {
      remoteSystems_[i].inUse.store(false);
      remoteSystems_[i].reliability.Reset(false, remoteSystems_[i].mtu, false);
      remoteSystems_[i].socket = nullptr;
    }
    // From here on loops over the table visit no slot, although the array itself is freed further
    // down.
    maxPeers_ = 0;
  }
  // One at a time, as an empty deque to swap with would need memory.
  for (;;) {
    Packet* packet = nullptr;
    {
      std::lock_guard<std::mutex> lock(userQueueMutex_);
      if (userQueue_.empty()) {
        // Reset under the lock that saw the queue empty, so the count and the queue agree.
        userQueueCount_.store(0);
        break;
      }
      packet = userQueue_.front();
      userQueue_.pop_front();
    }
    DeallocatePacket(packet);
  }
  outgoing_.Clear();
  for (RakNetSocket2* socket : sockets_) RakNetSocket2Allocator::DeallocRNS2(socket);
  sockets_.clear();
  // The sockets and their receive threads are gone, so no new record can arrive in the lists
  // emptied here.
  ClearQueues();
  {
    std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
    for (RequestedConnectionStruct* attempt : requestedConnections_) delete attempt;
    requestedConnections_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    delete[] remoteSystems_;
    remoteSystems_ = nullptr;
    activeSystems_.clear();
    addressLookup_.clear();
  }
  std::lock_guard<std::mutex> lock(nextReceiptMutex_);
  // Receipt numbers start over, so a number from before a restart can appear again after it.
  nextReceipt_ = 1;
}

// Asks all threads to stop before waiting for the first. The caller must not hold tableMutex_,
// which is locked here, and must not be one of these threads, as a thread cannot join itself.
void RakPeer::StopThreadsAndSockets() {
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    activeSystems_.clear();
  }
  wakeEvent_.SetEvent();
  stopThreads_.store(true);
  // A pump that took the table before the flag finishes its cycle here;
  // later ones see the flag and touch nothing.
  { std::lock_guard<std::mutex> lock(tableMutex_); }
  for (RakNetSocket2* socket : sockets_) static_cast<RNS2_Berkley*>(socket)->SignalStopRecvPollingThread();
  // Not joinable when the update thread never started or was joined before; join would throw then.
  if (updateThread_.joinable()) updateThread_.join();
  for (RakNetSocket2* socket : sockets_) {
    // The signal above only sets a flag, which a receive thread blocked in the system does not
    // see. This call shuts the descriptor down to wake it, and then joins it.
    static_cast<RNS2_Berkley*>(socket)->BlockOnStopRecvPollingThread();
  }
}

// Empties four queues, each under its own lock and never two at once, so no lock order arises
// here. Startup calls it before a run and Shutdown after one.
void RakPeer::ClearQueues() {
  {
    std::lock_guard<std::mutex> lock(bufferedCommandsMutex_);
    for (BufferedCommandStruct& command : bufferedCommands_) {
      // Clearing the list frees only the commands; each payload is a block of its own.
      rakFree_Ex(command.payload, __FILE__, __LINE__);
    }
    bufferedCommands_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(freeRecvStructsMutex_);
    for (RNS2RecvStruct* record : freeRecvStructs_) delete record;
    freeRecvStructs_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(receivedDatagramsMutex_);
    for (RNS2RecvStruct* record : receivedDatagrams_) delete record;
    receivedDatagrams_.clear();
  }
  std::lock_guard<std::mutex> lock(socketQueryResultsMutex_);
  socketQueryResults_.clear();
}

// Reuses a free record before going to the heap, which is done outside the lock. A reused record
// may still hold the fields of its last datagram; only a new one starts from the defaults.
RNS2RecvStruct* RakPeer::AllocRNS2RecvStruct(const char*, unsigned int) {
  {
    std::lock_guard<std::mutex> lock(freeRecvStructsMutex_);
    if (!freeRecvStructs_.empty()) {
      RNS2RecvStruct* record = freeRecvStructs_.front();
      freeRecvStructs_.pop_front();
      return record;
    }
  }
  // Null without memory: the receive thread holds fewer records.
  return new (std::nothrow) RNS2RecvStruct();
}

void RakPeer::DeallocRNS2RecvStruct(RNS2RecvStruct* record, const char*, unsigned int) {
  // Runs on the receive thread too, where nothing above catches: a block
  // the list has no room for goes back to the heap instead.
  std::lock_guard<std::mutex> lock(freeRecvStructsMutex_);
  try {
    freeRecvStructs_.push_back(record);
  } catch (const std::bad_alloc&) {
    delete record;
  }
}

// Runs on the receive thread and owns the record from here on. The record ends in the queue for
// the next cycle, or goes back for reuse when the filter refuses it (returns false) or the queue
// cannot take it.
void RakPeer::OnRNS2Recv(RNS2RecvStruct* record) {
  // Read now: once queued, the block belongs to whichever thread runs the
  // next cycle.
  const bool more_follow = record->moreFollow;
  bool (*filter)(RNS2RecvStruct*) = datagramFilter_.load();
  if (filter != nullptr && !filter(record)) {
    // Refused: the block goes back for reuse rather than being lost.
    DeallocRNS2RecvStruct(record, __FILE__, __LINE__);
  } else {
    try {
      std::lock_guard<std::mutex> lock(receivedDatagramsMutex_);
      if (receivedDatagrams_.size() < kMaxQueuedDatagrams) {
        receivedDatagrams_.push_back(record);
        // Null marks the record as handed over. A push that throws skips this line, so the record
        // is counted and released below, just as with a full queue.
        record = nullptr;
      }
    } catch (const std::bad_alloc&) {
      // Dropped as a full queue drops it.
    }
    if (record != nullptr) {
      // Counts losses from a full queue or lack of memory; datagrams the filter refused are not
      // included.
      droppedDatagrams_.fetch_add(1);
      DeallocRNS2RecvStruct(record, __FILE__, __LINE__);
    }
  }
  // The receive thread routes the datagrams itself (unless another thread
  // holds the table), once per burst: a hand-off to the update thread
  // would cost a wake-up and a context switch per datagram.
  if (more_follow) {
    // In a burst of three, the first two only leave this mark and the third asks for the cycle
    // that routes them all. The third asks even when it was itself refused or dropped, or the two
    // before it would be left waiting.
    workPending_.store(true);
  } else {
    try {
      RequestCycle();
    } catch (const std::bad_alloc&) {
      // On the receive thread, which nothing above catches: the update
      // thread runs the cycle instead.
      RequestUpdateThreadCycle();
    }
  }
}

// ---- the table ----

void RakPeer::ReferenceRemoteSystem(const SystemAddress& address, std::uint32_t index) {
  // Ties the address to this slot after removing old links, so that an address has at most one
  // link and none leads to a slot holding another address. The lookup must not be empty, as its
  // size is the divisor below.
  RemoteSystemStruct& entry = remoteSystems_[index];
  // A freed slot keeps its address and link until it is reused. The index check is needed because
  // that address may since have moved to another slot, whose link must stay.
  if (entry.address != UNASSIGNED_SYSTEM_ADDRESS && GetRemoteSystemIndex(entry.address) == index) {
    DereferenceRemoteSystem(entry.address);
  }
  DereferenceRemoteSystem(address);
  // Overwritten only now, because the removals above find a link by comparing the address stored
  // in its slot.
  entry.address = address;
  entry.address.systemIndex = static_cast<std::uint16_t>(index);
  auto& chain = addressLookup_[SystemAddress::ToInteger(address) % addressLookup_.size()];
  chain.push_back(index);
}

// Removes the link only; the slot keeps its address and state. An address without a link is
// ignored.
void RakPeer::DereferenceRemoteSystem(const SystemAddress& address) {
  // The lookup is empty while no table exists, and the remainder below would then divide by zero.
  if (addressLookup_.empty()) return;
  auto& chain = addressLookup_[SystemAddress::ToInteger(address) % addressLookup_.size()];
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (remoteSystems_[chain[i]].address == address) {
      chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::uint32_t RakPeer::GetRemoteSystemIndex(const SystemAddress& address) const {
  if (addressLookup_.empty()) return 0xFFFFFFFF;
  // Different addresses can share a chain, so each slot's address is compared. The slot found may
  // no longer be in use; callers check that themselves.
  const auto& chain = addressLookup_[SystemAddress::ToInteger(address) % addressLookup_.size()];
  for (std::uint32_t index : chain) {
    if (remoteSystems_[index].address == address) return index;
  }
  return 0xFFFFFFFF;
}

// The update path goes through the address lookup; other callers scan the slots. As freed slots
// keep their address, the scan tries those in use first and turns to the others only when
// `in_use_only` is false.
RakPeer::RemoteSystemStruct* RakPeer::GetRemoteSystemFromSystemAddress(
    const SystemAddress& address, bool update_thread, bool in_use_only) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS || remoteSystems_ == nullptr) return nullptr;
  if (update_thread) {
    const std::uint32_t index = GetRemoteSystemIndex(address);
    if (index == 0xFFFFFFFF) return nullptr;
    RemoteSystemStruct* entry = &remoteSystems_[index];
    return entry->inUse.load() || !in_use_only ? entry : nullptr;
  }
  for (std::uint32_t i = 0; i < maxPeers_; ++i) {
    if (remoteSystems_[i].inUse.load() && remoteSystems_[i].address == address) {
      return &remoteSystems_[i];
    }
  }
  if (in_use_only) return nullptr;
  for (std::uint32_t i = 0; i < maxPeers_; ++i) {
    if (remoteSystems_[i].address == address) return &remoteSystems_[i];
  }
  return nullptr;
}

// Scans all slots, since the lookup is keyed by address. FreeEntry clears the GUID, so a slot it
// released is not found here even with `in_use_only` false, unlike in a search by address.
RakPeer::RemoteSystemStruct* RakPeer::GetRemoteSystemFromGUID(const RakNetGUID& guid,
                                                             bool in_use_only) {
  if (guid == UNASSIGNED_RAKNET_GUID || remoteSystems_ == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < maxPeers_; ++i) {
    if (remoteSystems_[i].remoteGuid == guid && (remoteSystems_[i].inUse.load() || !in_use_only)) {
      return &remoteSystems_[i];
    }
  }
  return nullptr;
}

RakPeer::RemoteSystemStruct* RakPeer::GetRemoteSystem(const AddressOrGUID& target,
                                                      bool update_thread, bool in_use_only) {
  // An assigned GUID decides alone: when no slot has it, the address is not tried.
  if (target.guid != UNASSIGNED_RAKNET_GUID) return GetRemoteSystemFromGUID(target.guid, in_use_only);
  return GetRemoteSystemFromSystemAddress(target.systemAddress, update_thread, in_use_only);
}

// Claims the first free slot and sets it up for a new connection. A null result has two meanings,
// told apart by `recently_connected`: true when the same host connected a moment ago, false when
// the table is full.
RakPeer::RemoteSystemStruct* RakPeer::AssignSystemAddressToRemoteSystemList(
    const SystemAddress& address, ConnectMode mode, RakNetSocket2* socket,
    bool* recently_connected, std::uint16_t offered_mtu, const RakNetGUID& guid) {
  const TimeMS now = GetTimeMS();
  // Loopback is exempt, so several peers on one machine can connect in quick succession.
  if (limitConnectionRate_.load() && !(address.EqualsExcludingPort(SystemAddress("127.0.0.1", 0)))) {
    for (RemoteSystemStruct* entry : activeSystems_) {
      const std::int32_t age = TimeMSElapsed(now, static_cast<TimeMS>(entry->connectedAt));
      // The port is ignored, so the limit counts per host. A connection made at 1000 ms blocks
      // another from that host up to 1099; at 1100 the age is 100 and it passes.
      if (entry->inUse.load() && entry->address.EqualsExcludingPort(address) && age >= 0 &&
          age <= 99) {
        *recently_connected = true;
        return nullptr;
      }
    }
  }
  *recently_connected = false;
  for (std::uint32_t i = 0; i < maxPeers_; ++i) {
    RemoteSystemStruct& entry = remoteSystems_[i];
    if (entry.inUse.load()) continue;
    ReferenceRemoteSystem(address, i);
    entry.remoteGuid = guid;
    entry.remoteGuid.systemIndex = static_cast<std::uint16_t>(i);
    // The default is the lower bound: with a default of 1200, an offer of 1000 gives 1200 and one
    // of 1400 gives 1400.
    entry.mtu = offered_mtu > defaultMtu_ ? offered_mtu : defaultMtu_;
    entry.reliability.Reset(true, entry.mtu, false);
    entry.reliability.SetSplitMessageProgressInterval(splitProgressInterval_);
    entry.reliability.SetUnreliableTimeout(unreliableTimeoutMs_);
    entry.reliability.SetTimeoutTime(defaultTimeoutMs_.load());
    activeSystems_.push_back(&entry);
    entry.socket = socket;
    for (PingSample& sample : entry.pingSamples) sample = PingSample{};
    entry.nextPingSample = 0;
    entry.lowestPingMs = 0xFFFF;
    // Due at once, also when the clock is past half its 32-bit range.
    entry.nextPingAt = static_cast<TimeMS>(now - 1);
    entry.initiatedLocally = false;
    entry.mode = mode;
    entry.connectedAt = now;
    entry.lastReliableSendAt = now;
    entry.touched = true;
    entry.selfAsSeenByRemote = UNASSIGNED_SYSTEM_ADDRESS;
    for (SystemAddress& remote_local : entry.remoteLocalAddresses) {
      remote_local = UNASSIGNED_SYSTEM_ADDRESS;
    }
    // Set last, since other threads test this flag first: one that reads true also sees the fields
    // written above.
    entry.inUse.store(true);
    return &entry;
  }
  return nullptr;
}

// The last pointer fills the gap, so the order of the list is not kept. A loop that removes the
// entry it stands on finds the former last one in its place. An entry not in the list changes
// nothing.
void RakPeer::RemoveFromActiveSystemList(RemoteSystemStruct* entry) {
  for (std::size_t i = 0; i < activeSystems_.size(); ++i) {
    if (activeSystems_[i] == entry) {
      activeSystems_[i] = activeSystems_.back();
      activeSystems_.pop_back();
      return;
    }
  }
}

// Ends the use of a slot but leaves its address and link, so a search that accepts unused slots
// still finds the closed connection by address until the slot is taken again.
void RakPeer::FreeEntry(RemoteSystemStruct* entry) {
  RemoveFromActiveSystemList(entry);
  entry->remoteGuid = UNASSIGNED_RAKNET_GUID;
  entry->inUse.store(false);
  entry->mode = Idle;
  entry->reliability.Reset(false, entry->mtu, false);
  entry->socket = nullptr;
}

// Counts connections that are fully up and were begun by the far end; those begun here or still
// being set up take no part. With a limit of 8, seven such connections give true and eight give
// false.
bool RakPeer::AllowIncomingConnections() const {
  if (remoteSystems_ == nullptr || !IsActive()) return false;
  std::uint32_t count = 0;
  for (const RemoteSystemStruct* entry : activeSystems_) {
    if (entry->inUse.load() && entry->mode == Connected && !entry->initiatedLocally) ++count;
  }
  return count < maxIncoming_.load();
}

// A target with a GUID is judged by that alone. An address is compared with the local ones, up to
// the first unassigned entry, and then with the external address noted for this peer.
bool RakPeer::IsLoopbackAddress(const AddressOrGUID& target, bool match_port) const {
  if (target.guid != UNASSIGNED_RAKNET_GUID) return target.guid == ownGuid_;
  const SystemAddress& address = target.systemAddress;
  for (const SystemAddress& local : localAddresses_) {
    if (local == UNASSIGNED_SYSTEM_ADDRESS) break;
    if (match_port ? local == address : local.EqualsExcludingPort(address)) return true;
  }
  const SystemAddress external = FirstExternalAddress();
  return match_port ? address == external : address.EqualsExcludingPort(external);
}

// Returns a copy made under the lock, so a caller cannot see an address that is half written.
SystemAddress RakPeer::FirstExternalAddress() const {
  std::lock_guard<std::mutex> lock(externalAddressMutex_);
  return firstExternalAddress_;
}

void RakPeer::NoteExternalAddress(const SystemAddress& address) {
  std::lock_guard<std::mutex> lock(externalAddressMutex_);
  // The first address noted is kept and later ones are ignored until Startup clears it for a new
  // run.
  if (firstExternalAddress_ == UNASSIGNED_SYSTEM_ADDRESS) firstExternalAddress_ = address;
}

void RakPeer::FillIPList() {
  // The look-up is done once; later starts keep the addresses and only set their ports again.
  if (localAddresses_[0] != UNASSIGNED_SYSTEM_ADDRESS) return;
  RakNetSocket2::GetMyIP(localAddresses_);
  for (int a = 0; a < 8 && localAddresses_[a] != UNASSIGNED_SYSTEM_ADDRESS; ++a) {
    int chosen = -1;
    for (int b = a + 1; b <= 8 && localAddresses_[b] != UNASSIGNED_SYSTEM_ADDRESS; ++b) {
      if (localAddresses_[b] < localAddresses_[a]) chosen = b;
    }
    if (chosen >= 0) std::swap(localAddresses_[a], localAddresses_[chosen]);
  }
}

// Gives the position in sockets_ for the user's index, or 0xFFFFFFFF when no socket has it.
std::uint32_t RakPeer::GetRakNetSocketFromUserConnectionSocketIndex(std::uint32_t user_index) const {
  for (std::uint32_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i]->GetUserConnectionSocketIndex() == user_index) return i;
  }
  return 0xFFFFFFFF;
}

}  // namespace RakNet
