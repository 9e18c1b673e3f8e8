// Builds the legacy KCP transport's settings from the legacy client's
// parameters (the transport factory's "Kcp" road).
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_TRANSPORT_FACTORY_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_TRANSPORT_FACTORY_H_

#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "shunt/legacy/kcp_parameters.h"
#include "shunt/legacy/legacy_client.h"

namespace quendalith::shunt {

// Heartbeat always on, shutdown budget 30000 ms, system UDP buffer sizes,
// erasure window 16, insecure exactly for security type 0; the deployment
// certificate (read now, not kept as a view) becomes the trusted one.
transport::KcpParameters MakeKcpParameters(const LegacyCommonParameters& parameters);

// The factory of the bridge session for transport type 3. `logger` and
// `metrics` must outlive every transport it makes.
qsl::function<qsl::unique_ptr<transport::Transport>()> MakeKcpTransportFactory(
    const LegacyCommonParameters& parameters, const logging::Logger& logger,
    InternalMetrics& metrics);

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_TRANSPORT_FACTORY_H_
