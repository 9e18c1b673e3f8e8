// The client of a deployment's receptionist: one plain-TCP gRPC channel and
// one ReceptionistService/Login call, whose protocol settings become the
// bridge connection details the worker connection is opened with.
//
// Use: Create, Login once, destroy. Both steps take the connect attempt's
// deadline; a spent deadline fails at once with code 5. Both take an
// optional cancel signal, whose Cancel ends them within a few milliseconds
// with code 6; it must outlive the step. Every failure is a
// worker connection status code with a text, logged at Error under
// "(Login)". Not thread-safe: one thread (the connect thread) owns it.
#ifndef QUENDALITH_LOGIN_RECEPTIONIST_COMMUNICATOR_H_
#define QUENDALITH_LOGIN_RECEPTIONIST_COMMUNICATOR_H_

#include <cstdint>
#include <memory>

#include "foundations/basic_timeout.h"
#include "foundations/logger.h"
#include "login/service_channel.h"
#include "login/status_translation.h"

namespace quendalith {

class ReceptionistCommunicator {
 public:
  using ChannelType =
      ngrpc::Channel<pbio_temporary::quendalith::platform::runtime::ReceptionistService>;

  // Connects to host:port within the time left of `deadline`. An empty
  // host or port 0 fails with code 3 before any look-up.
  [[nodiscard]] static LoginResult<ReceptionistCommunicator> Create(
      const qsl::string& host, std::uint16_t port, const Timeout& deadline,
      std::shared_ptr<logging::Logger> logger, const ngrpc::CancelSignal* cancel = nullptr);

  // Logs in as the parameters' worker type with `worker_id`; on success
  // `details` (on a root the caller owns) holds the checked bridge details.
  [[nodiscard]] LoginResult<> Login(
      const qsl::string& worker_id, const worker::c::Worker_ConnectionParameters& parameters,
      const Timeout& deadline,
      pbio_temporary::quendalith::platform::runtime::BridgeConnectionDetails details,
      const ngrpc::CancelSignal* cancel = nullptr) const;

 private:
  ReceptionistCommunicator(std::shared_ptr<logging::Logger> logger,
                           std::shared_ptr<ChannelType> channel)
      : logger_(std::move(logger)), channel_(std::move(channel)) {}

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<ChannelType> channel_;
};

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_RECEPTIONIST_COMMUNICATOR_H_
