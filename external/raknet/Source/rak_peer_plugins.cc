// Plug-ins and their hook points, the security operations (this peer has
// no secure connections), socket queries answered by the update thread,
// address changes, and the user's update hook and datagram filter.
#include <cstring>

#include "external/raknet/Source/rak_peer.h"

namespace RakNet {

// Both locks are taken table first, then plug-in list, as in DetachPlugin; keep that order so that
// the two cannot deadlock. A null plug-in or one already in its list is ignored, so OnAttach does
// not run twice for it. The peer pointer is set and OnAttach has returned before the insert, so no
// walk of the list meets a plug-in that is not set up.
void RakPeer::AttachPlugin(PluginInterface2* plugin) {
  if (plugin == nullptr) return;
  std::lock_guard<std::mutex> table_lock(tableMutex_);
  std::lock_guard<std::mutex> lock(pluginsMutex_);
  ReliabilityLayer::PluginList& list = ListFor(plugin);
  for (std::uint32_t i = 0; i < list.Size(); ++i) {
    if (list[i] == plugin) return;
  }
  plugin->SetRakPeerInterface(this);
  plugin->OnAttach();
  list.Insert(plugin);
  // AllPlugins and NotifyDirectSend test this flag first and skip the mutex when nothing is
  // attached.
  anyPlugins_.store(true);
}

void RakPeer::DetachPlugin(PluginInterface2* plugin) {
  if (plugin == nullptr) return;
  {
    std::lock_guard<std::mutex> table_lock(tableMutex_);
    std::lock_guard<std::mutex> lock(pluginsMutex_);
    ReliabilityLayer::PluginList& list = ListFor(plugin);
    for (std::uint32_t i = 0; i < list.Size(); ++i) {
      if (list[i] != plugin) continue;
      // The last entry fills the gap, so detaching does not keep the order: removing A from A, B,
      // C leaves C, B.
      list[i] = list[list.Size() - 1];
      list.RemoveAtIndex(list.Size() - 1);
      break;
    }
    // Both lists are counted, because the other one may still hold plug-ins after this one has
    // become empty.
    anyPlugins_.store(plugins_.Size() + reliabilityPlugins_.Size() > 0);
  }
  // This runs after the locks are released, and also for a plug-in that was in neither list. The
  // peer pointer is cleared last, so it is still set during OnDetach.
  plugin->OnDetach();
  plugin->SetRakPeerInterface(nullptr);
}

// The result is a copy of the pointers, which lets a caller run hooks without holding
// pluginsMutex_. Plug-ins from plugins_ come before those from reliabilityPlugins_.
std::vector<PluginInterface2*> RakPeer::AllPlugins() {
  std::vector<PluginInterface2*> all;
  if (!anyPlugins_.load()) return all;
  std::lock_guard<std::mutex> lock(pluginsMutex_);
  for (std::uint32_t i = 0; i < plugins_.Size(); ++i) all.push_back(plugins_[i]);
  for (std::uint32_t i = 0; i < reliabilityPlugins_.Size(); ++i) {
    all.push_back(reliabilityPlugins_[i]);
  }
  return all;
}

void RakPeer::CallPluginCallbacks(const std::vector<PluginInterface2*>& plugins,
                                  Packet* packet) {
  // An empty packet has no id byte, so this must come before the read of data[0].
  if (packet == nullptr || packet->length == 0) return;
  const unsigned char id = packet->data[0];
  // The failure reason is worked out once, before the loop over the plug-ins; -1 means that the id
  // reports no failed attempt.
  int failure = -1;
  switch (id) {
    case ConnectFailed: failure = FCAR_CONNECTION_ATTEMPT_FAILED; break;
    case AlreadyConnected: failure = FCAR_ALREADY_CONNECTED; break;
    case NoFreeSlots: failure = FCAR_NO_FREE_INCOMING_CONNECTIONS; break;
    case Banned: failure = FCAR_CONNECTION_BANNED; break;
    case PasswordRejected: failure = FCAR_INVALID_PASSWORD; break;
    case ProtocolMismatch: failure = FCAR_INCOMPATIBLE_PROTOCOL; break;
    case RecentlyConnected: failure = FCAR_IP_RECENTLY_CONNECTED; break;
    case 10: failure = FCAR_REMOTE_SYSTEM_REQUIRES_PUBLIC_KEY; break;
    case 11: failure = FCAR_OUR_SYSTEM_REQUIRES_SECURITY; break;
    case 12: failure = FCAR_PUBLIC_KEY_MISMATCH; break;
    default: break;
  }
  for (PluginInterface2* plugin : plugins) {
    switch (id) {
      case ConnectAccepted:
        // The last argument tells the two ends of a connection apart: false when our request was
        // accepted, true when the remote side connected to us.
        plugin->OnNewConnection(packet->systemAddress, packet->guid, false);
        break;
      case ConnectConfirmed:
        plugin->OnNewConnection(packet->systemAddress, packet->guid, true);
        break;
      case DisconnectNotice:
        plugin->OnClosedConnection(packet->systemAddress, packet->guid,
                                   LCR_DISCONNECTION_NOTIFICATION);
        break;
      case ConnectionLost:
        plugin->OnClosedConnection(packet->systemAddress, packet->guid, LCR_CONNECTION_LOST);
        break;
      default:
        // Ids that match no case above, such as user messages, leave failure at -1 and trigger no
        // callback here.
        if (failure >= 0) {
          plugin->OnFailedConnectionAttempt(packet,
                                            static_cast<PI2_FailedConnectionAttemptReason>(failure));
        }
        break;
    }
  }
}

// Only the plug-ins in reliabilityPlugins_ are told, and the size is in bits, not bytes. The list
// is copied under the lock and the hooks run after it is released, so a hook may take
// pluginsMutex_ itself.
void RakPeer::NotifyDirectSend(const char* data, std::uint32_t bits, const SystemAddress& to) {
  if (!anyPlugins_.load()) return;
  std::vector<PluginInterface2*> list;
  {
    std::lock_guard<std::mutex> lock(pluginsMutex_);
    for (std::uint32_t i = 0; i < reliabilityPlugins_.Size(); ++i) {
      list.push_back(reliabilityPlugins_[i]);
    }
  }
  for (PluginInterface2* plugin : list) plugin->OnDirectSocketSend(data, bits, to);
}

// ---- security ----

bool RakPeer::InitializeSecurity(const char*, const char*, bool) { return false; }

namespace {

// Equal texts, or a '*' in the stored text where the IP still has a
// character.
bool IpMatches(const std::string& stored, const char* ip) {
  // Fifteen characters is the longest dotted IPv4 text, as in 255.255.255.255.
  if (ip == nullptr || ip[0] == '\0' || std::strlen(ip) > 15) return false;
  std::size_t c = 0;
  while (c < stored.size() && stored[c] == ip[c]) ++c;
  if (c == stored.size()) return ip[c] == '\0';
  return stored[c] == '*' && ip[c] != '\0';
}

}  // namespace

void RakPeer::AddToSecurityExceptionList(const char* ip) {
  if (ip == nullptr) return;
  std::lock_guard<std::mutex> lock(securityExceptionsMutex_);
  securityExceptions_.emplace_back(ip);
}

void RakPeer::RemoveFromSecurityExceptionList(const char* ip) {
  std::lock_guard<std::mutex> lock(securityExceptionsMutex_);
  if (securityExceptions_.empty()) return;
  if (ip == nullptr) {
    securityExceptions_.clear();
    return;
  }
  for (std::size_t i = 0; i < securityExceptions_.size();) {
    if (IpMatches(securityExceptions_[i], ip)) {
      // The last entry moves into slot i, and i stays put so that the moved entry is tested too.
      securityExceptions_[i] = std::move(securityExceptions_.back());
      securityExceptions_.pop_back();
    } else {
      ++i;
    }
  }
}

bool RakPeer::IsInSecurityExceptionList(const char* ip) {
  std::lock_guard<std::mutex> lock(securityExceptionsMutex_);
  for (const std::string& stored : securityExceptions_) {
    if (IpMatches(stored, ip)) return true;
  }
  return false;
}

// ---- sockets and addresses, through the update thread ----

void RakPeer::AnswerSocketQuery(const BufferedCommandStruct& command) {
  std::vector<RakNetSocket2*> result;
  // An undefined target asks for all sockets; GetSockets relies on this by leaving the target at
  // its default.
  if (command.target.IsUndefined()) {
    result = sockets_;
  } else {
    RemoteSystemStruct* entry = GetRemoteSystem(command.target, true, true);
    if (entry != nullptr && entry->socket != nullptr) result.push_back(entry->socket);
  }
  std::lock_guard<std::mutex> lock(socketQueryResultsMutex_);
  // An answer is queued even when it is empty, since the waiting thread would otherwise sit out
  // its limit, or wait on with no limit at all.
  socketQueryResults_.push_back(std::move(result));
}

// A limit of 0 means no time limit: the wait then ends only with an answer or when the update
// thread stops. Giving up and an empty answer look the same to the caller.
std::vector<RakNetSocket2*> RakPeer::WaitForSocketQuery(std::uint32_t limit_ms) {
  const TimeMS start = GetTimeMS();
  while (updateThreadRunning_.load()) {
    if (limit_ms != 0 && static_cast<std::uint32_t>(TimeMSElapsed(GetTimeMS(), start)) >= limit_ms) {
      break;
    }
    RakSleep(0);
    std::lock_guard<std::mutex> lock(socketQueryResultsMutex_);
    if (!socketQueryResults_.empty()) {
      std::vector<RakNetSocket2*> result = std::move(socketQueryResults_.front());
      socketQueryResults_.pop_front();
      return result;
    }
  }
  return {};
}

RakNetSocket2* RakPeer::GetSocket(const SystemAddress& target) {
  // Held for the whole query, so that only one is outstanding and the front answer is not taken by
  // another caller.
  std::lock_guard<std::mutex> call(socketQueryCallMutex_);
  if (!updateThreadRunning_.load()) return nullptr;
  {
    // An answer left by a query that gave up belongs to nobody.
    std::lock_guard<std::mutex> lock(socketQueryResultsMutex_);
    socketQueryResults_.clear();
  }
  BufferedCommandStruct command;
  command.command = CommandGetSockets;
  command.target = AddressOrGUID(target);
  QueueCommand(command);
  RequestCycle();
  const std::vector<RakNetSocket2*> result = WaitForSocketQuery(1000);
  // Null covers a stopped update thread, a wait of over a second and a target with no socket.
  return result.empty() ? nullptr : result.front();
}

void RakPeer::GetSockets(std::vector<RakNetSocket2*>& sockets) {
  // Cleared before the thread check, so the caller gets an empty list, not stale pointers, when
  // the update thread is not running.
  sockets.clear();
  std::lock_guard<std::mutex> call(socketQueryCallMutex_);
  if (!updateThreadRunning_.load()) return;
  {
    std::lock_guard<std::mutex> lock(socketQueryResultsMutex_);
    socketQueryResults_.clear();
  }
  BufferedCommandStruct command;
  command.command = CommandGetSockets;
  QueueCommand(command);
  RequestCycle();
  sockets = WaitForSocketQuery(0);
}

// Only the caller's vector is emptied and its storage given back; the sockets themselves are
// neither closed nor deleted.
void RakPeer::ReleaseSockets(std::vector<RakNetSocket2*>& sockets) {
  sockets.clear();
  sockets.shrink_to_fit();
}

// The change is only queued here, so it may not yet have taken effect when this returns. The guid
// and the address travel together in one target.
void RakPeer::ChangeSystemAddress(RakNetGUID guid, const SystemAddress& address) {
  BufferedCommandStruct command;
  command.command = CommandChangeAddress;
  command.target.guid = guid;
  command.target.systemAddress = address;
  QueueCommand(command);
  RequestCycle();
}

void RakPeer::SetUserUpdateThread(void (*hook)(RakPeerInterface* peer, void* context),
                                  void* context) {
  std::lock_guard<std::mutex> lock(userUpdateMutex_);
  userUpdateHook_ = hook;
  // A null hook turns the flag off, so the flag can be read without the mutex to learn whether a
  // hook is set.
  hasUserUpdateHook_.store(hook != nullptr);
  wakeEvent_.SetEvent();
  userUpdateContext_ = context;
}

}  // namespace RakNet
