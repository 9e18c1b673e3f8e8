// The entry to the legacy stack: one LegacyClient per worker connection of
// the types "Tcp", "RakNet" and "Kcp". ConnectRaw builds the bridge session
// around a transport factory, connects it within one deadline, waits for the
// bridge's initial configuration (answering it with the worker-ready
// message) and returns that first message; afterwards SendRaw runs on the
// network layer's writer thread, RecvRaw on its reader thread, Shutdown on
// any thread (it wakes a blocked RecvRaw), GetMetricSamples on the user's.
//
// Errors carry shunt::ErrorCode and pass through unchanged; the client
// never retries. Transport kinds: 0 in-process, 1 RakNet, 2 TCP, 3 KCP;
// any other value is refused with INVALID_ARGUMENT before anything is
// built.
#ifndef QUENDALITH_SHUNT_LEGACY_LEGACY_CLIENT_H_
#define QUENDALITH_SHUNT_LEGACY_LEGACY_CLIENT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "foundations/basic_timeout.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "shunt/legacy/connection.h"
#include "shunt/legacy/in_process.h"
#include "shunt/legacy/kcp_parameters.h"
#include "shunt/legacy/tcp.h"

namespace quendalith::shunt {

// The KCP settings a worker chooses, and the heartbeat and security the
// transport factory turns into the transport's KcpParameters.
struct LegacyKcpSettings : transport::KcpSettings {
  std::uint64_t heartbeat_interval_ms = 3000;
  std::uint64_t heartbeat_timeout_ms = 60000;
  std::uint8_t security_type = 1;  // 1 DTLS, 0 insecure
};

struct LegacyRakNetSettings {
  std::uint64_t connection_timeout_ms = 60000;
  std::uint32_t polling_sleep_ms = 1;
};

// Settings shared by every transport kind. The byte views refer to the
// caller's memory and are read only during ConnectRaw.
struct LegacyCommonParameters {
  std::uint8_t transport_type = 0;  // 0 in-process, 1 RakNet, 2 TCP, 3 KCP
  std::uint64_t timeout_ms = 5000;  // budget of one bridge migration
  const std::uint8_t* session_token = nullptr;  // null: no token
  std::uint64_t session_token_length = 0;
  std::span<const std::uint8_t> deployment_certificate;
  // Server role only (a bridge's KCP transport with DTLS): its PEM
  // certificate and private key; empty leaves them out.
  std::span<const std::uint8_t> server_certificate;
  std::span<const std::uint8_t> server_private_key;
  transport::InProcessParameters in_process;
  LegacyRakNetSettings raknet;
  transport::TcpParameters tcp;
  LegacyKcpSettings kcp;
  ThreadAffinityParameters thread_affinity;
};

// Owns the bridge session, the metrics and the token.
class LegacyConnectionBase {
 public:
  explicit LegacyConnectionBase(std::shared_ptr<logging::Logger> logger);
  virtual ~LegacyConnectionBase();
  LegacyConnectionBase(const LegacyConnectionBase&) = delete;
  LegacyConnectionBase& operator=(const LegacyConnectionBase&) = delete;

  // INVALID_ARGUMENT "Send() called before connected" without a session.
  [[nodiscard]] legacy::Status SendRaw(const std::uint8_t* data, std::uint64_t length,
                                       std::uint64_t stream);
  // The messages in order, under one take of the session's locks
  // (Connection::SendBatch).
  [[nodiscard]] legacy::Status SendRawBatch(std::span<const RawSend> messages);
  // Shuts the bridge session down, if any.
  void Shutdown();
  // Samples for the interval since the last call.
  InternalMetrics::MetricSamples GetMetricSamples();

 protected:
  struct State {
    std::shared_ptr<logging::Logger> logger;
    InternalMetrics metrics;
    std::int64_t last_sample_ms = 0;
    std::optional<qsl::vector<std::uint8_t>> session_token;
    qsl::unique_ptr<legacy::Connection> connection;
  };
  qsl::unique_ptr<State> state_;
};

class LegacyClient final : public LegacyConnectionBase {
 public:
  struct Parameters : LegacyCommonParameters {
    std::uint8_t use_external_host = 0;
    BinaryLoggerParameters binary_logger{"", 1, ~std::uint64_t{0}};
  };

  explicit LegacyClient(std::shared_ptr<logging::Logger> logger);
  ~LegacyClient() override;

  // The bridge's first message (a serialised ToWorker). `timeout_ms` is
  // capped at seven days and bounds every step, the teardown of a failed
  // attempt included. A session token that is present but empty is sent
  // as a session with an empty token.
  [[nodiscard]] Result<qsl::vector<std::uint8_t>, ErrorCode> ConnectRaw(
      const Parameters& parameters, const qsl::string& host, std::uint16_t port,
      std::uint64_t timeout_ms);
  // Any thread: ends a ConnectRaw under way (or the next one) at once with
  // LOCAL_SHUTDOWN "connection attempt cancelled"; its transport is shut
  // down without waiting for the peer (a session already up likewise); a
  // name look-up in progress is abandoned to end on its own thread.
  void CancelConnect();
  // The next serialised ToWorker. INVALID_ARGUMENT "Recv() called before
  // connected" without a session.
  [[nodiscard]] Result<qsl::vector<std::uint8_t>, ErrorCode> RecvRaw();

 private:
  // Resolve, connect, and wait for the first message within `deadline`.
  [[nodiscard]] Result<legacy::Message, ErrorCode> ConnectSteps(legacy::Connection& connection,
                                                                const Parameters& parameters,
                                                                const qsl::string& host,
                                                                std::uint16_t port,
                                                                const Timeout& deadline);

  Parameters parameters_;
  // Also guards the hand-over of the session into `state_`.
  std::mutex connect_mutex_;
  // The session ConnectRaw is building; under `connect_mutex_`.
  legacy::Connection* connecting_ = nullptr;
  bool connect_cancelled_ = false;  // under `connect_mutex_`
};

// Builds a bridge session whose factory makes transports of the chosen
// kind. Refuses (INVALID_ARGUMENT) kinds without a transport here.
[[nodiscard]] Result<qsl::unique_ptr<legacy::Connection>, ErrorCode> CreateLegacyConnection(
    legacy::ConnectionType role, const LegacyCommonParameters& parameters,
    const logging::Logger& logger, InternalMetrics& metrics,
    const BinaryLoggerParameters& binary_logger, bool use_external_host);

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_LEGACY_LEGACY_CLIENT_H_
