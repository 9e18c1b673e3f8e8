// The message transport of the legacy "RakNet" connection type: one peer
// of the reliable UDP library (external/raknet). 31 streams map onto the
// peer's ordering channels 1 to 31 (stream s on channel s mod 31 + 1); every
// message goes reliable and ordered.
//
// Wire form of one message: the user message identifier 134, then the
// insert function's spans concatenated. A received packet starting with 134
// hands the rest to the extract function; a message it reports on stream
// 100 is an end marker (one per channel after the peer's send shutdown) and
// is never delivered.
//
// Threads: Connect, Accept and Recv poll the peer on the calling thread,
// sleeping polling_sleep_ms between empty polls (never holding peer_mutex_
// while asleep). peer_mutex_ serialises Startup, the peer's Connect, every
// Receive with the handling of its packet, and all of Shutdown. Send and the
// metrics thread call the peer without it: the peer is safe for SendList and
// its queries from any thread. The metrics thread (second affinity mask)
// runs from the connection until the destructor and copies the connection's
// statistics into the metrics once a second. No line is logged under
// peer_mutex_: a log sink is the user's and may call back in (a line
// composed under it waits in a DeferredLog for the lock's release).
#ifndef QUENDALITH_SHUNT_LEGACY_RAKNET_H_
#define QUENDALITH_SHUNT_LEGACY_RAKNET_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "foundations/internal_metrics.h"
#include "shunt/legacy/transport.h"

namespace RakNet {
class RakPeerInterface;
struct AddressOrGUID;
}  // namespace RakNet

namespace quendalith::shunt::transport {

struct RakNetParameters {
  std::uint32_t connection_timeout_ms = 60000;  // a silent connection is dropped after this
  std::uint32_t polling_sleep_ms = 1;           // pause between empty polls; 0: none
};

class RakNet final : public Transport {
  friend class LockProbe;  // tests check that no lock is held while logging

 public:
  static constexpr std::uint32_t kStreamCount = 31;
  static constexpr std::uint8_t kMessageIdentifier = 134;

  // Starts nothing. `logger` and `metrics` must outlive the transport; an
  // empty insert function sends messages as they are.
  RakNet(const RakNetParameters& parameters, const ThreadAffinityParameters& affinity,
         const logging::Logger& logger, InternalMetrics& metrics, InsertFunction insert,
         ExtractFunction extract);
  ~RakNet() override;
  RakNet(const RakNet&) = delete;
  RakNet& operator=(const RakNet&) = delete;

  std::uint32_t StreamCount() const override { return kStreamCount; }
  [[nodiscard]] TransportResult Listen(const netcore::Address& address) override;
  [[nodiscard]] TransportResult Accept(std::uint64_t timeout_ms) override;
  [[nodiscard]] TransportResult Connect(const netcore::Address& address,
                                        std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  void LimitShutdown(std::optional<Timeout> deadline) override;
  [[nodiscard]] TransportResult Send(const std::uint8_t* data, std::uint64_t length,
                                     std::uint64_t stream) override;
  [[nodiscard]] Result<Message, ErrorCode> Recv() override;

  // Server role: the port the peer bound (Listen on port 0 picks one); 0
  // before a successful Listen.
  std::uint16_t listening_port();

 private:
  enum class Role { kConnect, kAccept };

  // Logs nothing: Shutdown calls it under peer_mutex_.
  [[nodiscard]] TransportResult SendInternal(const std::uint8_t* data, std::uint64_t length,
                                             std::uint8_t channel, std::uint8_t stream);
  // Polls for the answer to a connection attempt (or an incoming one).
  [[nodiscard]] TransportResult AwaitConnection(Role role, std::uint64_t timeout_ms);
  void MarkConnected(const ::RakNet::AddressOrGUID& remote);
  void StartUpdatingInternalMetrics();
  void UpdateMetrics();
  ErrorT<ErrorCode> Fail(ErrorT<ErrorCode> error) const { return LogTransportError(logger_, error); }

  const RakNetParameters parameters_;
  const ThreadAffinityParameters affinity_;
  const logging::Logger& logger_;
  InsertFunction insert_;
  ExtractFunction extract_;
  InternalMetrics& metrics_;
  std::thread metrics_thread_;
  bool stop_metrics_ = false;  // guarded by metrics_mutex_
  std::mutex metrics_mutex_;
  std::condition_variable metrics_wakeup_;
  qsl::unique_ptr<::RakNet::AddressOrGUID> remote_;  // set once when connected
  ::RakNet::RakPeerInterface* peer_ = nullptr;
  std::atomic<::RakNet::AddressOrGUID*> connected_remote_{nullptr};
  std::atomic<bool> listening_{false};
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> receive_shut_down_{false};
  std::atomic<bool> remote_disconnected_{false};
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> metrics_out_of_memory_{false};  // the metrics thread's, read by Recv
  std::mutex peer_mutex_;
  std::mutex limit_mutex_;
  std::optional<Timeout> shutdown_limit_;  // guarded by limit_mutex_
  bool send_closed_ = false;     // guarded by peer_mutex_
  bool receive_closed_ = false;  // guarded by peer_mutex_
  std::uint8_t ended_channels_ = 0;  // guarded by peer_mutex_
};

// The error of a peer Startup that returned `result` (not 0): INVALID_ARGUMENT
// for 4 and 8 (the address family or port given), else TRANSPORT.
ErrorT<ErrorCode> RakNetStartupError(int result);
// The error of a connection attempt answered with packet `id` instead of an
// acceptance: TRANSPORT for 17 (no answer), REMOTE_SHUTDOWN for a refusal
// (20, 23, 24, 26), TRANSPORT for anything else.
ErrorT<ErrorCode> RakNetConnectAttemptError(std::uint8_t id);

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_RAKNET_H_
