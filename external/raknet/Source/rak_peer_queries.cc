// Settings, look-ups, pings and statistics, the ban list and the
// unconnected sends. Everything that reads a table entry from a user thread
// takes the table lock.
#include <cstring>
#include <vector>

#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/rak_peer.h"

namespace RakNet {

// The password is kept as raw bytes plus a length, with no terminator added. Null, zero or a
// negative length leaves no password.
void RakPeer::SetIncomingPassword(const char* password, int length) {
  std::lock_guard<std::mutex> lock(passwordMutex_);
  if (password == nullptr) {
    acceptPasswordLength_ = 0;
    return;
  }
  // The length is stored in eight bits, so it is capped before the cast: 300 becomes 255, where
  // the bare cast would give 44. The cap also bounds the copy below.
  if (length > 255) length = 255;
  if (length > 0) std::memcpy(acceptPassword_, password, static_cast<std::size_t>(length));
  acceptPasswordLength_ = static_cast<std::uint8_t>(length < 0 ? 0 : length);
}

void RakPeer::SetOfflinePingResponse(const char* data, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(pingResponseMutex_);
  // The reset comes first, so null data or a zero length clears the response. Longer data is cut
  // at kMaxOfflinePingResponse without an error.
  pingResponse_.Reset();
  if (data != nullptr && length > 0) {
    pingResponse_.Write(data, length > kMaxOfflinePingResponse ? kMaxOfflinePingResponse : length);
  }
}

// The unassigned address changes the default and each slot in use. A specific address changes that
// system alone and leaves the default as it was; an unknown one is ignored.
void RakPeer::SetTimeoutTime(TimeMS ms, const SystemAddress& address) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (address == UNASSIGNED_SYSTEM_ADDRESS) {
    defaultTimeoutMs_.store(ms);
    for (std::uint32_t i = 0; i < maxPeers_; ++i) {
      if (remoteSystems_[i].inUse.load()) remoteSystems_[i].reliability.SetTimeoutTime(ms);
    }
    return;
  }
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, true);
  if (entry != nullptr) entry->reliability.SetTimeoutTime(ms);
}

TimeMS RakPeer::GetTimeoutTime(const SystemAddress& address) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, true);
  return entry == nullptr ? defaultTimeoutMs_.load() : entry->reliability.GetTimeoutTime();
}

// This only peeks: the number is not reserved, and another thread may take it through
// IncrementNextSendReceipt before the caller acts on it.
std::uint32_t RakPeer::GetNextSendReceipt() {
  std::lock_guard<std::mutex> lock(nextReceiptMutex_);
  return nextReceipt_;
}

std::uint32_t RakPeer::IncrementNextSendReceipt() {
  std::lock_guard<std::mutex> lock(nextReceiptMutex_);
  const std::uint32_t receipt = nextReceipt_;
  // The counter steps from 0xFFFFFFFF to 1, so a wrap does not produce receipt 0.
  nextReceipt_ = nextReceipt_ == 0xFFFFFFFF ? 1 : nextReceipt_ + 1;
  return receipt;
}

// An address with no entry gets the default MTU instead of an error value.
int RakPeer::GetMTUSize(const SystemAddress& address) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, true);
  return entry == nullptr ? defaultMtu_ : entry->mtu;
}

int RakPeer::GetAveragePing(const AddressOrGUID& target) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystem(target, false, false);
  if (entry == nullptr) return -1;
  int sum = 0;
  int count = 0;
  for (const PingSample& sample : entry->pingSamples) {
    // 0xFFFF marks a slot not yet filled, and the scan stops at the first one. Samples of 40 and
    // 50 followed by 0xFFFF give 90 / 2 = 45; with no sample at all the result is -1, which also
    // avoids a division by zero.
    if (sample.pingMs == 0xFFFF) break;
    sum += sample.pingMs;
    ++count;
  }
  return count == 0 ? -1 : sum / count;
}

int RakPeer::GetLastPing(const AddressOrGUID& target) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystem(target, false, false);
  if (entry == nullptr) return -1;
  // nextPingSample is the slot to be written next, so the newest sample sits one before it: 3
  // gives 2, and 0 wraps round to 4, the last slot.
  const std::uint64_t last = entry->nextPingSample == 0 ? 4 : entry->nextPingSample - 1;
  return entry->pingSamples[last].pingMs;
}

int RakPeer::GetLowestPing(const AddressOrGUID& target) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystem(target, false, false);
  return entry == nullptr ? -1 : entry->lowestPingMs;
}

// The unassigned address asks for a sum over the slots in use; any other address asks for one
// system and gives null if it is unknown or the peer is not active.
RakNetStatistics* RakPeer::GetStatistics(const SystemAddress& address, RakNetStatistics* record) {
  // Callers that pass null share this one record, across all peers in the process, and the next
  // such call overwrites it. Pass a record of your own to keep the numbers.
  static RakNetStatistics shared;
  if (record == nullptr) record = &shared;
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (address == UNASSIGNED_SYSTEM_ADDRESS) {
    bool first = true;
    for (std::uint32_t i = 0; i < maxPeers_; ++i) {
      if (!remoteSystems_[i].inUse.load()) continue;
      // The first slot in use fills the whole record. Later ones add only their rates, totals and
      // queue counts, so the remaining fields describe that first system and not the sum.
      if (first) {
        remoteSystems_[i].reliability.GetStatistics(record);
        first = false;
        continue;
      }
      RakNetStatistics more;
      remoteSystems_[i].reliability.GetStatistics(&more);
      for (int m = 0; m < RNS_PER_SECOND_METRICS_COUNT; ++m) {
        record->perSecond[m] += more.perSecond[m];
        record->total[m] += more.total[m];
      }
      for (unsigned p = 0; p < NumberOfPriorities; ++p) {
        record->messagesQueued[p] += more.messagesQueued[p];
        record->bytesQueued[p] += more.bytesQueued[p];
      }
    }
    return record;
  }
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, false);
  if (entry == nullptr || !IsActive()) return nullptr;
  entry->reliability.GetStatistics(record);
  return record;
}

std::uint16_t RakPeer::NumberOfConnections() {
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (remoteSystems_ == nullptr || !IsActive()) return 0;
  std::uint16_t count = 0;
  for (const RemoteSystemStruct* entry : activeSystems_) {
    // Systems that are still connecting or already closing are in the active list but are not
    // counted.
    if (entry->inUse.load() && entry->mode == Connected) ++count;
  }
  return count;
}

ConnectionState RakPeer::GetConnectionState(const AddressOrGUID& target) {
  // A pending attempt is looked up by address only, so a target given by guid alone skips this
  // step. It wins over a table entry for the same address. The inner scope releases this lock
  // before the table lock is taken, so the two are not nested.
  if (target.systemAddress != UNASSIGNED_SYSTEM_ADDRESS) {
    std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
    for (const RequestedConnectionStruct* attempt : requestedConnections_) {
      if (attempt->address == target.systemAddress) return StatePending;
    }
  }
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystem(target, false, false);
  if (entry == nullptr) return StateNotConnected;
  // A slot that is found but no longer in use reports disconnected, whereas a target with no slot
  // reports not connected.
  if (!entry->inUse.load()) return StateDisconnected;
  switch (entry->mode) {
    case Idle:
      return StateNotConnected;
    case CloseWhenSent:
    case CloseWhenAcked:
      return StateDisconnecting;
    case CloseWhenSentSilently:
      return StateSilentlyDisconnecting;
    case Requested:
    case AcceptingRequest:
    case Unverified:
      return StateConnecting;
    case Connected:
      return StateConnected;
  }
  return StateNotConnected;
}

SystemAddress RakPeer::GetSystemAddressFromGuid(const RakNetGUID& guid) {
  if (guid == UNASSIGNED_RAKNET_GUID) return UNASSIGNED_SYSTEM_ADDRESS;
  // Our own guid is answered from the first local address, without a table look-up.
  if (guid == ownGuid_) return localAddresses_[0];
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystemFromGUID(guid, false);
  return entry == nullptr ? UNASSIGNED_SYSTEM_ADDRESS : entry->address;
}

RakNetGUID RakPeer::GetGuidFromSystemAddress(const SystemAddress& address) {
  // This is not the exact inverse of GetSystemAddressFromGuid: the unassigned address yields our
  // own guid, while the unassigned guid yields the unassigned address.
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return ownGuid_;
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, false);
  return entry == nullptr ? UNASSIGNED_RAKNET_GUID : entry->remoteGuid;
}

SystemAddress RakPeer::GetMyBoundAddress(std::uint32_t socket_position) {
  if (socket_position >= sockets_.size()) return UNASSIGNED_SYSTEM_ADDRESS;
  return sockets_[socket_position]->GetBoundAddress();
}

// For a known system the answer is our own address as that system sees it, not the address of that
// system. The unassigned address asks for the first external address on record.
SystemAddress RakPeer::GetExternalID(const SystemAddress& address) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return FirstExternalAddress();
  std::lock_guard<std::mutex> lock(tableMutex_);
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(address, false, true);
  return entry == nullptr ? UNASSIGNED_SYSTEM_ADDRESS : entry->selfAsSeenByRemote;
}

// ---- ban list ----

void RakPeer::AddToBanList(const char* ip, TimeMS ms) {
  // The length limit also protects the strcpy below, which needs room for at most 15 characters
  // and the terminator.
  if (ip == nullptr || ip[0] == '\0' || std::strlen(ip) > 15) return;
  // A duration of 0 means a ban without end. The expiry then equals the current time, but IsBanned
  // does not look at it for a permanent ban.
  const bool permanent = ms == 0;
  const Time expires = GetTime() + ms;
  std::lock_guard<std::mutex> lock(banListMutex_);
  for (BanStruct& ban : banList_) {
    if (std::strcmp(ban.ipText, ip) == 0) {
      ban.permanent = permanent;
      ban.expiresAt = expires;
      return;
    }
  }
  BanStruct ban{};
  std::strcpy(ban.ipText, ip);
  ban.permanent = permanent;
  ban.expiresAt = expires;
  banList_.push_back(ban);
  // banCount_ mirrors the list size as an atomic; each change to the size must be followed by a
  // store like this one, made under the mutex.
  banCount_.store(static_cast<std::uint32_t>(banList_.size()));
}

void RakPeer::RemoveFromBanList(const char* ip) {
  if (ip == nullptr || ip[0] == '\0' || std::strlen(ip) > 15) return;
  std::lock_guard<std::mutex> lock(banListMutex_);
  for (std::size_t i = 0; i < banList_.size(); ++i) {
    // Only the exact text is removed, so a wildcard ban has to be lifted by its pattern and not by
    // an IP it covers. One match is enough, because AddToBanList keeps each text once.
    if (std::strcmp(banList_[i].ipText, ip) == 0) {
      banList_[i] = banList_.back();
      banList_.pop_back();
      banCount_.store(static_cast<std::uint32_t>(banList_.size()));
      return;
    }
  }
}

void RakPeer::ClearBanList() {
  std::lock_guard<std::mutex> lock(banListMutex_);
  banList_.clear();
  banCount_.store(0);
}

// The look-up also prunes: expired bans met before a match are dropped, so the list can shrink
// during this call.
bool RakPeer::IsBanned(const char* ip) {
  if (ip == nullptr || ip[0] == '\0' || std::strlen(ip) > 15) return false;
  const Time now = GetTime();
  std::lock_guard<std::mutex> lock(banListMutex_);
  for (std::size_t i = 0; i < banList_.size();) {
    const BanStruct& ban = banList_[i];
    // The comparison is strict: a 1000 ms ban set at time 5000 still holds at 6000 and lapses at
    // 6001.
    if (!ban.permanent && now > ban.expiresAt) {
      banList_[i] = banList_.back();
      banList_.pop_back();
      banCount_.store(static_cast<std::uint32_t>(banList_.size()));
      // The last entry now sits in slot i, so the loop goes round without advancing and tests it
      // as well.
      continue;
    }
    std::size_t c = 0;
    while (ban.ipText[c] != '\0' && ban.ipText[c] == ip[c]) ++c;
    if ((ban.ipText[c] == '\0' && ip[c] == '\0') || (ban.ipText[c] == '*' && ip[c] != '\0')) {
      return true;
    }
    ++i;
  }
  return false;
}

// ---- unconnected sends ----

bool RakPeer::Ping(const char* host, std::uint16_t port, bool only_if_open,
                   std::uint32_t socket_index) {
  if (host == nullptr) return false;
  const std::uint32_t position = GetRakNetSocketFromUserConnectionSocketIndex(socket_index);
  // An unknown socket index names no socket: refuse rather than index past
  // the list.
  if (position == 0xFFFFFFFF) return false;
  SystemAddress address;
  address.FromStringExplicitPort(host, port);
  // A host that gives no usable address is refused here, before anything is written or sent.
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return false;
  BitStream out;
  WriteOfflinePing(&out, only_if_open ? OfflinePingIfOpen : OfflinePing, GetTime(), ownGuid_);
  SendUnconnected(sockets_[position], address, out);
  // True means that the ping was passed on for sending, not that a system has answered.
  return true;
}

bool RakPeer::SendOutOfBand(const char* host, std::uint16_t port, const char* data,
                            std::uint32_t length, std::uint32_t socket_index) {
  if (!IsActive() || host == nullptr || host[0] == '\0') return false;
  const std::uint32_t position = GetRakNetSocketFromUserConnectionSocketIndex(socket_index);
  // As in Ping, 0xFFFFFFFF means that no socket matched, and it must not be used as an index.
  if (position == 0xFFFFFFFF) return false;
  SystemAddress address;
  address.FromStringExplicitPort(host, port);
  BitStream out;
  // If the message cannot be written, nothing is sent and the caller gets false.
  if (!WriteOutOfBand(&out, ownGuid_, reinterpret_cast<const unsigned char*>(data), length)) {
    return false;
  }
  SendUnconnected(sockets_[position], address, out);
  return true;
}

bool RakPeer::AdvertiseSystem(const char* host, std::uint16_t port, const char* data, int length,
                              std::uint32_t socket_index) {
  // A negative length has to be refused before the cast to size_t, which would turn it into a huge
  // size.
  if (length < 0 || (length > 0 && data == nullptr)) return false;
  // One extra byte holds the message id in front of the data: 10 bytes of data make an 11-byte
  // payload, and a length of 0 still sends the id alone.
  std::vector<char> payload(static_cast<std::size_t>(length) + 1);
  payload[0] = static_cast<char>(Advertisement);
  if (length > 0) std::memcpy(payload.data() + 1, data, static_cast<std::size_t>(length));
  return SendOutOfBand(host, port, payload.data(), static_cast<std::uint32_t>(payload.size()),
                       socket_index);
}

void RakPeer::SendTTL(const char* host, std::uint16_t port, int ttl, std::uint32_t socket_index) {
  if (host == nullptr) return;
  const std::uint32_t position = GetRakNetSocketFromUserConnectionSocketIndex(socket_index);
  // The null-index test comes first because the second test already indexes the list. Sockets of
  // other kinds are skipped silently.
  if (position == 0xFFFFFFFF || !sockets_[position]->IsBerkleySocket()) return;
  SystemAddress address;
  address.FromStringExplicitPort(host, port);
  char probe[2] = {0, 1};
  // Plug-ins are told before the probe is sent. The size here is 16 bits for the two bytes, while
  // parameters.length below counts bytes.
  NotifyDirectSend(probe, 16, address);
  RNS2_SendParameters parameters;
  parameters.data = probe;
  parameters.length = 2;
  parameters.systemAddress = address;
  // The time-to-live limits how many hops the probe may travel, so a small value can make it
  // expire before it reaches the address.
  parameters.ttl = ttl;
  sockets_[position]->Send(&parameters, __FILE__, __LINE__);
}

// The order of id, guid and offline marker is the layout on the wire, so a reader has to take the
// fields in this same order.
void RakPeer::WriteOutOfBandHeader(BitStream* out) const {
  if (out == nullptr) return;
  out->Write(static_cast<unsigned char>(OutOfBand));
  out->Write(ownGuid_);
  out->WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
}

// Unlike the overload with a host and port, this one builds no offline ping and reports no result;
// the work is left to PingInternal with unreliable delivery.
void RakPeer::Ping(const SystemAddress& target) { PingInternal(target, false, Unreliable); }

}  // namespace RakNet
