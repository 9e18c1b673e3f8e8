// The legacy KCP message transport: one legacy connection over one UDP
// socket, secured by DTLS or left insecure, as N KCP data streams plus a
// control stream (kcp_fragments.h has the formats). Connect establishes the
// header-less datagram session on the calling thread, then hands it to the
// connection (kcp_connection.h), whose thread alone drives it from then on.
//
// States: 0 idle, 1 listening, 2 connecting, 3 connected, 4 shut down
// (final). Connect, Listen, Accept and Shutdown serialise on `mutex_`, but
// neither the establishment wait, Accept's wait nor a send shutdown's wait
// for room hold it, so Shutdown with kBoth ends each (Connect: through
// `shutdown_requested_`, checked once per pass of at most 10 ms; the send
// shutdown once the handshake's budget is spent). Send and Recv read the state
// without the lock; the connection lives as long as the transport.
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "foundations/internal_metrics.h"
#include "shunt/legacy/kcp_connection.h"
#include "shunt/legacy/kcp_parameters.h"
#include "shunt/legacy/kcp_session.h"
#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport {

class Kcp final : public Transport {
 public:
  // Longest wait of Connect and Accept.
  static constexpr std::uint64_t kMaxTimeoutMs = 604800000;

  // `logger` and `metrics` must outlive the transport.
  Kcp(const KcpParameters& parameters, const ThreadAffinityParameters& affinity,
      const logging::Logger& logger, InternalMetrics& metrics);
  ~Kcp() override;

  std::uint32_t StreamCount() const override { return parameters_.multiplex_level; }
  [[nodiscard]] TransportResult Listen(const netcore::Address& address) override;
  [[nodiscard]] TransportResult Accept(std::uint64_t timeout_ms) override;
  [[nodiscard]] TransportResult Connect(const netcore::Address& address,
                                        std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  void LimitShutdown(std::optional<Timeout> deadline) override;
  [[nodiscard]] TransportResult Send(const std::uint8_t* data, std::uint64_t length,
                                     std::uint64_t stream) override;
  [[nodiscard]] Result<Message, ErrorCode> Recv() override;

  // Ticks and reads `session` until its single session is established (or
  // failed, or `shutdown_requested` is set); the session then holds it.
  [[nodiscard]] static TransportResult WaitForSessionEstablishment(
      detail::KcpSession& session, const std::atomic<bool>& shutdown_requested,
      const logging::Logger& logger);

  // The bound local address once connecting or listening (tests).
  std::optional<netcore::Address> local_address() const;
  // The live connection, or null (tests).
  detail::KcpConnection* connection() const { return connection_.get(); }

 private:
  enum State : std::uint32_t { kIdle = 0, kListening, kConnecting, kConnected, kShutDown };
  using ConnectionResult = Result<qsl::unique_ptr<detail::KcpConnection>, ErrorCode>;

  [[nodiscard]] TransportResult ConnectSteps(const netcore::Address& address,
                                             const Timeout& deadline);
  [[nodiscard]] ConnectionResult StartConnection(qsl::unique_ptr<detail::KcpSession> session);
  void ListenThread(qsl::unique_ptr<detail::KcpSession> session);
  // Waits for the listen thread's result; false when `timeout_ms` passed.
  bool WaitForListenResult(std::optional<std::uint64_t> timeout_ms);
  ErrorT<ErrorCode> Fail(ErrorT<ErrorCode> error) const { return LogTransportError(logger_, error); }
  void Info(const qsl::string& text) const;
  void Info(const char* text) const;
  // What is left of the shutdown limit, if one is set.
  std::optional<std::uint64_t> ShutdownCap() const;

  const KcpParameters parameters_;
  const ThreadAffinityParameters thread_affinity_;
  const logging::Logger& logger_;
  InternalMetrics& metrics_;
  std::mutex mutex_;
  std::atomic<std::uint32_t> state_{kIdle};
  std::atomic<bool> shutdown_requested_{false};
  // The listen thread's outcome: set once, under `listen_mutex_`.
  std::mutex listen_mutex_;
  std::condition_variable listen_done_;
  bool listen_running_ = false;
  std::optional<ConnectionResult> listen_result_;
  qsl::unique_ptr<detail::KcpConnection> connection_;
  mutable std::mutex limit_mutex_;
  std::optional<Timeout> shutdown_limit_;  // under `limit_mutex_`
  mutable std::mutex address_mutex_;
  std::optional<netcore::Address> local_address_;
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_H_
