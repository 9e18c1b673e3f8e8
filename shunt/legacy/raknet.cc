/*
 * Runs one peer of the RakNet library behind the Transport interface. Connect or Listen starts the
 * peer; AwaitConnection then polls it for the handshake packet, publishes the remote address and
 * starts the metrics thread. From then on Send passes payloads through the insert hook to
 * SendList, and Recv turns packets into messages or into flags that end the stream. Shutdown sets
 * atomic flags which the polling loops test, and that is how a call blocked on another thread
 * ends. Connect, Listen or Accept has to succeed before the calls that depend on it, and a
 * transport connects at most once.
 */
#include "shunt/legacy/raknet.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "external/raknet/Source/rak_peer.h"
#include "foundations/basic_timeout.h"
#include "foundations/isprintf.h"
#include "foundations/metric_declaration.h"
#include "foundations/library_thread.h"
#include "shunt/legacy/stream_marks.h"

namespace quendalith::shunt::transport {
namespace {

using logging::Category;
using logging::Level;
using detail::MetricRegistrar;
using detail::TagOf;

const GaugeMetric<RakNet> kReceiveBufferSize{"raknet_receive_buffer_size"};
const GaugeMetric<RakNet> kSendBufferSize{"raknet_send_buffer_size"};
// The double gauges work through an id: the registrar is given its address, and UpdateMetrics
// hands the id to SetGauge. The GaugeMetric objects above and below are set directly instead.
std::uint64_t send_buffer_bytes_id = 0;
[[maybe_unused]] const MetricRegistrar kSendBufferSizeBytes = MetricRegistrar::GaugeDouble(
    &send_buffer_bytes_id, "raknet_send_buffer_size_bytes", TagOf<RakNet>());
const GaugeMetric<RakNet> kResendBufferSize{"raknet_resend_buffer_size"};
const GaugeMetric<RakNet> kResendBufferSizeBytes{"raknet_resend_buffer_size_bytes"};
std::uint64_t loss_last_second_id = 0;
[[maybe_unused]] const MetricRegistrar kPacketLossLastSecond = MetricRegistrar::GaugeDouble(
    &loss_last_second_id, "raknet_packet_loss_last_second", TagOf<RakNet>());
std::uint64_t loss_lifetime_id = 0;
[[maybe_unused]] const MetricRegistrar kPacketLossLifetime = MetricRegistrar::GaugeDouble(
    &loss_lifetime_id, "raknet_packet_loss_lifetime", TagOf<RakNet>());
std::uint64_t last_ping_id = 0;
[[maybe_unused]] const MetricRegistrar kLastPingSeconds = MetricRegistrar::GaugeDouble(
    &last_ping_id, "raknet_last_ping_seconds", TagOf<RakNet>());
const GaugeMetric<RakNet> kCongestionLimit{"raknet_congestion_control_bytes_per_second_limit"};
const GaugeMetric<RakNet> kBandwidthLimit{"raknet_outgoing_bandwidth_bytes_per_second_limit"};

constexpr auto kSendPriority = static_cast<::RakNet::PacketPriority>(2);        // medium
// Used for the peer's Shutdown calls, where it is the priority of the disconnection notice.
constexpr auto kNoticePriority = static_cast<::RakNet::PacketPriority>(3);      // low
constexpr auto kReliableOrdered = static_cast<::RakNet::PacketReliability>(3);
// Upper bound on how long a full shutdown may block; a deadline given to LimitShutdown can shorten
// it.
constexpr std::uint32_t kFullShutdownBlockMs = 1000;
// SendList takes its lengths and its count as int, so SendInternal checks both against this before
// casting; a larger value would not survive the cast.
constexpr std::uint64_t kMaxSpanLength = INT_MAX;

// These are compared with the first byte of a received packet, so they have to agree with the
// message numbering of the bundled library.
constexpr std::uint8_t kConnectionRequestAccepted = 16;
constexpr std::uint8_t kConnectionAttemptFailed = 17;
constexpr std::uint8_t kNewIncomingConnection = 19;
constexpr std::uint8_t kNoFreeIncomingConnections = 20;
constexpr std::uint8_t kDisconnectionNotification = 21;
constexpr std::uint8_t kConnectionLost = 22;
constexpr std::uint8_t kConnectionBanned = 23;
constexpr std::uint8_t kInvalidPassword = 24;
constexpr std::uint8_t kConnectedTooRecently = 26;

}  // namespace

ErrorT<ErrorCode> RakNetStartupError(int result) {
  // For example 5 falls to the second branch and is reported as TRANSPORT, with the number kept in
  // the text.
  const ErrorCode code = result == 4 || result == 8 ? ErrorCode::INVALID_ARGUMENT
                                                    : ErrorCode::TRANSPORT;
  return MakeError(code, qsl::isprintf("RakNet startup failed with code: %d", result));
}

ErrorT<ErrorCode> RakNetConnectAttemptError(std::uint8_t id) {
  if (id == kConnectionAttemptFailed) {
    return MakeError(ErrorCode::TRANSPORT, "failed to establish RakNet connection");
  }
  if (id == kNoFreeIncomingConnections || id == kConnectionBanned || id == kInvalidPassword ||
      id == kConnectedTooRecently) {
    return MakeError(ErrorCode::REMOTE_SHUTDOWN,
                     qsl::isprintf("RakNet connection attempt rejected with message ID %u",
                                   static_cast<unsigned>(id)));
  }
  // Also reached by ids that are known elsewhere but answer no attempt: 21 gives "unexpected
  // packet ID 21".
  return MakeError(ErrorCode::TRANSPORT,
                   qsl::isprintf("RakNet connection attempt failed with unexpected packet ID %u",
                                 static_cast<unsigned>(id)));
}

// The peer instance is created here and destroyed in the destructor, so the methods use peer_
// without testing it. It opens no socket until Startup.
RakNet::RakNet(const RakNetParameters& parameters, const ThreadAffinityParameters& affinity,
               const logging::Logger& logger, InternalMetrics& metrics, InsertFunction insert,
               ExtractFunction extract)
    : parameters_(parameters),
      affinity_(affinity),
      logger_(logger),
      insert_(std::move(insert)),
      extract_(std::move(extract)),
      metrics_(metrics),
      peer_(::RakNet::RakPeerInterface::GetInstance()) {
  metrics_.EnableFor<RakNet>();
}

// The order matters. Shutdown comes first so that the flags are set and the peer is stopped, then
// the metrics thread is joined, and the instance goes last because that thread queries it. Calls
// still running on other threads are not waited for, so callers must have left them before.
RakNet::~RakNet() {
  Shutdown(ShutdownType::kBoth);
  {
    // Setting the flag under the mutex keeps the notification from falling between the thread's
    // test of it and its wait, which would make the join take up to a second.
    std::lock_guard lock(metrics_mutex_);
    stop_metrics_ = true;
  }
  metrics_wakeup_.notify_all();
  // A transport that never connected has no thread to join; destroying a joinable std::thread
  // would terminate the program.
  if (metrics_thread_.joinable()) metrics_thread_.join();
  ::RakNet::RakPeerInterface::DestroyInstance(peer_);
}

TransportResult RakNet::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("RakNet::Connect to %s with timeout %llu ms", address.string().c_str(),
                         static_cast<unsigned long long>(timeout_ms));
  });
  if (listening_.load() || connected_remote_.load() != nullptr) {
    return Fail(KTransportAlreadyInUse());
  }
  // One deadline covers the start-up, the peer's attempt and the polling: if Startup takes 40 of
  // 10000 ms, about 9960 are left for the rest.
  const BasicTimeout<> deadline(timeout_ms);
  const qsl::string host = address.address_string();
  ::RakNet::SocketDescriptor descriptor;
  logger_.Log(Category::kNetStatus, Level::kInfo, "calling RakPeerInterface::Startup");
  {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // free when the lines are written, on the early returns too.
    logging::DeferredLog log(logger_);  // written once the lock is released
    std::lock_guard lock(peer_mutex_);
    const int started = peer_->Startup(1, &descriptor, 1, -99999);
    if (started != 0) return DeferTransportError(log, RakNetStartupError(started));
    log.Add(Category::kNetStatus, Level::kInfo, "calling RakPeerInterface::Connect");
    // The peer takes a 32-bit time. Without the clamp 5000000000 ms would wrap to 705032704.
    const std::uint64_t left = std::min<std::uint64_t>(deadline.time_remaining_ms(), UINT32_MAX);
    // Sends up to 3 attempts, 1000 ms apart, and returns without waiting. A result of 0 means that
    // the attempt has begun; its outcome arrives as a packet that AwaitConnection reads.
    const int result = peer_->Connect(host.c_str(), address.port(), "", 0, nullptr, 0, 3, 1000,
                                      static_cast<::RakNet::TimeMS>(left));
    if (result != 0) {
      // Code 2 is the library's answer for a host it cannot resolve, hence the separate error
      // code.
      return DeferTransportError(
          log, MakeError(result == 2 ? ErrorCode::RESOLUTION : ErrorCode::TRANSPORT,
                         qsl::isprintf("RakNet connection attempt failed with code: %d", result)));
    }
  }
  // Called after the block above has released peer_mutex_, which AwaitConnection locks again and
  // which is not recursive.
  return AwaitConnection(Role::kConnect, deadline.time_remaining_ms());
}

TransportResult RakNet::Listen(const netcore::Address& address) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo,
                      [&] { return qsl::string("RakNet::Listen on ") + address.string(); });
  if (listening_.load() || connected_remote_.load() != nullptr) {
    return Fail(KTransportAlreadyInUse());
  }
  ::RakNet::SocketDescriptor descriptor;
  descriptor.port = address.port();
  const qsl::string host = address.address_string();
  // Leaves room for the terminator: a host longer than the descriptor's array is cut to fit it.
  const std::size_t copied = std::min(host.size(), sizeof descriptor.hostAddress - 1);
  std::memcpy(descriptor.hostAddress, host.data(), copied);
  descriptor.hostAddress[copied] = '\0';
  // 2 and 10 are the Linux values of AF_INET and AF_INET6; 0 leaves the family unspecified.
  switch (address.family()) {
    case netcore::Address::Family::IPV4: descriptor.addressFamily = 2; break;
    case netcore::Address::Family::IPV6: descriptor.addressFamily = 10; break;
    default: descriptor.addressFamily = 0; break;
  }
  logger_.Log(Category::kNetStatus, Level::kInfo, "calling RakPeerInterface::Startup");
  // Kept outside the locked block because Fail logs at once and must not run under peer_mutex_.
  int started = 0;
  {
    std::lock_guard lock(peer_mutex_);
    started = peer_->Startup(1, &descriptor, 1, -99999);
    // Lets one client in. With a maximum of 0 the peer would refuse each attempt with message 20.
    if (started == 0) peer_->SetMaximumIncomingConnections(1);
  }
  if (started != 0) return Fail(RakNetStartupError(started));
  logger_.Log(Category::kNetStatus, Level::kInfo, "RakNet::Listen successful");
  // Set after the socket is bound, so that Accept and listening_port see a started peer. A failed
  // Startup leaves it false.
  listening_.store(true);
  return {};
}

std::uint16_t RakNet::listening_port() {
  if (!listening_.load()) return 0;
  std::lock_guard lock(peer_mutex_);
  return peer_->GetMyBoundAddress(0).GetPort();
}

TransportResult RakNet::Accept(std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("RakNet::Accept with timeout %llu ms",
                         static_cast<unsigned long long>(timeout_ms));
  });
  // Tested before listening_ so that a transport connected through Connect reports "already in
  // use" and not "not listening".
  if (connected_remote_.load() != nullptr) return Fail(KTransportAlreadyInUse());
  if (!listening_.load()) return Fail(KTransportNotListening());
  return AwaitConnection(Role::kAccept, timeout_ms);
}

// Handles at most one packet a round and tests the deadline at the end of it, so even a timeout of
// 0 polls the peer once. When connecting, the first packet that is not an acceptance ends the
// attempt; when accepting, other packets are dropped and the polling goes on.
TransportResult RakNet::AwaitConnection(Role role, std::uint64_t timeout_ms) {
  const BasicTimeout<> deadline(timeout_ms);
  const bool connecting = role == Role::kConnect;
  for (;;) {
    // Takes both flags, so a send shutdown alone does not end the wait. It catches a shutdown made
    // before the call or during the sleep; one made while a packet was being polled is caught
    // further down with its own text. Both carry LOCAL_SHUTDOWN.
    if (send_shut_down_.load() && receive_shut_down_.load()) return Fail(KTransportWasShutdown());
    logger_.Log(Category::kNetStatus, Level::kInfo, "calling initial RakPeerInterface::Receive");
    {
      logging::DeferredLog log(logger_);  // written once the lock is released
      // A unique_lock, because the success path has to release it early to log and to start the
      // metrics thread.
      std::unique_lock lock(peer_mutex_);
      ::RakNet::Packet* packet = peer_->Receive();
      if (packet == nullptr) {
        log.Add(Category::kNetStatus, Level::kInfo,
                "initial RakPeerInterface::Receive returned no packet");
      } else if (packet->length == 0) {
        log.Add(Category::kNetStatus, Level::kInfo,
                "initial RakPeerInterface::Receive returned zero-length packet");
        peer_->DeallocatePacket(packet);
      } else {
        const std::uint8_t id = packet->data[0];
        // Formatting and queuing the line can throw, and the packet is a raw pointer that must go
        // back to the peer, so it is freed before the exception leaves.
        try {
          log.Add(Category::kNetStatus, Level::kInfo,
                  qsl::isprintf("initial RakPeerInterface::Receive returned packet with message "
                                "identifier %u",
                                static_cast<unsigned>(id)));
        } catch (...) {
          peer_->DeallocatePacket(packet);
          throw;
        }
        if (id == (connecting ? kConnectionRequestAccepted : kNewIncomingConnection)) {
          ::RakNet::AddressOrGUID remote;
          // With the GUID unassigned the library looks the remote up by its system address.
          remote.guid = ::RakNet::UNASSIGNED_RAKNET_GUID;
          remote.systemAddress = packet->systemAddress;
          // The address has been copied by now; the packet must not be read after this.
          peer_->DeallocatePacket(packet);
          MarkConnected(remote);
          // From here on lines are written directly. Flush puts the deferred ones out first, so
          // that they precede the success line, and the metrics thread starts after MarkConnected
          // because UpdateMetrics dereferences the published remote.
          lock.unlock();
          log.Flush();
          StartUpdatingInternalMetrics();
          logger_.Log(Category::kNetStatus, Level::kInfo,
                      connecting ? "RakNet::Connect successful" : "RakNet::Accept successful");
          return {};
        }
        peer_->DeallocatePacket(packet);
        if (connecting) {
          // Stops the peer that Connect started, without waiting: there is no connection whose
          // data would have to go out.
          peer_->Shutdown(0, 0, kNoticePriority);
          return DeferTransportError(log, RakNetConnectAttemptError(id));
        }
      }
    }
    if (send_shut_down_.load() && receive_shut_down_.load()) {
      return Fail(MakeError(ErrorCode::LOCAL_SHUTDOWN, connecting
                                                           ? "shutdown called during connect"
                                                           : "shutdown called during accept"));
    }
    // The lock's scope has ended, so Shutdown can take the mutex during the pause.
    if (parameters_.polling_sleep_ms != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(parameters_.polling_sleep_ms));
    }
    if (deadline.expired()) {
      // A timed-out Connect stops its peer. A timed-out Accept leaves it listening, so Accept may
      // be called again.
      if (connecting) {
        {
          std::lock_guard lock(peer_mutex_);
          peer_->Shutdown(0, 0, kNoticePriority);
        }
        return Fail(MakeError(ErrorCode::TIMEOUT, "timed out while establishing RakNet connection"));
      }
      return Fail(
          MakeError(ErrorCode::TIMEOUT, "timed out while waiting for incoming RakNet connection"));
    }
  }
}

// Runs under peer_mutex_, from AwaitConnection alone.
void RakNet::MarkConnected(const ::RakNet::AddressOrGUID& remote) {
  remote_ = qsl::make_unique<::RakNet::AddressOrGUID>(remote);
  // The atomic pointer is what tells Send and Recv that there is a connection. It is stored once
  // the object is complete and is not cleared later, so a reader can use it without a lock until
  // the destructor.
  connected_remote_.store(remote_.get());
  peer_->SetTimeoutTime(parameters_.connection_timeout_ms, remote_->systemAddress);
  // Regular pings keep the value behind raknet_last_ping_seconds current.
  peer_->SetOccasionalPing(true);
}

TransportResult RakNet::Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream) {
  // Stream 40 gives k = 9: the insert hook sees 9 and the message goes on channel 10.
  const auto k = static_cast<std::uint8_t>(stream % kStreamCount);
  auto sent = SendInternal(data, length, static_cast<std::uint8_t>(k + 1), k);
  if (!sent.ok()) return Fail(sent.error());
  return sent;
}

// Channel and stream are separate because an end marker goes on an ordinary channel but carries
// the marker's stream number. Errors are returned unlogged; Send logs them through Fail, Shutdown
// through its deferred log.
TransportResult RakNet::SendInternal(const std::uint8_t* data, std::uint64_t length,
                                     std::uint8_t channel, std::uint8_t stream) {
  const ::RakNet::AddressOrGUID* remote = connected_remote_.load();
  if (remote == nullptr) return KTransportNotConnected();
  // Has to live until SendList returns, since its pointers may refer to storage it owns.
  InsertResult inserted;
  if (insert_) {
    inserted = insert_(data, length, stream);
  } else {
    inserted.pointers.push_back(data);
    inserted.lengths.push_back(length);
  }
  // The loop below reads both lists with one index, so unequal sizes would run past the shorter
  // one.
  if (inserted.pointers.size() != inserted.lengths.size()) {
    return MakeError(ErrorCode::PAYLOAD, "insert function returned invalid result");
  }
  static const std::uint8_t prefix = kMessageIdentifier;
  // One more span for the identifier byte; an empty message therefore still sends a packet.
  const std::size_t count = inserted.pointers.size() + 1;
  if (count > kMaxSpanLength) return KMessageTooLarge();
  qsl::vector<const char*> pointers;
  qsl::vector<int> lengths;
  pointers.reserve(count);
  lengths.reserve(count);
  pointers.push_back(reinterpret_cast<const char*>(&prefix));
  lengths.push_back(1);
  for (std::size_t i = 0; i < inserted.pointers.size(); ++i) {
    if (inserted.lengths[i] > kMaxSpanLength) return KMessageTooLarge();
    pointers.push_back(reinterpret_cast<const char*>(inserted.pointers[i]));
    lengths.push_back(static_cast<int>(inserted.lengths[i]));
  }
  // Tested after the hook has run, close to the actual send. Shutdown depends on this test coming
  // out false while it sends the end markers, and so it sets the flag after them.
  if (send_shut_down_.load()) return KTransportWasShutdown();
  if (connection_lost_.load()) return MakeError(ErrorCode::TRANSPORT, "RakNet connection lost");
  // The false means no broadcast: the message goes to this remote. A receipt of 0 means that the
  // peer did not take it.
  const std::uint32_t receipt =
      peer_->SendList(pointers.data(), lengths.data(), static_cast<int>(count), kSendPriority,
                      kReliableOrdered, static_cast<char>(channel), *remote, false, 0);
  if (receipt == 0) return MakeError(ErrorCode::PAYLOAD, "failed writing RakNet message");
  return {};
}

// Blocks until there is a message or a reason to stop. The reasons are examined when the peer has
// no packet left, so messages received before a shutdown or a lost connection are delivered first.
Result<Message, ErrorCode> RakNet::Recv() {
  if (connected_remote_.load() == nullptr) return Fail(KTransportNotConnected());
  logging::DeferredLog log(logger_);  // written once the lock is released
  std::unique_lock lock(peer_mutex_);
  for (;;) {
    ::RakNet::Packet* packet = peer_->Receive();
    if (packet == nullptr) {
      // The order decides which error is reported when several hold: a local shutdown wins over
      // the remote's end, and that over a lost connection.
      if (receive_shut_down_.load()) return DeferTransportError(log, KTransportWasShutdown());
      // Order holds within a channel, so a marker on channel 1 says nothing about channel 2. The
      // stream has ended when all 31 have been counted.
      if (ended_channels_ >= kStreamCount) return DeferTransportError(log, KTransportRemotePeerShutdown());
      if (remote_disconnected_.load()) return DeferTransportError(log, KTransportRemotePeerShutdown());
      if (connection_lost_.load()) {
        return DeferTransportError(log, MakeError(ErrorCode::TRANSPORT, "RakNet connection lost"));
      }
      if (metrics_out_of_memory_.load() || peer_->RanOutOfMemory()) {
        return DeferTransportError(log, MakeError(ErrorCode::PAYLOAD, "out of memory"));
      }
      // Never sleep holding the lock: Shutdown needs it to end the wait.
      lock.unlock();
      if (parameters_.polling_sleep_ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(parameters_.polling_sleep_ms));
      }
      lock.lock();
      continue;
    }
    if (packet->length == 0) {
      peer_->DeallocatePacket(packet);
      continue;
    }
    switch (packet->data[0]) {
      // This and the next case just record the event. The loop goes on, and the error is returned
      // once the queue is empty.
      case kDisconnectionNotification:
        remote_disconnected_.store(true);
        break;
      case kConnectionLost:
        connection_lost_.store(true);
        break;
      case kMessageIdentifier: try {
        ExtractResult extracted;
        if (extract_) {
          // Skips the identifier byte. The length is at least 1 here, so the subtraction gives 0
          // for an empty message and cannot wrap.
          extracted = extract_(packet->data + 1, packet->length - 1);
        } else {
          extracted.pointers.push_back(packet->data + 1);
          extracted.lengths.push_back(packet->length - 1);
        }
        if (extracted.pointers.size() != extracted.lengths.size()) {
          peer_->DeallocatePacket(packet);
          return DeferTransportError(
              log, MakeError(ErrorCode::PAYLOAD, "extract function returned invalid result"));
        }
        // Counted and then freed after the switch; the caller sees nothing of it.
        if (extracted.stream == legacy::kEndMarkerStream) {
          ++ended_channels_;
          break;
        }
        Message message;
        message.stream = extracted.stream;
        for (std::size_t i = 0; i < extracted.pointers.size(); ++i) {
          // The spans may point into the packet, so their bytes are copied before it goes back to
          // the peer.
          message.payload.insert(message.payload.end(), extracted.pointers[i],
                                 extracted.pointers[i] + extracted.lengths[i]);
        }
        peer_->DeallocatePacket(packet);
        return message;
      } catch (...) {
        peer_->DeallocatePacket(packet);
        throw;
      }
      default:
        break;
    }
    peer_->DeallocatePacket(packet);
  }
}

void RakNet::Shutdown(ShutdownType type) {
  // Out of memory costs a log line or the end markers, never the shutdown:
  // Recv ends on the flags set here, and a caller out of memory relies on
  // that (its connection's end is waited for).
  const auto quietly = [](auto&& step) noexcept {
    try {
      step();
    } catch (const std::bad_alloc&) {
    }
  };
  quietly([&] {
    logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
      return qsl::string("RakNet::Shutdown with type ") + ShutdownTypeName(type);
    });
  });
  // Lines wait for the lock's release; a line without memory is dropped.
  logging::DeferredLog log(logger_);
  // Held to the end, including the blocking call to the peer, so a Recv on another thread may wait
  // here for up to block_ms.
  std::lock_guard lock(peer_mutex_);
  if (type == ShutdownType::kSend) {
    // A repeated send shutdown sends no second set of markers. If receiving is closed already,
    // none are sent either: the full shutdown follows below and its disconnection notice ends the
    // remote's stream.
    if (!send_closed_ && !receive_closed_) {
      for (std::uint8_t s = 0; s < kStreamCount; ++s) {
        // A failure is logged; the other channels still get their marker.
        quietly([&] {
          log.Add(Category::kNetStatus, Level::kInfo,
                  qsl::isprintf("sending empty shutdown message on stream %u",
                                static_cast<unsigned>(s)));
          // The marker follows the channel's earlier messages in order, so it arrives after them.
          // Without a connection this fails for each channel, and that is logged.
          auto sent = SendInternal(nullptr, 0, static_cast<std::uint8_t>(s + 1),
                                   legacy::kEndMarkerStream);
          if (!sent.ok()) (void)DeferTransportError(log, sent.error());
        });
      }
    }
    send_shut_down_.store(true);
  }
  if (type == ShutdownType::kReceive) receive_shut_down_.store(true);
  // The flags add up over calls: kSend followed by kReceive reaches the full shutdown just as
  // kBoth does.
  send_closed_ |= ShutsSend(type);
  receive_closed_ |= ShutsReceive(type);
  if (send_closed_ && receive_closed_) {
    std::uint32_t block_ms = kFullShutdownBlockMs;
    {
      std::lock_guard limit_lock(limit_mutex_);
      if (shutdown_limit_) {
        // With 250 ms left the peer blocks for at most 250 instead of 1000. The minimum is taken
        // in 64 bits, so the cast loses nothing.
        block_ms = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(block_ms, shutdown_limit_->time_remaining_ms()));
      }
    }
    quietly([&] {
      log.Add(Category::kNetStatus, Level::kInfo,
              qsl::isprintf("calling RakPeerInterface::Shutdown with timeout %u ms", block_ms));
    });
    // Gives messages still queued, and the disconnection notice, up to block_ms to go out.
    quietly([&] { peer_->Shutdown(block_ms, 0, kNoticePriority); });
    send_shut_down_.store(true);
    receive_shut_down_.store(true);
    quietly([&] { log.Add(Category::kNetStatus, Level::kInfo, "RakNet::Shutdown successful"); });
  }
}

// Has its own mutex, so it does not wait for a Shutdown that holds peer_mutex_. The limit is read
// once per full shutdown, so a change made during the blocking call comes too late for it; nullopt
// removes the limit.
void RakNet::LimitShutdown(std::optional<Timeout> deadline) {
  std::lock_guard lock(limit_mutex_);
  shutdown_limit_ = deadline;
}

void RakNet::StartUpdatingInternalMetrics() {
  const auto loop = [this] {
    for (;;) {
      // Publishes at once and then after each wait. It runs without metrics_mutex_, so the
      // destructor can set the stop flag while the peer is being queried.
      UpdateMetrics();
      std::unique_lock lock(metrics_mutex_);
      const auto until = std::chrono::system_clock::now() + std::chrono::seconds(1);
      // True just when stop_metrics_ is set; a time-out gives false and starts the next round, and
      // a spurious wake-up goes back to waiting.
      if (metrics_wakeup_.wait_until(lock, until, [this] { return stop_metrics_; })) return;
    }
  };
  // Out of memory ends the metrics and, through Recv, the connection.
  metrics_thread_ = std::thread([this, loop] {
    quendalith::detail::RunLibraryThread(affinity_.send_threads_affinity_mask, loop,
                             [this]() noexcept { metrics_out_of_memory_.store(true); });
  });
}

// Needs a published remote, which is why the thread is started after MarkConnected.
void RakNet::UpdateMetrics() {
  const ::RakNet::AddressOrGUID& remote = *connected_remote_.load();
  ::RakNet::RakNetStatistics statistics;
  peer_->GetStatistics(remote.systemAddress, &statistics);
  const std::uint32_t receive_buffer = peer_->GetReceiveBufferSize();
  const int ping = peer_->GetLastPing(remote);
  std::uint64_t queued = 0;
  double queued_bytes = 0;
  // The library counts its send queue by priority; the gauges show the sum.
  for (unsigned i = 0; i < ::RakNet::NumberOfPriorities; ++i) {
    queued += statistics.messagesQueued[i];
    queued_bytes += statistics.bytesQueued[i];
  }
  kReceiveBufferSize.Set(metrics_, receive_buffer);
  kSendBufferSize.Set(metrics_, queued);
  metrics_.SetGauge(send_buffer_bytes_id, queued_bytes);
  kResendBufferSize.Set(metrics_, statistics.messagesAwaitingAck);
  kResendBufferSizeBytes.Set(metrics_, statistics.bytesAwaitingAck);
  metrics_.SetGauge(loss_last_second_id, static_cast<double>(statistics.lossLastSecond));
  metrics_.SetGauge(loss_lifetime_id, static_cast<double>(statistics.lossTotal));
  // The ping is in milliseconds and the gauge in seconds: 45 becomes 0.045.
  metrics_.SetGauge(last_ping_id, static_cast<double>(ping) / 1000.0);
  kCongestionLimit.Set(metrics_, statistics.congestionLimitBps);
  kBandwidthLimit.Set(metrics_, statistics.bandwidthCapBps);
}

}  // namespace quendalith::shunt::transport
