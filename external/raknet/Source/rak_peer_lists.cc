// This machine's addresses, look-ups by table index, lists of connected
// systems with their statistics, and the settings that reach every
// connection. Table reads from user threads take the table lock.
#include <cstring>

#include "external/raknet/Source/rak_peer.h"

namespace RakNet {

namespace {
constexpr std::uint32_t kLocalCount = static_cast<std::uint32_t>(kLocalAddressCount);
}  // namespace

// The list counts as filled from the front, so the scan stops at the first unassigned entry and
// anything after a gap is left out: slots holding A, B, unassigned, C give 2. A full list gives
// kLocalCount.
std::uint32_t RakPeer::GetNumberOfAddresses() {
  if (!IsActive()) FillIPList();
  std::uint32_t count = 0;
  while (count < kLocalCount && localAddresses_[count] != UNASSIGNED_SYSTEM_ADDRESS) {
    ++count;
  }
  return count;
}

const char* RakPeer::GetLocalIP(std::uint32_t index) {
  if (!IsActive()) FillIPList();
  // One buffer per thread, overwritten by that thread's next call.
  static thread_local char text[64];
  // Clears what this thread's previous call left, so an index out of range returns an empty string
  // rather than an earlier address. The result is never null.
  text[0] = '\0';
  if (index < kLocalCount) localAddresses_[index].ToString(false, text);
  return text;
}

// The match is on exact text with no name resolution; the two loopback spellings are accepted
// before the address list is consulted.
bool RakPeer::IsLocalIP(const char* ip) {
  if (ip == nullptr || ip[0] == '\0') return false;
  if (std::strcmp(ip, "127.0.0.1") == 0 || std::strcmp(ip, "localhost") == 0) return true;
  // Must come before the loop reads localAddresses_, because on an inactive peer this call is what
  // fills the list.
  const std::uint32_t count = GetNumberOfAddresses();
  for (std::uint32_t i = 0; i < count; ++i) {
    char text[64];
    localAddresses_[i].ToString(false, text);
    if (std::strcmp(ip, text) == 0) return true;
  }
  return false;
}

// An unassigned address selects this peer's own list; any other address selects the list stored
// for that remote system. A bad index and an unknown system both give UNASSIGNED_SYSTEM_ADDRESS.
SystemAddress RakPeer::GetInternalID(const SystemAddress& address, int index) {
  if (index < 0 || index >= static_cast<int>(kLocalAddressCount)) return UNASSIGNED_SYSTEM_ADDRESS;
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return localAddresses_[index];
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, true);
  return entry == nullptr ? UNASSIGNED_SYSTEM_ADDRESS : entry->remoteLocalAddresses[index];
}

void RakPeer::SetInternalID(const SystemAddress& address, int index) {
  if (index < 0 || index >= static_cast<int>(kLocalAddressCount)) return;
  // The update thread sends this list in the handshake.
  std::lock_guard<std::mutex> lock(tableMutex_);
  localAddresses_[index] = address;
}

std::uint32_t RakPeer::GetIndexFromSystemAddress(const SystemAddress& address) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return 0xFFFFFFFF;
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (remoteSystems_ == nullptr) return 0xFFFFFFFF;
  const std::uint32_t hint = address.systemIndex;
  // The index carried in the address is only a shortcut, with 0xFFFF meaning none. The slot must
  // be in range, in use and still hold the same address, since it may have passed to another
  // system; otherwise the full look-up below decides.
  if (hint != 0xFFFF && hint < maxPeers_ && remoteSystems_[hint].address == address &&
      remoteSystems_[hint].inUse.load()) {
    return hint;
  }
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, false);
  return entry == nullptr ? 0xFFFFFFFF : entry->tableIndex;
}

SystemAddress RakPeer::GetSystemAddressFromIndex(std::uint32_t index) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (remoteSystems_ == nullptr || index >= maxPeers_) return UNASSIGNED_SYSTEM_ADDRESS;
  const RemoteSystemStruct& entry = remoteSystems_[index];
  // A slot in use but not yet Connected also reads as unassigned, so an index from
  // GetIndexFromSystemAddress, whose shortcut does not test the mode, may still yield no address
  // here.
  return entry.inUse.load() && entry.mode == Connected ? entry.address : UNASSIGNED_SYSTEM_ADDRESS;
}

RakNetGUID RakPeer::GetGUIDFromIndex(std::uint32_t index) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (remoteSystems_ == nullptr || index >= maxPeers_) return UNASSIGNED_RAKNET_GUID;
  const RemoteSystemStruct& entry = remoteSystems_[index];
  return entry.inUse.load() && entry.mode == Connected ? entry.remoteGuid : UNASSIGNED_RAKNET_GUID;
}

void RakPeer::GetSystemList(std::vector<SystemAddress>& addresses,
                            std::vector<RakNetGUID>& guids) {
  GetConnected(addresses, guids, nullptr);
}

// Entry i of each list describes the same system. The lists are cleared before the early return,
// so an inactive peer yields empty lists and not the caller's old contents.
void RakPeer::GetConnected(std::vector<SystemAddress>& addresses, std::vector<RakNetGUID>& guids,
                           std::vector<RakNetStatistics>* statistics) {
  addresses.clear();
  guids.clear();
  if (statistics != nullptr) statistics->clear();
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (remoteSystems_ == nullptr || !IsActive()) return;
  for (RemoteSystemStruct* entry : activeSystems_) {
    if (!entry->inUse.load() || entry->mode != Connected) continue;
    addresses.push_back(entry->address);
    guids.push_back(entry->remoteGuid);
    if (statistics == nullptr) continue;
    statistics->emplace_back();
    entry->reliability.GetStatistics(&statistics->back());
  }
}

// With a null `out`, only the number of connected systems is written. Otherwise `*count` is the
// room in `out` on entry and the number copied on return: room for 4 with 6 connected gives 4,
// with 2 connected gives 2.
bool RakPeer::GetConnectionList(SystemAddress* out, std::uint16_t* count) {
  if (count == nullptr) return false;
  if (!IsActive()) {
    *count = 0;
    return false;
  }
  std::vector<SystemAddress> addresses;
  std::vector<RakNetGUID> guids;
  // Called without tableMutex_ held: GetConnected locks it, and a std::mutex must not be locked
  // twice by one thread.
  GetSystemList(addresses, guids);
  if (out == nullptr) {
    *count = static_cast<std::uint16_t>(addresses.size());
    return true;
  }
  std::uint16_t copied = 0;
  while (copied < *count && copied < addresses.size()) {
    out[copied] = addresses[copied];
    ++copied;
  }
  *count = copied;
  return true;
}

// Needs only a slot in use, whatever its mode, so it also answers for systems that GetConnected
// leaves out.
bool RakPeer::GetStatistics(std::uint32_t index, RakNetStatistics* record) {
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (remoteSystems_ == nullptr || index >= maxPeers_ || !remoteSystems_[index].inUse.load()) {
    return false;
  }
  remoteSystems_[index].reliability.GetStatistics(record);
  return true;
}

void RakPeer::GetStatisticsList(std::vector<SystemAddress>& addresses,
                                std::vector<RakNetGUID>& guids,
                                std::vector<RakNetStatistics>& statistics) {
  GetConnected(addresses, guids, &statistics);
}

Time RakPeer::GetClockDifferential(const AddressOrGUID& target) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  return BestClockDifferential(GetRemoteSystem(target, false, false));
}

// Takes the clock offset from the sample with the lowest ping, where travel time can distort it
// least. It takes no lock itself; GetClockDifferential holds tableMutex_ around it. No entry or no
// samples gives 0.
Time RakPeer::BestClockDifferential(const RemoteSystemStruct* entry) {
  if (entry == nullptr) return 0;
  Time differential = 0;
  std::uint16_t best = 0xFFFF;
  for (const PingSample& sample : entry->pingSamples) {
    // 0xFFFF marks an unused sample and ends the scan. Pings 40, 12, 12, 0xFFFF select the second
    // sample, as the strict comparison below keeps the earlier of equals.
    if (sample.pingMs == 0xFFFF) break;
    if (sample.pingMs < best) {
      best = sample.pingMs;
      differential = sample.clockDifferential;
    }
  }
  return differential;
}

void RakPeer::GetIncomingPassword(char* out, int* length) {
  if (length == nullptr) return;
  std::lock_guard<std::mutex> lock(passwordMutex_);
  if (out == nullptr) {
    *length = acceptPasswordLength_;
    return;
  }
  // On entry `*length` is the room in `out`; it is only ever lowered. Room for 32 and a password
  // of 5 bytes copies 5 and returns 5, with no terminator added.
  if (*length > acceptPasswordLength_) *length = acceptPasswordLength_;
  // A negative length passes the clip above unchanged, and the cast would turn it into a huge
  // size, so only positive lengths are copied.
  if (*length > 0) std::memcpy(out, acceptPassword_, static_cast<std::size_t>(*length));
}

void RakPeer::GetOfflinePingResponse(char** data, std::uint32_t* length) {
  std::lock_guard<std::mutex> lock(pingResponseMutex_);
  // Hands out a pointer into pingResponse_, not a copy, so the caller must not free it.
  if (data != nullptr) *data = reinterpret_cast<char*>(pingResponse_.GetData());
  if (length != nullptr) *length = pingResponse_.GetNumberOfBytesUsed();
}

void RakPeer::SetSplitMessageProgressInterval(int interval) {
  splitProgressInterval_.store(interval);
  std::lock_guard<std::mutex> lock(tableMutex_);
  // Slots are updated whether in use or not; the lock keeps the table still during the loop.
  for (std::uint32_t i = 0; i < maxPeers_; ++i) {
    remoteSystems_[i].reliability.SetSplitMessageProgressInterval(interval);
  }
}

void RakPeer::SetUnreliableTimeout(TimeMS ms) {
  unreliableTimeoutMs_.store(ms);
  std::lock_guard<std::mutex> lock(tableMutex_);
  for (std::uint32_t i = 0; i < maxPeers_; ++i) remoteSystems_[i].reliability.SetUnreliableTimeout(ms);
}

}  // namespace RakNet
