// The client of the platform's locator: lists a project's deployments,
// queues for a deployment, and logs in to one, through the LocateService
// (after queueing, authorised by a login token as bearer metadata) or the
// LocateServiceV2 (player identity and login token in the request). A Steam
// ticket is exchanged once for a login token, which is then kept.
//
// One channel (plain TCP when insecure, else TLS) is opened on first use and
// kept; a channel whose call failed as UNAVAILABLE is dropped and the next
// operation opens a new one.
//
// Threads: every operation may be called from any thread. Operations of one
// communicator run one at a time (each holds `mutex_` throughout): its
// channel, HTTP/2 session and kept login token are not shared-safe. An
// operation waits for the lock within its own deadline (code 5 when it
// passes first). Every operation gives each step what is left of its
// deadline; a spent deadline fails at once with code 5.
//
// Cancel: an operation given a cancel signal ends within a few milliseconds
// of its Cancel (waiting for the lock, connecting, or in its call) with
// code 6; the signal must outlive the operation.
#ifndef QUENDALITH_LOGIN_LOCATOR_COMMUNICATOR_H_
#define QUENDALITH_LOGIN_LOCATOR_COMMUNICATOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundations/basic_timeout.h"
#include "foundations/logger.h"
#include "foundations/timed_mutex.h"
#include "login/service_channel.h"
#include "login/status_translation.h"
#include "quendalith/c_worker.h"

namespace quendalith {

class LocatorCommunicator {
 public:
  using ChannelType = ngrpc::Channel<pbio_temporary::quendalith::platform::locator::LocateService,
                                     pbio_temporary::quendalith::platform::locator::LocateServiceV2,
                                     pbio_temporary::quendalith::platform::locator::AuthService>;
  using BridgeDetails = pbio_temporary::quendalith::platform::runtime::BridgeConnectionDetails;

  // Copies every text; only the credentials `credential_kind` names (1 login
  // token, 2 Steam, 3 player identity) are read, and their null texts read
  // as empty. Port 0 means 443. No network activity.
  LocatorCommunicator(std::string_view host, std::uint16_t port, std::string_view project,
                      bool insecure, std::uint8_t credential_kind,
                      const worker::c::Worker_LoginTokenCredentials& login_token,
                      const worker::c::Worker_SteamCredentials& steam,
                      const worker::c::Worker_PlayerIdentityCredentials& player_identity,
                      std::shared_ptr<logging::Logger> logger);

  // The project's deployments into `response`; logs through the
  // communicator's own logger.
  [[nodiscard]] LoginResult<> ListDeployments(
      const Timeout& deadline,
      pbio_temporary::quendalith::platform::locator::ListDeploymentsResponse response);
  // One queueing step into `response`.
  [[nodiscard]] LoginResult<> Queue(
      std::string_view deployment, std::string_view queue_token, const Timeout& deadline,
      const std::shared_ptr<logging::Logger>& logger,
      pbio_temporary::quendalith::platform::locator::QueueForDeploymentResponse response,
      const ngrpc::CancelSignal* cancel = nullptr);
  // LocateService login; on success `details` holds the checked details.
  [[nodiscard]] LoginResult<> Login(std::string_view deployment, std::string_view queue_token,
                                    const worker::c::Worker_ConnectionParameters& parameters,
                                    const Timeout& deadline,
                                    const std::shared_ptr<logging::Logger>& logger,
                                    BridgeDetails details,
                                    const ngrpc::CancelSignal* cancel = nullptr);
  // LocateServiceV2 login with the player identity credentials.
  [[nodiscard]] LoginResult<> LoginV2(const worker::c::Worker_ConnectionParameters& parameters,
                                      const Timeout& deadline,
                                      const std::shared_ptr<logging::Logger>& logger,
                                      BridgeDetails details,
                                      const ngrpc::CancelSignal* cancel = nullptr);

  std::uint16_t port() const { return port_; }

 private:
  using Lock = std::unique_lock<TimedMutex>;
  // Takes mutex_ before the deadline passes or the signal is cancelled;
  // logs a failure.
  LoginResult<Lock> LockWithin(const Timeout& deadline, const ngrpc::CancelSignal* cancel,
                               const std::shared_ptr<logging::Logger>& logger);
  // With mutex_ held.
  LoginResult<> EnsureConnected(const Timeout& deadline,
                                const std::shared_ptr<logging::Logger>& logger,
                                const ngrpc::CancelSignal* cancel);
  LoginResult<ngrpc::ClientContext> GetAuthenticatedClientContext(
      const Timeout& deadline, const std::shared_ptr<logging::Logger>& logger,
      const ngrpc::CancelSignal* cancel);
  // Connects when needed, then GetAuthenticatedClientContext; logs a failure.
  LoginResult<ngrpc::ClientContext> ConnectedClientContext(
      const Timeout& deadline, const std::shared_ptr<logging::Logger>& logger,
      const ngrpc::CancelSignal* cancel);
  LoginResult<qsl::string> ExchangeSteamCredentials(const Timeout& deadline,
                                                    const std::shared_ptr<logging::Logger>& logger,
                                                    const ngrpc::CancelSignal* cancel);
  // Converts, logs and returns a failed call's status; drops a channel
  // that reported UNAVAILABLE.
  LoginError CallFailed(const ngrpc::Status& status,
                        const std::shared_ptr<logging::Logger>& logger);
  LoginResult<> ParseSettings(pbio::lib::ByteSpan settings,
                              const worker::c::Worker_ConnectionParameters& parameters,
                              const std::shared_ptr<logging::Logger>& logger,
                              BridgeDetails details);

  TimedMutex mutex_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<ChannelType> channel_;
  qsl::string host_;
  std::uint16_t port_;
  qsl::string project_;
  qsl::string login_token_;
  qsl::string player_identity_token_;
  qsl::string second_login_token_;
  qsl::string steam_ticket_;
  qsl::string deployment_tag_;
  bool use_steam_ = false;
  bool insecure_;
};

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_LOCATOR_COMMUNICATOR_H_
