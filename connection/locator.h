// The locator behind the exported locator functions: one communicator
// (login/locator_communicator.h) per locator, shared by every deployment
// list and connect attempt started from it, so a locator may be destroyed
// while they run. The deployment list future, and the connect attempts that
// log in through the locator (V2 login, or queueing then login).
#ifndef QUENDALITH_CONNECTION_LOCATOR_H_
#define QUENDALITH_CONNECTION_LOCATOR_H_

#include <cstdint>
#include <future>
#include <memory>
#include <string_view>

#include "connection/login_attempt.h"
#include "foundations/promise.h"
#include "foundations/qsl_containers.h"
#include "login/locator_communicator.h"
#include "quendalith/c_worker.h"

namespace worker::c {

struct Worker_Locator {
  std::shared_ptr<quendalith::LocatorCommunicator> communicator;
  // The sanitised parameters; their texts are not kept (the communicator
  // holds its own copies), only the kinds and switches are read later.
  std::shared_ptr<const Worker_LocatorParameters> parameters;
};

struct Worker_DeploymentListFuture {
  bool taken = false;
  quendalith::qsl::future<const Worker_DeploymentList*> result;
  // Owned by the future; the list handed out points into them.
  quendalith::qsl::string error_text;
  quendalith::qsl::vector<quendalith::qsl::string> texts;
  quendalith::qsl::vector<Worker_DeploymentInfo> entries;
  Worker_DeploymentList list{};
};

}  // namespace worker::c

namespace quendalith {

inline constexpr const char* kDefaultLocatorLogPrefix = "locator-log-";
inline constexpr std::uint64_t kDeploymentListTimeoutMs = 10000;
// The shortest wait between two queue calls of a queueing attempt.
inline constexpr std::uint64_t kMinQueueRetryMs = 100;

// A copy with the logging record's fallbacks filled: a null prefix becomes
// "locator-log-", 0 files 10, 0 bytes 1048576.
worker::c::Worker_LocatorParameters SanitizeLocatorParameters(
    worker::c::Worker_LocatorParameters parameters);

// Null when the log sinks cannot be made or memory runs out.
worker::c::Worker_Locator* CreateLocator(std::string_view host, std::uint16_t port,
                                         const worker::c::Worker_LocatorParameters& parameters);

worker::c::Worker_DeploymentListFuture* GetDeploymentListAsync(worker::c::Worker_Locator& locator);
void GetDeploymentList(worker::c::Worker_DeploymentListFuture& future,
                       const std::uint32_t* timeout_millis, void* user_data,
                       worker::c::Worker_DeploymentListCallback* callback);
void DestroyDeploymentListFuture(worker::c::Worker_DeploymentListFuture* future);

worker::c::Worker_ConnectionFuture* LocatorConnectAsync(
    worker::c::Worker_Locator& locator, const worker::c::Worker_ConnectionParameters& parameters,
    ModularConnectorFactory factory);
worker::c::Worker_ConnectionFuture* LocatorConnectAndQueueAsync(
    worker::c::Worker_Locator& locator, std::string_view deployment,
    const worker::c::Worker_ConnectionParameters& parameters, void* user_data,
    worker::c::Worker_QueueStateCallback* callback, ModularConnectorFactory factory);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_LOCATOR_H_
