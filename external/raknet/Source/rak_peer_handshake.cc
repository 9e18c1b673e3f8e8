// Connecting: the connection attempts with their MTU probes, the
// unconnected messages, and the connection messages that finish a
// handshake.
#include <cstring>
#include <memory>

#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/rak_peer.h"

namespace RakNet {

namespace {

// Takes a connection from its first probe to Connected on both sides. SendConnectionRequest queues
// an attempt, RequestedConnectionStep probes for it, and ProcessOfflineNetworkPacket answers the
// first reply; the second reply turns the attempt into a table entry in mode Requested. The
// answering side stores nothing for request 1 and makes an Unverified entry on request 2. After
// that the messages run through the entry's reliability layer: connect request, password check,
// accepted, confirmed. The attempt list is shared between calling threads and the update step, so
// each access to it here holds requestedConnectionsMutex_.
constexpr int kMtuSizes[3] = {1492, 1200, 576};
constexpr std::uint16_t kMinMtu = 576;
constexpr std::uint16_t kMaxMtu = 1492;

// An MTU read from the wire is only a claim: keep it within what the
// datagram layer can carry.
std::uint16_t ClampMtu(std::uint16_t mtu) {
  // For example 100 becomes 576, 1200 stays as it is and 65535 becomes 1492.
  return mtu < kMinMtu ? kMinMtu : (mtu > kMaxMtu ? kMaxMtu : mtu);
}

// The marker must lie wholly inside the datagram: a short one is not
// unconnected traffic, whatever its first byte says.
bool HasMagicAt(const unsigned char* data, std::uint32_t length, std::uint32_t offset) {
  // The length test has to come first: it keeps memcmp from reading past the end of the datagram.
  return length >= offset + sizeof(OFFLINE_MESSAGE_DATA_ID) &&
         std::memcmp(data + offset, OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID)) == 0;
}

// Decides whether a datagram belongs to the handshake switch or to a connection's reliability
// layer. The marker's place depends on what precedes it: 1 right after the id, 9 after an id and
// an 8-byte time or guid, 17 after id, time and guid, 2 after an id and a version byte.
bool IsUnconnected(const unsigned char* data, std::uint32_t length) {
  // One or two bytes count as unconnected without any marker, so the cases in
  // ProcessOfflineNetworkPacket must still check lengths themselves. Length 0 is dropped earlier,
  // in ProcessNetworkPacket.
  if (length <= 2) return true;
  switch (data[0]) {
    case OfflinePing:
    case OfflinePingIfOpen:
      return length > 24 && HasMagicAt(data, length, 9);
    case OfflinePong:
      // The marker starts at 17 and fills 16 bytes, so HasMagicAt in effect asks for 33 bytes,
      // more than the plain length test does.
      return length > 28 && HasMagicAt(data, length, 17);
    case OutOfBand:
      return length > 24 && HasMagicAt(data, length, 9);
    case HandshakeRequest1:
    case HandshakeReply1:
    case HandshakeRequest2:
    case HandshakeReply2:
    case ConnectFailed:
    case AlreadyConnected:
    case NoFreeSlots:
    case Banned:
    case RecentlyConnected:
      return length > 24 && HasMagicAt(data, length, 1);
    case ProtocolMismatch:
      // The exact size is 1 id, 1 version byte, 16 marker bytes and an 8-byte guid, 26 together.
      return length == 26 && HasMagicAt(data, length, 2);
    default:
      return false;
  }
}

}  // namespace

ConnectOutcome RakPeer::Connect(const char* host, std::uint16_t port, const char* password,
                                int password_length, void*, std::uint32_t socket_index,
                                std::uint32_t attempt_count, std::uint32_t interval_ms,
                                TimeMS timeout_ms) {
  if (host == nullptr || !IsActive() || socket_index >= sockets_.size()) return ConnectBadArgument;
  // The caller's socket index is translated into a position in sockets_, with 0xFFFFFFFF for no
  // match. The attempt keeps the position, and RequestedConnectionStep looks the socket up again
  // at each probe.
  const std::uint32_t position = GetRakNetSocketFromUserConnectionSocketIndex(socket_index);
  if (position == 0xFFFFFFFF) return ConnectBadArgument;
  return SendConnectionRequest(host, port, password, password_length, position, nullptr,
                               attempt_count, interval_ms, timeout_ms);
}

ConnectOutcome RakPeer::ConnectWithSocket(const char* host, std::uint16_t port,
                                          const char* password, int password_length,
                                          RakNetSocket2* socket, void*,
                                          std::uint32_t attempt_count, std::uint32_t interval_ms,
                                          TimeMS timeout_ms) {
  if (host == nullptr || socket == nullptr || !IsActive()) return ConnectBadArgument;
  // The position 0 has no effect here: a non-null socket takes precedence when the probe is sent.
  return SendConnectionRequest(host, port, password, password_length, 0, socket, attempt_count,
                               interval_ms, timeout_ms);
}

// Checks and queues an attempt but sends nothing itself; the first probe leaves from
// RequestedConnectionStep. ConnectStarted therefore means queued, and the real outcome arrives
// later as a packet in the user's queue.
ConnectOutcome RakPeer::SendConnectionRequest(const char* host, std::uint16_t port,
                                              const char* password, int password_length,
                                              std::uint32_t socket_position,
                                              RakNetSocket2* socket, std::uint32_t attempt_count,
                                              std::uint32_t interval_ms, TimeMS timeout_ms) {
  // Must precede the sign check: a null password with a length of -1 is taken as an empty
  // password, not as a bad argument.
  if (password == nullptr) password_length = 0;
  if (password_length < 0) return ConnectBadArgument;
  // The length is stored in 8 bits, so a longer password is cut to its first 255 bytes without an
  // error.
  if (password_length > 255) password_length = 255;

  SystemAddress address;
  if (!address.FromStringExplicitPort(host, port)) return ConnectUnresolved;
  {
    // The table lock is released before the list lock is taken below, so the two are not nested
    // here.
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (GetRemoteSystemFromSystemAddress(address, false, true) != nullptr) {
      return ConnectAlreadyConnected;
    }
  }
  // Held here until the list has it: a list out of memory throws.
  auto attempt = std::make_unique<RequestedConnectionStruct>();
  attempt->address = address;
  // A probe is due once more than 0 ms have passed since this time, so the first one goes out as
  // soon as the clock has moved on.
  attempt->nextAttemptAt = GetTimeMS();
  attempt->socketIndex = socket_position;
  attempt->socket = socket;
  // Fewer than 3 attempts would make an empty band (and a division by
  // zero); 255 or more would overflow the 8-bit counter and never fail.
  attempt->attemptCount = attempt_count < 3 ? 3 : (attempt_count > 254 ? 254 : attempt_count);
  attempt->attemptIntervalMs = interval_ms;
  attempt->timeoutMs = timeout_ms;
  if (password_length > 0) std::memcpy(attempt->password, password, static_cast<std::size_t>(password_length));
  attempt->passwordLength = static_cast<std::uint8_t>(password_length);
  std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
  // The search and the insertion share one lock, so two threads asking for the same address cannot
  // both queue an attempt. The later one gets ConnectInProgress and its own attempt is freed on
  // return.
  for (RequestedConnectionStruct* queued : requestedConnections_) {
    if (queued->address == address) return ConnectInProgress;
  }
  requestedConnections_.push_back(attempt.get());
  attempt.release();
  wakeEvent_.SetEvent();  // attempts make the update thread tick
  return ConnectStarted;
}

void RakPeer::CancelConnectionAttempt(const SystemAddress& address) {
  std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
  // SendConnectionRequest refuses a second attempt for the same address, so the first hit is
  // enough, and returning at once avoids using the iterator that erase has invalidated. An address
  // without an attempt changes nothing.
  for (auto it = requestedConnections_.begin(); it != requestedConnections_.end(); ++it) {
    if ((*it)->address == address) {
      delete *it;
      requestedConnections_.erase(it);
      return;
    }
  }
}

// Sends one datagram past the reliability layer, so nothing here resends it if it is lost.
// Recovery is up to the probes, which repeat until the attempt ends.
void RakPeer::SendUnconnected(RakNetSocket2* socket, const SystemAddress& to,
                              const BitStream& bits) {
  if (socket == nullptr) return;
  // This call takes the size in bits, while the socket below takes it in bytes.
  NotifyDirectSend(reinterpret_cast<const char*>(bits.GetData()), bits.GetNumberOfBitsUsed(), to);
  RNS2_SendParameters parameters;
  parameters.data = reinterpret_cast<char*>(bits.GetData());
  parameters.length = static_cast<int>(bits.GetNumberOfBytesUsed());
  parameters.systemAddress = to;
  socket->Send(&parameters, __FILE__, __LINE__);
}

// Makes one pass over the attempts: drops the finished ones and sends a probe for each that is
// due. The list stays locked during the sends, so a slow socket holds up callers of Connect and
// CancelConnectionAttempt.
void RakPeer::RequestedConnectionStep(Time now) {
  // Failures are collected here and reported after the list lock is released, so queuing the
  // packets does not run under it.
  std::vector<SystemAddress> failed;
  {
    std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
    for (std::size_t i = 0; i < requestedConnections_.size();) {
      RequestedConnectionStruct* attempt = requestedConnections_[i];
      const std::int32_t due =
          TimeMSElapsed(static_cast<TimeMS>(now), static_cast<TimeMS>(attempt->nextAttemptAt));
      if (due <= 0) {
        ++i;
        continue;
      }
      // Probes go out while attemptsMade runs from 0 to attemptCount, which makes seven for a
      // count of 6. The attempt ends one interval after the last probe, which leaves that probe
      // time to be answered.
      const bool exhausted = attempt->attemptsMade == attempt->attemptCount + 1;
      if (exhausted || attempt->address == UNASSIGNED_SYSTEM_ADDRESS) {
        // An attempt with another action, or with an unassigned address, is removed without
        // telling the user.
        if (exhausted && attempt->address != UNASSIGNED_SYSTEM_ADDRESS && attempt->action == 1) {
          failed.push_back(attempt->address);
        }
        delete attempt;
        // Erasing moves the next attempt into position i, so i must not advance.
        requestedConnections_.erase(requestedConnections_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // Splits the attempts into three bands, from the largest size to the smallest. With
      // attemptCount 6 each band is 2 wide: attempts 0 and 1 use 1492, 2 and 3 use 1200, 4 and 5
      // use 576. Attempt 6 would give band 3, which the cap below brings back to 2.
      std::uint32_t band = attempt->attemptsMade / (attempt->attemptCount / 3);
      if (band > 2) band = 2;
      ++attempt->attemptsMade;
      // Counted from this pass and not from the previous due time, so a late pass does not cause a
      // burst of overdue probes.
      attempt->nextAttemptAt = now + attempt->attemptIntervalMs;
      BitStream request(kMaxDatagramBytes);
      // The size of the probe is its message: the answering side works out the MTU from the length
      // that reached it.
      WriteHandshakeRequest1(&request, kMtuSizes[band]);
      RakNetSocket2* socket = attempt->socket;
      // A position that is no longer valid leaves the socket null. SendUnconnected then sends
      // nothing, but the attempt still counts and so still runs out.
      if (socket == nullptr && attempt->socketIndex < sockets_.size()) {
        socket = sockets_[attempt->socketIndex];
      }
      const TimeMS before = GetTimeMS();
      SendUnconnected(socket, attempt->address, request);
      // A send that blocks for more than 100 ms makes the attempt skip to the smallest size. With
      // attemptCount 6, lowest is 4: an attemptsMade of 1 jumps to 4 and is due again at once,
      // with 576. At 4 or more it becomes 7, which the next due pass treats as exhausted.
      if (TimeMSElapsed(GetTimeMS(), before) > 100) {
        const std::uint32_t lowest = (attempt->attemptCount / 3) * 2;
        if (lowest > attempt->attemptsMade) {
          attempt->attemptsMade = static_cast<std::uint8_t>(lowest);
          attempt->nextAttemptAt = now;
        } else {
          attempt->attemptsMade = static_cast<std::uint8_t>(attempt->attemptCount + 1);
        }
      }
      ++i;
    }
  }
  for (const SystemAddress& address : failed) {
    QueueUserPacket(ConnectFailed, address, 0xFFFF, UNASSIGNED_RAKNET_GUID);
  }
}

// Handles a datagram as if it had come in on the first socket, so any direct answer leaves through
// that socket too. Without a table or sockets the datagram is dropped and no cycle is requested.
void RakPeer::InjectDatagram(const SystemAddress& sender, const char* data,
                             std::uint32_t length) {
  {
    // Held during the whole processing, since the handlers look up, add and change table entries.
    // The block ends before RequestCycle, so the cycle is requested without the lock.
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (remoteSystems_ == nullptr || sockets_.empty()) return;
    BitStream scratch(kMaxDatagramBytes);
    ProcessNetworkPacket(sender, data, length, sockets_[0], GetTimeUS(), scratch);
  }
  // The connection it reached takes its step (answers, ACKs) in a cycle.
  RequestCycle();
}

void RakPeer::ProcessNetworkPacket(const SystemAddress& sender, const char* data,
                                   std::uint32_t length, RakNetSocket2* socket, TimeUS now,
                                   BitStream& scratch) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Must come before the offline check, which may read the first byte.
  if (length == 0) return;
  if (ProcessOfflineNetworkPacket(sender, bytes, length, socket, now)) return;
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(sender, true, true);
  // Traffic that is not part of the handshake and comes from an address without an entry is
  // dropped without an answer.
  if (entry == nullptr) return;
  entry->touched = true;
  entry->reliability.HandleSocketReceiveFromConnectedPlayer(data, length, sender, reliabilityPlugins_,
                                                            entry->mtu, socket, &rnr_, now,
                                                            scratch);
}

// Returns true when the datagram is used up, which includes malformed ones and ones that are
// ignored on purpose. False passes it on to the reliability layer of the sender's entry.
bool RakPeer::ProcessOfflineNetworkPacket(const SystemAddress& sender, const unsigned char* data,
                                          std::uint32_t length, RakNetSocket2* socket,
                                          TimeUS now) {
  // The sender is rendered as text only while someone is banned.
  if (banCount_.load() != 0) {
    char ip[32];
    sender.ToString(false, ip);
    // Tested before the datagram is classified, so traffic on an existing connection from a banned
    // address is also answered with Banned and goes no further.
    if (IsBanned(ip)) {
      BitStream out;
      WriteRejection(&out, Banned, ownGuid_);
      SendUnconnected(socket, sender, out);
      return true;
    }
  }
  if (!IsUnconnected(data, length)) return false;
  // Plugins see each unconnected datagram before its contents are checked, including those the
  // switch then ignores. The length is given in bits.
  for (std::uint32_t i = 0; i < reliabilityPlugins_.Size(); ++i) {
    reliabilityPlugins_[i]->OnDirectSocketReceive(reinterpret_cast<const char*>(data), length * 8,
                                                  sender);
  }
  BitStream in(const_cast<unsigned char*>(data), length, false);
  const std::uint16_t sender_index =
      static_cast<std::uint16_t>(GetRemoteSystemIndex(sender) & 0xFFFF);
  switch (data[0]) {
    case OfflinePing:
    case OfflinePingIfOpen: {
      // Needed although IsUnconnected checks the length, because it lets datagrams of one or two
      // bytes through.
      if (length < 25) return true;
      if (data[0] == OfflinePingIfOpen && !AllowIncomingConnections()) return true;
      Time ping_time = 0;
      in.IgnoreBytes(1);
      in.Read(ping_time);
      RakNetGUID guid;
      in.IgnoreBytes(16);
      // The guid at the end is optional: a 25-byte ping stops after the marker and is still
      // answered, with the sender reported as unassigned.
      if (!in.Read(guid)) guid = UNASSIGNED_RAKNET_GUID;
      BitStream out;
      {
        // The response is copied into the pong under the lock, and the send happens after it is
        // released.
        std::lock_guard<std::mutex> lock(pingResponseMutex_);
        WriteOfflinePong(&out, ping_time, ownGuid_, pingResponse_.GetData(),
                         pingResponse_.GetNumberOfBytesUsed());
      }
      SendUnconnected(socket, sender, out);
      QueueUserPacket(data[0], sender, sender_index, guid);
      return true;
    }
    case OfflinePong: {
      if (length < 33 || length > 432) return true;
      // The user's packet keeps the id, 4 bytes of time and the payload behind byte 33. A pong of
      // 40 bytes has 7 payload bytes and gives a packet of 12, which is 40 - 28.
      Packet* packet = AllocPacket(length - 28);
      if (packet == nullptr) return true;
      packet->data[0] = OfflinePong;
      Time ping_time = 0;
      in.IgnoreBytes(1);
      in.Read(ping_time);
      // The wire carries 8 bytes of time, and the user gets the low 4 with the highest byte first:
      // 0x12345678 is stored as 12 34 56 78.
      const std::uint32_t low = static_cast<std::uint32_t>(ping_time);
      const unsigned char be[4] = {static_cast<unsigned char>(low >> 24),
                                   static_cast<unsigned char>(low >> 16),
                                   static_cast<unsigned char>(low >> 8),
                                   static_cast<unsigned char>(low)};
      std::memcpy(packet->data + 1, be, 4);
      if (length > 33) std::memcpy(packet->data + 5, data + 33, length - 33);
      // The stream stands at byte 9, just behind the time, where the guid begins. The payload was
      // copied directly from data and did not move it.
      in.Read(packet->guid);
      packet->systemAddress = sender;
      packet->systemAddress.systemIndex = sender_index;
      packet->guid.systemIndex = sender_index;
      PushBackPacket(packet, false);
      return true;
    }
    case OutOfBand: {
      // The id, guid and marker take 25 bytes, so 26 means at least one byte of content.
      if (length < 26 || length > 424) return true;
      RakNetGUID guid;
      in.IgnoreBytes(1);
      in.Read(guid);
      // An advertisement carries its own id as the first content byte, and that id replaces
      // OutOfBand in the packet. From 30 bytes an ordinary message gives 6, the id and 5 of
      // content; an advertisement gives 5, the id and 4 of content.
      const bool advert = data[25] == Advertisement;
      const std::uint32_t from = advert ? 26 : 25;
      Packet* packet = AllocPacket(length - from + 1);
      if (packet == nullptr) return true;
      packet->data[0] = advert ? Advertisement : OutOfBand;
      if (length > from) std::memcpy(packet->data + 1, data + from, length - from);
      packet->guid = guid;
      packet->systemAddress = sender;
      packet->systemAddress.systemIndex = sender_index;
      PushBackPacket(packet, false);
      return true;
    }
    case HandshakeReply1: {
      RakNetGUID responder;
      std::uint8_t security = 1;
      std::uint16_t mtu = 0;
      in.IgnoreBytes(17);
      in.Read(responder);
      // The unchecked guid read before it needs no test of its own: a datagram too short for the
      // guid fails here or at the MTU.
      if (!in.Read(security)) return true;
      if (security != 0) in.IgnoreBytes(4);
      if (!in.Read(mtu)) return true;
      RakNetSocket2* attempt_socket = nullptr;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
        for (RequestedConnectionStruct* attempt : requestedConnections_) {
          if (attempt->address == sender) {
            found = true;
            attempt_socket = attempt->socket;
            break;
          }
        }
      }
      // A reply from an address nobody here is connecting to gets no answer. A matching attempt
      // stays on the list, so its probes go on until reply 2 takes it off.
      if (!found) return true;
      (void)attempt_socket;
      BitStream out;
      WriteHandshakeRequest2(&out, sender, ClampMtu(mtu), ownGuid_);
      SendUnconnected(socket, sender, out);
      return true;
    }
    case HandshakeReply2:
      HandleHandshakeReply2(sender, in, socket, now);
      return true;
    case HandshakeRequest1: {
      if (length <= 17) return true;
      BitStream out;
      if (data[17] != RAKNET_PROTOCOL_VERSION) {
        WriteProtocolMismatch(&out, ownGuid_);
      } else {
        // The MTU is the received length plus 28: a probe of 1172 bytes gives 1200 and one of 1464
        // gives 1492. Longer ones are held at 1492, which also keeps the sum within 16 bits.
        const std::uint16_t mtu =
            length > 1464 ? kMaxMtu : static_cast<std::uint16_t>(length + 28);
        WriteHandshakeReply1(&out, ownGuid_, mtu);
      }
      SendUnconnected(socket, sender, out);
      return true;
    }
    case HandshakeRequest2:
      HandleHandshakeRequest2(sender, in, socket);
      return true;
    case ConnectFailed:
    case AlreadyConnected:
    case NoFreeSlots:
    case Banned:
    case PasswordRejected:
    case ProtocolMismatch:
    case RecentlyConnected: {
      RakNetGUID guid;
      // A protocol mismatch has its version byte ahead of the marker, so its guid starts one byte
      // later than in the other rejections.
      in.IgnoreBytes(data[0] == ProtocolMismatch ? 18 : 17);
      if (!in.Read(guid)) guid = UNASSIGNED_RAKNET_GUID;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
        for (auto it = requestedConnections_.begin(); it != requestedConnections_.end(); ++it) {
          if ((*it)->action == 1 && (*it)->address == sender) {
            delete *it;
            requestedConnections_.erase(it);
            found = true;
            break;
          }
        }
      }
      // Reported just when an attempt was removed, so a repeated rejection, or one nobody asked
      // for, does not reach the user again.
      if (found) QueueUserPacket(data[0], sender, 0xFFFF, guid);
      return true;
    }
    default:
      return true;
  }
}

void RakPeer::HandleHandshakeRequest2(const SystemAddress& sender, BitStream& in,
                                      RakNetSocket2* socket) {
  SystemAddress used;
  std::uint16_t mtu = 0;
  RakNetGUID guid;
  in.IgnoreBytes(17);
  // The address is read to get past it and is not used afterwards. A message too short for all
  // three fields is dropped without an answer.
  if (!in.Read(used) || !in.Read(mtu) || !in.Read(guid)) return;
  mtu = ClampMtu(mtu);
  RemoteSystemStruct* by_address = GetRemoteSystemFromSystemAddress(sender, true, true);
  RemoteSystemStruct* by_guid = GetRemoteSystemFromGUID(guid, true);
  BitStream reply;
  WriteHandshakeReply2(&reply, ownGuid_, sender, mtu);
  BitStream out;
  if (by_address != nullptr && by_guid != nullptr) {
    // A repeated request from the same half-open peer gets the same reply again, since the first
    // one may have been lost.
    if (by_address == by_guid && by_address->mode == Unverified) {
      SendUnconnected(socket, sender, reply);
      return;
    }
  }
  // Any other match is refused, so a known guid arriving from a new address does not get a second
  // entry.
  if (by_address != nullptr || by_guid != nullptr) {
    WriteRejection(&out, AlreadyConnected, ownGuid_);
    SendUnconnected(socket, sender, out);
    return;
  }
  // Comes after the repeat check, so a peer that already holds a half-open entry still gets its
  // reply when no more connections are allowed.
  if (!AllowIncomingConnections()) {
    WriteRejection(&out, NoFreeSlots, ownGuid_);
    SendUnconnected(socket, sender, out);
    return;
  }
  bool recent = false;
  AssignSystemAddressToRemoteSystemList(sender, Unverified, socket, &recent, mtu, guid);
  if (recent) {
    WriteRejection(&out, RecentlyConnected, ownGuid_);
    SendUnconnected(socket, sender, out);
    return;
  }
  SendUnconnected(socket, sender, reply);
}

void RakPeer::HandleHandshakeReply2(const SystemAddress& sender, BitStream& in,
                                    RakNetSocket2* socket, TimeUS now) {
  RakNetGUID responder;
  SystemAddress self_seen;
  std::uint16_t mtu = 0;
  bool security = false;
  in.IgnoreBytes(17);
  // A short reply returns before the list is touched, so the attempt stays and its probes
  // continue.
  if (!in.Read(responder) || !in.Read(self_seen) || !in.Read(mtu) || !in.Read(security)) return;
  mtu = ClampMtu(mtu);
  // Off the list, the attempt is this step's to free, also when a step
  // below runs out of memory.
  std::unique_ptr<RequestedConnectionStruct> attempt;
  {
    std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
    for (auto it = requestedConnections_.begin(); it != requestedConnections_.end(); ++it) {
      if ((*it)->address == sender) {
        attempt.reset(*it);
        requestedConnections_.erase(it);
        break;
      }
    }
  }
  // The first reply took the attempt off the list, so a duplicate ends here and sends no second
  // connect request.
  if (attempt == nullptr) return;
  RemoteSystemStruct* entry = GetRemoteSystemFromSystemAddress(sender, true, true);
  bool recent = false;
  if (entry == nullptr) {
    // A socket given to ConnectWithSocket stays with the connection; otherwise it uses the socket
    // the reply came in on.
    entry = AssignSystemAddressToRemoteSystemList(
        sender, Unverified, attempt->socket != nullptr ? attempt->socket : socket, &recent, mtu,
        responder);
  }
  if (!recent) {
    if (entry != nullptr) {
      entry->initiatedLocally = true;
      entry->mode = Requested;
      // A time-out of 0 means the caller set none, and the layer keeps the one it has.
      if (attempt->timeoutMs != 0) entry->reliability.SetTimeoutTime(attempt->timeoutMs);
      BitStream request;
      WriteConnectRequest(&request, ownGuid_, GetTime(), attempt->password,
                          attempt->passwordLength);
      entry->reliability.Send(reinterpret_cast<char*>(request.GetData()),
                              request.GetNumberOfBitsUsed(), PriorityImmediate, Reliable, 0,
                              true, entry->mtu, now, 0);
    } else {
      QueueUserPacket(ConnectFailed, attempt->address, 0xFFFF, responder);
    }
  }
}

void RakPeer::ParseConnectionRequestPacket(RemoteSystemStruct* entry, const unsigned char* data,
                                           std::uint32_t length) {
  // The fixed part is the id, an 8-byte guid, an 8-byte time and one more byte. The check also
  // keeps length - 18 below from wrapping.
  if (length < 18) return;
  BitStream in(const_cast<unsigned char*>(data), length, false);
  RakNetGUID guid;
  Time request_time = 0;
  in.IgnoreBytes(1);
  in.Read(guid);
  in.Read(request_time);
  const std::uint32_t password_length = length - 18;
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(passwordMutex_);
    // The lengths are compared first, so memcmp stays within both buffers. A request of 20 bytes
    // carries a 2-byte password; with no password on either side both lengths are 0 and the
    // request is accepted.
    accepted = password_length == acceptPasswordLength_ &&
               std::memcmp(data + 18, acceptPassword_, password_length) == 0;
  }
  if (accepted) {
    entry->mode = AcceptingRequest;
    OnConnectionRequest(entry, request_time);
    return;
  }
  BitStream out;
  WritePasswordRejected(&out, ownGuid_);
  SendImmediate(reinterpret_cast<char*>(out.GetData()), out.GetNumberOfBitsUsed(),
                PriorityImmediate, Reliable, 0, entry->address, false, false, GetTimeUS(), 0);
  // Set after the rejection has been handed to SendImmediate, which addresses it through this
  // entry.
  entry->mode = CloseWhenSentSilently;
}

void RakPeer::OnConnectionRequest(RemoteSystemStruct* entry, Time request_time) {
  BitStream out;
  // The requester's time is sent back with this side's own, and HandleConnectAccepted passes both
  // to OnConnectedPong as a first ping sample.
  WriteConnectAccepted(&out, entry->address,
                       static_cast<std::uint16_t>(GetRemoteSystemIndex(entry->address)),
                       localAddresses_, request_time, GetTime());
  SendImmediate(reinterpret_cast<char*>(out.GetData()), out.GetNumberOfBitsUsed(),
                PriorityImmediate, ReliableOrdered, 0, entry->address, false, false, GetTimeUS(),
                0);
}

void RakPeer::HandleConnectAccepted(RemoteSystemStruct* entry, unsigned char* data,
                                    std::uint32_t length) {
  // Read before the mode is overwritten. It is true when this side had also accepted a request
  // from the same peer, and the ping at the end is then left out.
  const bool already_connected = entry->mode == AcceptingRequest;
  BitStream in(data, length, false);
  SystemAddress self_seen;
  std::uint16_t index = 0;
  Time echoed = 0;
  Time remote_time = 0;
  in.IgnoreBytes(1);
  in.Read(self_seen);
  in.Read(index);
  // The number of addresses read is fixed by the entry's array and not by the message, so the
  // writer must put in as many or the times behind them are misread.
  for (SystemAddress& address : entry->remoteLocalAddresses) in.Read(address);
  in.Read(echoed);
  in.Read(remote_time);
  OnConnectedPong(echoed, remote_time, entry);
  entry->selfAsSeenByRemote = self_seen;
  entry->mode = Connected;
  NoteExternalAddress(self_seen);
  const SystemAddress address = entry->address;
  // The data is the user's queue's before anything here can run out of
  // memory: it frees what it cannot take.
  QueueUserMessage(data, length * 8, entry);
  BitStream out;
  // Returns the remote time, which gives the other side its own first sample when it handles the
  // confirmation.
  WriteConnectConfirmed(&out, address, localAddresses_, remote_time, GetTime());
  SendImmediate(reinterpret_cast<char*>(out.GetData()), out.GetNumberOfBitsUsed(),
                PriorityImmediate, ReliableOrdered, 0, address, false, false, GetTimeUS(), 0);
  if (!already_connected) PingInternal(address, true, Unreliable);
}

void RakPeer::HandleConnectConfirmed(RemoteSystemStruct* entry, unsigned char* data,
                                     std::uint32_t length) {
  entry->mode = Connected;
  BitStream in(data, length, false);
  SystemAddress self_seen;
  Time echoed = 0;
  Time remote_time = 0;
  in.IgnoreBytes(1);
  in.Read(self_seen);
  // Same layout as the accepted message except that no index comes between the address and the
  // list.
  for (SystemAddress& address : entry->remoteLocalAddresses) in.Read(address);
  in.Read(echoed);
  in.Read(remote_time);
  OnConnectedPong(echoed, remote_time, entry);
  entry->selfAsSeenByRemote = self_seen;
  NoteExternalAddress(self_seen);
  // Queued before the ping, which may run out of memory: the data is the
  // queue's from here.
  QueueUserMessage(data, length * 8, entry);
  PingInternal(entry->address, true, Unreliable);
}

}  // namespace RakNet
