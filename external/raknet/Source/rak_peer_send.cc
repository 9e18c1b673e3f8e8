// Sending (user threads queue commands, the update thread hands them to
// the connections), receiving, closing, and the user packets.
#include <cstring>
#include <new>

#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/rak_peer.h"

namespace RakNet {

namespace {

// User threads do not write to connections on an ordinary send: they copy the message, push a
// command holding that copy under a mutex, and ask for a cycle. SendImmediate is the other half,
// which gives bytes to a connection's reliability layer. Messages for this peer itself skip both
// and become packets on the user queue, which Receive drains through the plugins. An atomic count
// mirrors that queue's size so an idle poll needs no lock. Buffers and packets have one owner at a
// time, so a failed step frees what it was handed or leaves it with its caller.
bool IsReliable(PacketReliability reliability) {
  return reliability == Reliable || reliability == ReliableOrdered ||
         reliability == ReliableSequenced || reliability == ReliableWithAckReceipt ||
         reliability == ReliableOrderedWithAckReceipt;
}

}  // namespace

// Gathers several parts into one message. The result is the receipt number of the send, or 0 when
// the arguments are refused. Parts with a zero or negative length are skipped rather than
// rejected, so lengths {0, -5, 3} send a 3-byte message.
std::uint32_t RakPeer::SendList(const char** data, const int* lengths, int count,
                                PacketPriority priority, PacketReliability reliability,
                                char channel, const AddressOrGUID& target, bool broadcast,
                                std::uint32_t forced_receipt) {
  // The table exists whenever the peer is active (Startup allocates it
  // before clearing stopThreads, Shutdown frees it after setting it): no
  // table lock on the send path.
  if (data == nullptr || lengths == nullptr || count <= 0 || !IsActive()) return 0;
  if (!broadcast && target.IsUndefined()) return 0;
  // Sum in 64 bits: an int sum of large parts wraps, and ×8 for the bit
  // count overflows long before that.
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > 0) total += static_cast<std::uint64_t>(lengths[i]);
  }
  // Nothing to queue, or more than the library carries: no receipt.
  if (total == 0 || total >= kMaxMessageBytes) return 0;
  // Taken after the checks, so a refused call does not use up a number. A nonzero forced receipt
  // is returned as it is and leaves the counter where it was.
  const std::uint32_t receipt = forced_receipt != 0 ? forced_receipt : IncrementNextSendReceipt();
  SendBufferedList(data, lengths, count, priority, reliability, channel, target, broadcast, Idle,
                   receipt);
  return receipt;
}

// Joins the parts into one heap buffer, then either delivers it locally or gives it to the command
// queue. It sums the lengths itself because the buffer size depends on them, and returns without
// queueing anything when the sum is out of range.
void RakPeer::SendBufferedList(const char** data, const int* lengths, int count,
                               PacketPriority priority, PacketReliability reliability,
                               char channel, const AddressOrGUID& target, bool broadcast,
                               ConnectMode mode, std::uint32_t receipt) {
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > 0) total += static_cast<std::uint64_t>(lengths[i]);
  }
  if (total == 0 || total >= kMaxMessageBytes) return;
  // Out of memory throws: the caller has a receipt for the send.
  char* buffer = static_cast<char*>(rakMalloc_Ex(total, __FILE__, __LINE__));
  if (buffer == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  // Write offset into the joined buffer. Parts without a positive length must be skipped here
  // exactly as in the sum above, or the copies would no longer fit the allocation. Their data
  // pointers are not read.
  std::uint64_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] <= 0) continue;
    std::memcpy(buffer + at, data[i], static_cast<std::size_t>(lengths[i]));
    at += static_cast<std::uint64_t>(lengths[i]);
  }
  // SendLoopback copies the bytes into a packet of its own, so the joined buffer is still owned
  // here and has to be freed both after success and when the call throws.
  if (!broadcast && IsLoopbackAddress(target, true)) {
    try {
      SendLoopback(buffer, static_cast<int>(total));
    } catch (...) {
      rakFree_Ex(buffer, __FILE__, __LINE__);
      throw;
    }
    rakFree_Ex(buffer, __FILE__, __LINE__);
    return;
  }
  BufferedCommandStruct command;
  command.payload = buffer;
  // The command counts bits, not bytes: a joined message of 3 bytes is stored as 24.
  command.bitCount = static_cast<std::uint32_t>(total * 8);
  command.priority = priority;
  command.reliability = reliability;
  command.channel = channel;
  command.target = target;
  command.broadcast = broadcast;
  command.modeAfterSend = mode;
  command.receipt = receipt;
  command.command = CommandSend;
  QueueCommand(command);
  RequestSendCycle(priority);
}

// Copies the data before returning, so the caller may reuse or drop its memory at once; the close
// notices rely on this as well. The mode travels with the command, which lets a close be tied to
// the sending of its notice.
void RakPeer::SendBuffered(const char* data, std::uint32_t bits, PacketPriority priority,
                           PacketReliability reliability, char channel,
                           const AddressOrGUID& target, bool broadcast, ConnectMode mode,
                           std::uint32_t receipt) {
  // Rounds up to whole bytes: 8 bits need 1 byte, 9 bits need (9 + 7) / 8 = 2. The command still
  // carries the exact bit count. A message of zero bits gets a 1-byte block, so that a null result
  // can mean nothing but a failed allocation.
  const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
  char* buffer = static_cast<char*>(rakMalloc_Ex(bytes == 0 ? 1 : bytes, __FILE__, __LINE__));
  if (buffer == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  if (bytes > 0) std::memcpy(buffer, data, bytes);
  BufferedCommandStruct command;
  command.payload = buffer;
  command.bitCount = bits;
  command.priority = priority;
  command.reliability = reliability;
  command.channel = channel;
  command.target = target;
  command.broadcast = broadcast;
  command.modeAfterSend = mode;
  command.receipt = receipt;
  command.command = CommandSend;
  QueueCommand(command);
  RequestSendCycle(priority);
}

void RakPeer::RequestSendCycle(PacketPriority priority) {
  // An immediate send goes out on this thread at once (unless another
  // thread holds the table and takes it over). Other priorities go to a
  // cycle on the update thread, woken once for a burst: the sends queued
  // while it wakes and while it runs leave together, several messages to a
  // datagram and many datagrams to a system call, instead of a cycle and a
  // system call per message on the sending thread.
  if (priority == PriorityImmediate) {
    RequestCycle();
  } else {
    RequestUpdateThreadCycle();
  }
}

// Takes over the payload whatever happens: it belongs to the queued command, or is freed here
// before the exception goes on. Callers must therefore not free it after a throw.
void RakPeer::QueueCommand(const BufferedCommandStruct& command) {
  std::lock_guard<std::mutex> lock(bufferedCommandsMutex_);
  try {
    bufferedCommands_.push_back(command);
  } catch (...) {
    // The payload is the queue's from here: not queued, it is freed.
    rakFree_Ex(command.payload, __FILE__, __LINE__);
    throw;
  }
}

// Hands a message to the reliability layer of one connection or, for a broadcast, of many. True
// means the layer now owns `data`; on false the caller still owns it. False does not mean that
// nothing was sent, since it is also the result when `adopt` is false and the layer worked from a
// copy. The method takes no lock of its own while it walks the connection table.
bool RakPeer::SendImmediate(char* data, std::uint32_t bits, PacketPriority priority,
                            PacketReliability reliability, char channel,
                            const AddressOrGUID& target, bool broadcast, bool adopt, TimeUS now,
                            std::uint32_t receipt) {
  if (remoteSystems_ == nullptr) return false;
  std::uint32_t index = 0xFFFFFFFF;
  // The address wins when both address and GUID are set. For a broadcast, the index found here
  // names the connection to leave out rather than the one to send to.
  if (target.systemAddress != UNASSIGNED_SYSTEM_ADDRESS) {
    index = GetRemoteSystemIndex(target.systemAddress);
  } else if (target.guid != UNASSIGNED_RAKNET_GUID) {
    RemoteSystemStruct* entry = GetRemoteSystemFromGUID(target.guid, false);
    if (entry != nullptr) index = entry->tableIndex;
  }
  // Whether the layer took `data` (it does not when it queued nothing).
  const auto send_to = [&](RemoteSystemStruct* entry, bool take) {
    const bool queued = entry->reliability.Send(data, bits, priority, reliability,
                                                static_cast<unsigned char>(channel), !take,
                                                entry->mtu, now, receipt);
    entry->touched = true;
    // `now` is in microseconds while this field holds milliseconds, so 5,000,000 is stored as
    // 5000.
    if (IsReliable(reliability)) entry->lastReliableSendAt = static_cast<TimeMS>(now / 1000);
    return queued && take;
  };
  if (!broadcast) {
    if (index == 0xFFFFFFFF) return false;
    RemoteSystemStruct* entry = &remoteSystems_[index];
    // A connection that is already closing accepts no further messages. This is why a disconnect
    // notice has to be handed over before the mode is changed.
    if (!entry->inUse.load() || entry->mode == CloseWhenSent ||
        entry->mode == CloseWhenSentSilently || entry->mode == CloseWhenAcked) {
      return false;
    }
    return send_to(entry, adopt);
  }
  // Every receiver but the last gets a copy; the last may adopt the data.
  RemoteSystemStruct* previous = nullptr;
  // Sending lags one entry behind the scan, because the last receiver is known only when the scan
  // ends. With receivers A, B and C, A is served with a copy on reaching B, B with a copy on
  // reaching C, and C after the loop, where it may adopt the buffer. Adopting any earlier would
  // give away memory that later receivers still need.
  for (std::uint32_t i = 0; i < maxPeers_; ++i) {
    RemoteSystemStruct* entry = &remoteSystems_[i];
    if (!entry->inUse.load() || entry->address == UNASSIGNED_SYSTEM_ADDRESS || i == index) continue;
    if (previous != nullptr) send_to(previous, false);
    previous = entry;
  }
  if (previous == nullptr) return false;
  return send_to(previous, adopt);
}

// Returns the next packet that no plugin keeps for itself, or null when the queue is empty or the
// peer is inactive. The caller owns the result and gives it back through DeallocatePacket. Plugins
// get their Update on each call to an active peer, even when no packet is waiting, so they depend
// on the user polling.
Packet* RakPeer::Receive() {
  if (!IsActive()) return nullptr;
  const std::vector<PluginInterface2*> plugins = AllPlugins();
  for (PluginInterface2* plugin : plugins) plugin->Update();
  for (;;) {
    Packet* packet = nullptr;
    {
      // A poller that finds nothing never takes the mutex: the thread
      // queueing a packet would otherwise find it held, sleep on it and
      // be woken again, which costs more than the packet's whole path.
      if (userQueueCount_.load(std::memory_order_acquire) == 0) return nullptr;
      std::lock_guard<std::mutex> lock(userQueueMutex_);
      // The count was read without the mutex, so another receiving thread may have emptied the
      // queue since then.
      if (userQueue_.empty()) return nullptr;
      packet = userQueue_.front();
      userQueue_.pop_front();
      userQueueCount_.store(userQueue_.size(), std::memory_order_relaxed);
    }
    // Done after the queue mutex is released, since this step may take the table mutex, and before
    // the plugins run, so that they see local time too.
    ShiftIncomingTimestamp(packet);
    if (plugins.empty()) return packet;
    CallPluginCallbacks(plugins, packet);
    bool consumed = false;
    for (PluginInterface2* plugin : plugins) {
      // The first plugin that does not answer with continue ends the round for this packet, and
      // later plugins do not see it. With the deallocate result the packet is freed here; with any
      // other stopping result it is left to the plugin. The outer loop then tries the next queued
      // packet.
      const PluginReceiveResult result = plugin->OnReceive(packet);
      if (result == RR_STOP_PROCESSING_AND_DEALLOCATE) DeallocatePacket(packet);
      if (result != RR_CONTINUE_PROCESSING) {
        consumed = true;
        break;
      }
    }
    if (!consumed) return packet;
  }
}

// Rewrites the sender's time in a timestamped packet as local time, in place. The layout is one id
// byte followed by 8 bytes with the highest byte first, hence the demand for more than 8 bytes. If
// those bytes hold 1000 and the clock differential is 300, they are overwritten with 700.
void RakPeer::ShiftIncomingTimestamp(Packet* packet) {
  if (packet->length > 8 && packet->data[0] == Timestamped) {
    Time remote = 0;
    for (int i = 0; i < 8; ++i) remote = (remote << 8) | packet->data[1 + i];
    Time differential = 0;
    {
      // The lookup goes through the connection table, so the lock is held until the differential
      // has been computed from the entry.
      std::lock_guard<std::mutex> lock(tableMutex_);
      differential = BestClockDifferential(
          GetRemoteSystemFromSystemAddress(packet->systemAddress, false, true));
    }
    const Time local = remote - differential;
    for (int i = 0; i < 8; ++i) packet->data[1 + i] = static_cast<unsigned char>(local >> (56 - 8 * i));
  }
}

// Works directly on the connection table, unlike CloseConnection. With `notify`, a disconnect
// notice goes out first and the connection closes once it is sent; without it, the entry is freed
// now or a close command is queued. No ConnectionLost packet is created on any of these paths.
void RakPeer::CloseConnectionInternal(const AddressOrGUID& target, bool notify, bool now,
                                      std::uint8_t channel, PacketPriority priority) {
  if (target.IsUndefined() || remoteSystems_ == nullptr || !IsActive()) return;
  SystemAddress address = target.systemAddress;
  if (address == UNASSIGNED_SYSTEM_ADDRESS) {
    RemoteSystemStruct* entry = GetRemoteSystemFromGUID(target.guid, false);
    if (entry != nullptr) address = entry->address;
  }
  if (notify) {
    static const char notice = static_cast<char>(DisconnectNotice);
    if (now) {
      // The notice is a static byte, so `adopt` must be false: the layer may not take ownership of
      // it. The mode is set only afterwards, because SendImmediate refuses a connection that is
      // already in CloseWhenSent.
      SendImmediate(const_cast<char*>(&notice), 8, priority, ReliableOrdered,
                    static_cast<char>(channel), address, false, false, GetTimeUS(), 0);
      RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, true, true);
      if (entry != nullptr) entry->mode = CloseWhenSent;
    } else {
      SendBuffered(&notice, 8, priority, ReliableOrdered, static_cast<char>(channel), address,
                   false, CloseWhenSent, 0);
    }
    return;
  }
  if (now) {
    const std::uint32_t index = GetRemoteSystemIndex(address);
    if (index != 0xFFFFFFFF && remoteSystems_[index].inUse.load()) FreeEntry(&remoteSystems_[index]);
    return;
  }
  BufferedCommandStruct command;
  command.command = CommandClose;
  command.target = AddressOrGUID(address);
  command.channel = static_cast<char>(channel);
  command.priority = priority;
  QueueCommand(command);
  RequestCycle();
}

// The user's way to close: it queues the work instead of touching the entry itself. With a notice,
// the close rides on the queued message through CloseWhenSent. Without one, a close command is
// queued and the user is told through a locally made packet.
void RakPeer::CloseConnection(const AddressOrGUID& target, bool send_notice,
                              std::uint8_t channel, PacketPriority priority) {
  // The table is only read here; the close itself is queued.
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (target.IsUndefined() || remoteSystems_ == nullptr || !IsActive()) return;
  }
  // Read before the close is queued, since the cycle requested below may already change it. The
  // old state decides whether a ConnectionLost packet is due.
  const ConnectionState state = GetConnectionState(target);
  SystemAddress address = target.systemAddress;
  RakNetGUID guid = target.guid;
  // Fills in whichever half of the identity the caller left out while the connection can still be
  // looked up: the commands need the address, and the local packet carries both.
  if (address == UNASSIGNED_SYSTEM_ADDRESS) address = GetSystemAddressFromGuid(guid);
  if (guid == UNASSIGNED_RAKNET_GUID) guid = GetGuidFromSystemAddress(address);
  if (send_notice) {
    static const char notice = static_cast<char>(DisconnectNotice);
    SendBuffered(&notice, 8, priority, ReliableOrdered, static_cast<char>(channel), address,
                 false, CloseWhenSent, 0);
    return;
  }
  BufferedCommandStruct command;
  command.command = CommandClose;
  command.target = AddressOrGUID(address);
  command.channel = static_cast<char>(channel);
  command.priority = priority;
  QueueCommand(command);
  RequestCycle();
  // Only a connection that was fully up is reported as lost. The close command is already queued
  // by now, so a failure to allocate the packet does not undo the close.
  if (state == StateConnected) {
    // Out of memory throws, as the queue's would: the owner is told.
    Packet* packet = AllocPacket(1);
    if (packet == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
    packet->data[0] = ConnectionLost;
    packet->guid = guid;
    packet->systemAddress = address;
    const std::uint32_t index = GetIndexFromSystemAddress(address);
    packet->systemAddress.systemIndex = static_cast<std::uint16_t>(index);
    packet->guid.systemIndex = static_cast<std::uint16_t>(index);
    packet->generatedLocally = true;
    PushBackPacket(packet, false);
  }
}

std::uint32_t RakPeer::Send(const char* data, int length, PacketPriority priority,
                            PacketReliability reliability, char channel,
                            const AddressOrGUID& target, bool broadcast,
                            std::uint32_t forced_receipt) {
  if (data == nullptr || length <= 0) return 0;
  return SendBits(data, static_cast<std::uint64_t>(length) * 8, priority, reliability, channel,
                  target, broadcast, forced_receipt);
}

std::uint32_t RakPeer::Send(const BitStream* bits, PacketPriority priority,
                            PacketReliability reliability, char channel,
                            const AddressOrGUID& target, bool broadcast,
                            std::uint32_t forced_receipt) {
  if (bits == nullptr || bits->GetNumberOfBitsUsed() == 0) return 0;
  return SendBits(reinterpret_cast<const char*>(bits->GetData()), bits->GetNumberOfBitsUsed(),
                  priority, reliability, channel, target, broadcast, forced_receipt);
}

// Common end of both Send overloads. Messages to this peer itself are delivered at once on the
// calling thread; the rest are copied and queued. As in SendList, the receipt is drawn after the
// checks and 0 means refused.
std::uint32_t RakPeer::SendBits(const char* data, std::uint64_t bits, PacketPriority priority,
                                PacketReliability reliability, char channel,
                                const AddressOrGUID& target, bool broadcast,
                                std::uint32_t forced_receipt) {
  if (!IsActive() || bits >= kMaxMessageBytes * 8) return 0;
  if (!broadcast && target.IsUndefined()) return 0;
  const std::uint32_t receipt = forced_receipt != 0 ? forced_receipt : IncrementNextSendReceipt();
  if (!broadcast && IsLoopbackAddress(target, true)) {
    SendLoopback(data, static_cast<int>((bits + 7) / 8));
    // No remote will acknowledge a loopback message, so the notice is made here: one id byte and
    // the 4 receipt bytes in the machine's own order. It is pushed after the message, so the user
    // receives the message first. The comparison relies on the enum order, taking in
    // UnreliableWithAckReceipt and everything above it.
    if (reliability > UnreliableWithAckReceipt - 1) {
      char acked[5];
      acked[0] = static_cast<char>(ReceiptAcked);
      std::memcpy(acked + 1, &receipt, 4);
      SendLoopback(acked, 5);
    }
    return receipt;
  }
  SendBuffered(data, static_cast<std::uint32_t>(bits), priority, reliability, channel, target,
               broadcast, Idle, receipt);
  return receipt;
}

// Wraps a copy of the data in a packet that looks as if it came from this peer's own address and
// GUID, and appends it to the user queue. The caller keeps its buffer.
void RakPeer::SendLoopback(const char* data, int length) {
  if (data == nullptr || length < 0) return;
  Packet* packet = AllocPacket(static_cast<std::uint32_t>(length));
  if (packet == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  if (length > 0) std::memcpy(packet->data, data, static_cast<std::size_t>(length));
  packet->systemAddress = localAddresses_[0];
  packet->guid = ownGuid_;
  PushBackPacket(packet, false);
}

// Allocates the data block and then the packet around it. If the second step fails the block is
// freed, so a null result leaves nothing behind.
Packet* RakPeer::AllocPacket(std::uint32_t length) {
  unsigned char* data =
      static_cast<unsigned char*>(rakMalloc_Ex(length == 0 ? 1 : length, __FILE__, __LINE__));
  if (data == nullptr) return nullptr;
  Packet* packet = AllocPacket(length, data);
  if (packet == nullptr) rakFree_Ex(data, __FILE__, __LINE__);
  return packet;
}

// Wraps an existing data block. Ownership passes to the packet only on success; when the result is
// null the caller still has to free `data`. An exception from the pool is turned into null, so
// callers have one kind of failure to check.
Packet* RakPeer::AllocPacket(std::uint32_t length, unsigned char* data) {
  void* block = nullptr;
  try {
    std::lock_guard<std::mutex> lock(packetPoolMutex_);
    block = packetPool_.Allocate(__FILE__, __LINE__);
  } catch (const std::bad_alloc&) {
  }
  if (block == nullptr) return nullptr;
  // The pool hands out raw memory, so the packet is constructed in place, and DeallocatePacket
  // must call the destructor by hand before it returns the block.
  Packet* packet = new (block) Packet();
  packet->data = data;
  packet->length = length;
  packet->bitSize = length * 8;
  packet->ownsData = true;
  return packet;
}

void RakPeer::DeallocatePacket(Packet* packet) {
  if (packet == nullptr) return;
  rakFree_Ex(packet->data, __FILE__, __LINE__);
  packet->~Packet();
  // The lock covers just the pool. Freeing the data and destroying the packet concern this packet
  // alone and stay outside it.
  std::lock_guard<std::mutex> lock(packetPoolMutex_);
  packetPool_.Release(packet, __FILE__, __LINE__);
}

// Takes ownership of the packet, including when it throws. Plugins are shown the packet before it
// is queued and without the queue mutex held. Once it is in the queue and the mutex is released,
// another thread may receive and free it, so it must not be touched after that.
void RakPeer::PushBackPacket(Packet* packet, bool at_head) {
  if (packet == nullptr) return;
  for (PluginInterface2* plugin : AllPlugins()) {
    plugin->OnPushBackPacket(reinterpret_cast<const char*>(packet->data), packet->bitSize,
                             packet->systemAddress);
  }
  {
    std::lock_guard<std::mutex> lock(userQueueMutex_);
    try {
      if (at_head) {
        userQueue_.push_front(packet);
      } else {
        userQueue_.push_back(packet);
      }
      // Stored under the mutex so that it matches the queue, and with release order to pair with
      // the acquire load in Receive, which looks at the count before locking.
      userQueueCount_.store(userQueue_.size(), std::memory_order_release);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  // The queue takes the packet: one it has no room for is freed.
  DeallocatePacket(packet);
  throw std::bad_alloc();
}

// Number of packets waiting, not bytes. It is read without the mutex, so it may be out of date as
// soon as it returns.
std::uint32_t RakPeer::GetReceiveBufferSize() {
  return static_cast<std::uint32_t>(userQueueCount_.load(std::memory_order_acquire));
}

}  // namespace RakNet
