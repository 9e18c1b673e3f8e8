// The update cycle: received datagrams, user commands, connection attempts,
// then every remote system (keep-alive, sending, closing, pings, messages);
// and the pump that runs cycles on whichever thread queued the work.
#include <algorithm>
#include <cstring>
#include <new>

#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/rak_peer.h"

namespace RakNet {

namespace {

// The thread that holds a peer's table for a cycle: sends queued from
// inside that cycle must not pump again (the table lock is not recursive).
thread_local const RakPeer* t_cycle_owner = nullptr;

// Longest wait of the update thread while every connection is idle: the
// published statistics and changed settings catch up within it.
constexpr std::uint32_t kIdleWaitCapMs = 250;
constexpr std::uint32_t kTickMs = 10;
// ACKs go out at the end of a pump once this many data datagrams await them.
constexpr std::uint32_t kAckEveryDatagrams = 4;

}  // namespace

bool RakPeer::RunUpdateCycle(BitStream& scratch) {
  {
    std::lock_guard<std::mutex> table_lock(tableMutex_);
    const RakPeer* outer = t_cycle_owner;
    t_cycle_owner = this;
    try {
      CycleLocked(scratch, true);
      FlushOwedAcksLocked();
    } catch (const std::bad_alloc&) {
      ranOutOfMemory_.store(true);
      t_cycle_owner = outer;
      throw;
    }
    t_cycle_owner = outer;
  }
  if (t_cycle_owner == nullptr) outgoing_.Flush();
  if (workPending_.load()) RequestCycle();
  return true;
}

void RakPeer::RequestCycle() {
  workPending_.store(true);
  if (t_cycle_owner == this) return;
  Pump(false, false);
}

void RakPeer::RequestUpdateThreadCycle() {
  workPending_.store(true);
  // A pumping table holder loops for the work (it reads workPending_ after
  // clearing pumping_, as in Pump); otherwise the update thread is woken.
  if (t_cycle_owner == this || pumping_.load()) return;
  wakeEvent_.SetEvent();
}

void RakPeer::Pump(bool full, bool block) {
  for (;;) {
    if (block) {
      tableMutex_.lock();
    } else if (!tableMutex_.try_lock()) {
      // Ordering (all sequentially consistent): the caller stored
      // workPending_ before this test. A pumping holder clears pumping_
      // before it unlocks and reads workPending_ after, so either we see
      // pumping_ false here or it sees our work and loops.
      if (!pumping_.load()) wakeEvent_.SetEvent();
      return;
    }
    pumping_.store(true);
    const RakPeer* outer = t_cycle_owner;
    t_cycle_owner = this;
    // Work queued meanwhile (a reply sent from a user thread that saw a
    // message this cycle delivered) goes out before the acknowledgements:
    // they are off the round trip's path.
    try {
      do {
        workPending_.store(false);
        CycleLocked(pumpScratch_, full);
        full = false;
      } while (workPending_.load());
      FlushOwedAcksLocked();
    } catch (const std::bad_alloc&) {
      // The table is let go as on the way out; the work left over stays
      // pending for a later cycle.
      ranOutOfMemory_.store(true);
      workPending_.store(true);
      t_cycle_owner = outer;
      pumping_.store(false);
      tableMutex_.unlock();
      throw;
    }
    t_cycle_owner = outer;
    pumping_.store(false);
    tableMutex_.unlock();
    // The datagrams of the cycles leave now that the table is free.
    outgoing_.Flush();
    if (!workPending_.load()) return;
    full = false;
    block = false;
  }
}

void RakPeer::CycleLocked(BitStream& scratch, bool full) {
  // Shutdown sets stopThreads_ and then takes the table once: a pump that
  // comes later finds the flag and leaves the sockets alone.
  if (stopThreads_.load() || remoteSystems_ == nullptr) return;
  const TimeUS now_us = GetTimeUS();
  const TimeMS now = static_cast<TimeMS>(now_us / 1000);

  for (;;) {
    RNS2RecvStruct* record = nullptr;
    {
      std::lock_guard<std::mutex> lock(receivedDatagramsMutex_);
      if (receivedDatagrams_.empty()) break;
      record = receivedDatagrams_.front();
      receivedDatagrams_.pop_front();
    }
    try {
      ProcessNetworkPacket(record->systemAddress, record->data,
                           static_cast<std::uint32_t>(record->bytesRead), record->socket,
                           record->timeRead, scratch);
    } catch (...) {
      // Out of memory part-way: the datagram is lost, not its block.
      DeallocRNS2RecvStruct(record, __FILE__, __LINE__);
      throw;
    }
    DeallocRNS2RecvStruct(record, __FILE__, __LINE__);
  }

  for (;;) {
    BufferedCommandStruct command;
    {
      std::lock_guard<std::mutex> lock(bufferedCommandsMutex_);
      if (bufferedCommands_.empty()) break;
      command = bufferedCommands_.front();
      bufferedCommands_.pop_front();
    }
    switch (command.command) {
      case CommandSend: {
        bool adopted = false;
        try {
          adopted = SendImmediate(command.payload, command.bitCount, command.priority,
                                  command.reliability, command.channel, command.target,
                                  command.broadcast, true, now_us, command.receipt);
        } catch (...) {
          // A send that ran out of memory did not take the payload.
          rakFree_Ex(command.payload, __FILE__, __LINE__);
          throw;
        }
        if (!adopted) rakFree_Ex(command.payload, __FILE__, __LINE__);
        if (command.modeAfterSend != Idle) {
          RemoteSystemStruct* entry = GetRemoteSystem(command.target, true, true);
          if (entry != nullptr) entry->mode = command.modeAfterSend;
        }
        break;
      }
      case CommandClose:
        CloseConnectionInternal(command.target, false, true, static_cast<std::uint8_t>(command.channel),
                                command.priority);
        break;
      case CommandChangeAddress: {
        RemoteSystemStruct* entry = GetRemoteSystemFromGUID(command.target.guid, true);
        if (entry != nullptr) ReferenceRemoteSystem(command.target.systemAddress, entry->tableIndex);
        break;
      }
      case CommandGetSockets:
        AnswerSocketQuery(command);
        break;
    }
  }

  bool attempts = false;
  if (full) {
    {
      std::lock_guard<std::mutex> lock(requestedConnectionsMutex_);
      attempts = !requestedConnections_.empty();
    }
    if (attempts) RequestedConnectionStep(now);
  }

  // The update thread waits for the earliest timer of an idle peer instead
  // of ticking: a datagram or a send runs a cycle on its own thread.
  std::uint32_t wait_ms = kIdleWaitCapMs;
  if (attempts || hasUserUpdateHook_.load()) wait_ms = kTickMs;
  for (std::size_t i = 0; i < activeSystems_.size();) {
    RemoteSystemStruct* entry = activeSystems_[i];
    if (!full && !entry->touched) {
      ++i;
      continue;
    }
    entry->touched = false;
    // Freeing moves the last entry into position i; it is visited in the
    // next cycle.
    if (!StepEntry(entry, now, now_us, scratch)) continue;
    const std::uint32_t idle_ms = IdleWaitMs(entry, now);
    wait_ms = std::min(wait_ms, idle_ms == 0 ? kTickMs : idle_ms);
    ++i;
  }
  // Entries touched after their step (a pong, a ping, a handshake answer)
  // have something to send: the pump runs once more.
  for (const RemoteSystemStruct* entry : activeSystems_) {
    if (entry->touched) {
      workPending_.store(true);
      wait_ms = kTickMs;
      break;
    }
  }
  // The update thread keeps ticking for a while after the last busy cycle:
  // traffic that pauses between messages would otherwise wake it at every
  // message.
  if (wait_ms <= kTickMs) lastBusyMs_ = now;
  if (full) {
    if (TimeMSElapsed(now, lastBusyMs_) < static_cast<std::int32_t>(kIdleWaitCapMs)) {
      wait_ms = kTickMs;
    }
    updateWaitMs_.store(wait_ms);
    longSleep_.store(wait_ms > kTickMs);
  } else if (wait_ms <= kTickMs && longSleep_.load()) {
    // This cycle left a connection busy (data in flight, ACKs owed) while
    // the update thread sleeps long: it must tick for the resend timers.
    longSleep_.store(false);
    wakeEvent_.SetEvent();
  }
}

void RakPeer::FlushOwedAcksLocked() {
  if (stopThreads_.load() || remoteSystems_ == nullptr) return;
  TimeUS now_us = 0;
  for (RemoteSystemStruct* entry : activeSystems_) {
    // Fewer wait for the layer's own ACK delay (Update): one ACK per few
    // datagrams keeps a full window moving, while request and reply
    // traffic is not doubled by an ACK datagram per message. A sender that
    // marked its datagrams as a continuous send may have a window of one
    // or two datagrams (after a back-off): it waits for these ACKs, so they
    // go at once.
    if (entry->reliability.OwedAckDatagrams() < kAckEveryDatagrams &&
        !entry->reliability.OwedAckForContinuousSend()) {
      continue;
    }
    if (now_us == 0) now_us = GetTimeUS();
    entry->reliability.FlushOwedAcks(entry->socket, entry->address, now_us, pumpScratch_);
  }
}

bool RakPeer::StepEntry(RemoteSystemStruct* entry, TimeMS now, TimeUS now_us, BitStream& scratch) {
  const SystemAddress address = entry->address;
  ReliabilityLayer& layer = entry->reliability;
  // Stored times are 32-bit millisecond values: every comparison is
  // modulo 2^32 (TimeMSElapsed), or the cycle would stop keeping links
  // alive, closing half-open entries and pinging once the clock wraps.
  const std::int32_t since_reliable =
      TimeMSElapsed(now, static_cast<TimeMS>(entry->lastReliableSendAt));
  if (entry->mode == Connected && since_reliable > 0 &&
      static_cast<TimeMS>(since_reliable) > layer.GetTimeoutTime() / 2) {
    RakNetStatistics stats;
    layer.GetStatistics(&stats);
    if (stats.messagesAwaitingAck == 0) {
      PingInternal(address, true, Reliable);
      entry->lastReliableSendAt = now;
    }
  }
  layer.Update(entry->socket, address, entry->mtu, now_us, outgoingBandwidthLimit_.load(),
               reliabilityPlugins_, &rnr_, scratch);

  const ConnectMode mode = entry->mode;
  bool close = layer.IsDeadConnection();
  if ((mode == CloseWhenSent || mode == CloseWhenSentSilently) && !layer.IsOutgoingDataWaiting()) {
    close = true;
  }
  if (mode == CloseWhenAcked && (!layer.AreAcksWaiting() || layer.AckTimeout(now))) close = true;
  if ((mode == Requested || mode == AcceptingRequest || mode == Unverified) &&
      TimeMSElapsed(now, static_cast<TimeMS>(entry->connectedAt)) > 10000) {
    close = true;
  }
  if (close) {
    if (mode == CloseWhenSent || mode == CloseWhenAcked || mode == Requested ||
        mode == Connected) {
      const unsigned char id =
          mode == Requested ? ConnectFailed : (mode == Connected ? ConnectionLost : DisconnectNotice);
      QueueUserPacket(id, address, entry->tableIndex, entry->remoteGuid);
    }
    FreeEntry(entry);
    return false;
  }
  const bool ping_due = TimeMSElapsed(now, static_cast<TimeMS>(entry->nextPingAt)) > 0;
  if (entry->mode == Connected && ping_due &&
      (pingRegularly_.load() || entry->lowestPingMs == 0xFFFF)) {
    entry->nextPingAt = static_cast<TimeMS>(now + 5000);
    PingInternal(address, true, Unreliable);
  } else if (ping_due) {
    // Kept just due, so that it never ages past half the 32-bit range and
    // turns into a time in the future.
    entry->nextPingAt = static_cast<TimeMS>(now - 1);
  }
  // Owed ACKs go at the end of the pump (FlushOwedAcksLocked), after the
  // messages went to the user and after any reply: sent first, they would
  // delay both by a system call.
  TakeMessages(entry, now_us, scratch);
  return entry->inUse.load();
}

std::uint32_t RakPeer::IdleWaitMs(const RemoteSystemStruct* entry, TimeMS now) const {
  if (entry->mode != Connected || entry->touched || !entry->reliability.IsIdle()) return 0;
  // Due once the elapsed time passes the threshold (strictly), hence + 1.
  const auto until = [now](Time at) -> std::uint32_t {
    const std::int32_t left = TimeMSElapsed(static_cast<TimeMS>(at), now);
    return left < 0 ? 1 : static_cast<std::uint32_t>(left) + 1;
  };
  std::uint32_t wait = until(entry->lastReliableSendAt + entry->reliability.GetTimeoutTime() / 2);
  if (pingRegularly_.load() || entry->lowestPingMs == 0xFFFF) {
    wait = std::min(wait, until(entry->nextPingAt));
  }
  return wait;
}

void RakPeer::TakeMessages(RemoteSystemStruct* entry, TimeUS now_us, BitStream& scratch) {
  (void)scratch;
  for (;;) {
    if (!entry->inUse.load()) return;
    unsigned char* data = nullptr;
    const std::uint32_t bits = entry->reliability.Receive(&data);
    if (bits == 0 || data == nullptr) {
      if (data != nullptr) rakFree_Ex(data, __FILE__, __LINE__);
      return;
    }
    const std::uint32_t length = (bits + 7) / 8;
    const unsigned char id = data[0];
    if (id == ConnectFailed) {
      rakFree_Ex(data, __FILE__, __LINE__);
      return;
    }
    if (entry->mode == Unverified) {
      if (id == ConnectRequest) {
        try {
          ParseConnectionRequestPacket(entry, data, length);
        } catch (...) {
          // The answer ran out of memory: the request is lost, not its data.
          rakFree_Ex(data, __FILE__, __LINE__);
          throw;
        }
        rakFree_Ex(data, __FILE__, __LINE__);
        continue;
      }
      // Anything else before the request is a peer that skips the
      // handshake: drop it and keep it out for a while.
      rakFree_Ex(data, __FILE__, __LINE__);
      char ip[32];
      entry->address.ToString(false, ip);
      const TimeMS ban_ms = entry->reliability.GetTimeoutTime();
      FreeEntry(entry);
      AddToBanList(ip, ban_ms);
      return;
    }
    // keep: the data went to a handler or the user's queue, which free it
    // (also when they run out of memory).
    bool keep = false;
    try {
      switch (id) {
        case ConnectRequest:
          if (entry->mode == Requested) {
            ParseConnectionRequestPacket(entry, data, length);
          } else if (length >= 17) {
            Time request_time = 0;
            BitStream in(data, length, false);
            in.IgnoreBytes(9);
            in.Read(request_time);
            OnConnectionRequest(entry, request_time);
          }
          break;
        case ConnectConfirmed:
          if (length > 23 && entry->mode == AcceptingRequest) {
            keep = true;
            HandleConnectConfirmed(entry, data, length);
          }
          break;
        case ConnectedPong:
          if (length == 17) {
            BitStream in(data, length, false);
            Time ping_time = 0;
            Time remote_time = 0;
            in.IgnoreBytes(1);
            in.Read(ping_time);
            in.Read(remote_time);
            OnConnectedPong(ping_time, remote_time, entry);
          }
          break;
        case ConnectedPing:
          if (length == 9) {
            BitStream in(data, length, false);
            Time ping_time = 0;
            in.IgnoreBytes(1);
            in.Read(ping_time);
            BitStream out;
            WriteConnectedPong(&out, ping_time, GetTime());
            SendImmediate(reinterpret_cast<char*>(out.GetData()), out.GetNumberOfBitsUsed(),
                          PriorityImmediate, Unreliable, 0, entry->address, false, false,
                          GetTimeUS(), 0);
          }
          break;
        case DisconnectNotice:
          entry->mode = CloseWhenAcked;
          break;
        case PasswordRejected:
          if (entry->mode == Requested) {
            keep = true;
            QueueUserMessage(data, bits, entry);
            entry->mode = CloseWhenSentSilently;
          }
          break;
        case ConnectAccepted:
          if (length > 25 && (entry->mode == Requested || entry->mode == AcceptingRequest)) {
            keep = true;
            HandleConnectAccepted(entry, data, length);
          }
          break;
        default:
          if (id == ReceiptAcked || id == ReceiptLost || id >= Timestamped) {
            keep = true;
            QueueUserMessage(data, bits, entry);
          }
          break;
      }
    } catch (...) {
      if (!keep) rakFree_Ex(data, __FILE__, __LINE__);
      throw;
    }
    if (!keep) rakFree_Ex(data, __FILE__, __LINE__);
  }
  (void)now_us;
}

void RakPeer::PingInternal(const SystemAddress& target, bool send_now,
                           PacketReliability reliability) {
  if (!IsActive()) return;
  BitStream out;
  WriteConnectedPing(&out, GetTime());
  if (send_now) {
    SendImmediate(reinterpret_cast<char*>(out.GetData()), out.GetNumberOfBitsUsed(),
                  PriorityImmediate, reliability, 0, target, false, false, GetTimeUS(), 0);
  } else {
    SendBuffered(reinterpret_cast<char*>(out.GetData()), out.GetNumberOfBitsUsed(),
                 PriorityImmediate, reliability, 0, target, false, Idle, 0);
  }
}

void RakPeer::OnConnectedPong(Time ping_time, Time remote_time, RemoteSystemStruct* entry) {
  const Time t = GetTime();
  const Time ping = t > ping_time ? t - ping_time : 0;
  PingSample& sample = entry->pingSamples[entry->nextPingSample];
  sample.pingMs = static_cast<std::uint16_t>(ping);
  sample.clockDifferential = remote_time - ping_time / 2 - t / 2;
  if (entry->lowestPingMs == 0xFFFF || entry->lowestPingMs > ping) {
    entry->lowestPingMs = static_cast<std::uint16_t>(ping);
  }
  entry->nextPingSample = entry->nextPingSample == 4 ? 0 : entry->nextPingSample + 1;
}

void RakPeer::QueueUserPacket(unsigned char id, const SystemAddress& address,
                              std::uint16_t index, const RakNetGUID& guid) {
  // Out of memory throws, as the queue's does: a notice lost without a word
  // would leave the owner waiting on a connection that is gone.
  Packet* packet = AllocPacket(1);
  if (packet == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  packet->data[0] = id;
  packet->systemAddress = address;
  packet->systemAddress.systemIndex = index;
  packet->guid = guid;
  packet->guid.systemIndex = index;
  PushBackPacket(packet, false);
}

void RakPeer::QueueUserMessage(unsigned char* data, std::uint32_t bits, RemoteSystemStruct* entry) {
  // Takes `data` either way; out of memory throws, as the queue's does.
  Packet* packet = AllocPacket((bits + 7) / 8, data);
  if (packet == nullptr) {
    rakFree_Ex(data, __FILE__, __LINE__);
    ThrowOutOfMemory(__FILE__, __LINE__);
  }
  packet->bitSize = bits;
  packet->systemAddress = entry->address;
  packet->systemAddress.systemIndex = entry->tableIndex;
  packet->guid = entry->remoteGuid;
  packet->guid.systemIndex = entry->tableIndex;
  PushBackPacket(packet, false);
}

}  // namespace RakNet
