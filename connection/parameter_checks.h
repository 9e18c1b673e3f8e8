// Checks of the user's connection parameters that the connection refuses
// with status 3 (INVALID_ARGUMENT) before it connects, instead of going on
// with something the user did not ask for.
#ifndef QUENDALITH_CONNECTION_PARAMETER_CHECKS_H_
#define QUENDALITH_CONNECTION_PARAMETER_CHECKS_H_

#include <optional>

#include "foundations/qsl_containers.h"
#include "quendalith/c_worker.h"

namespace quendalith {

// Why the parameters cannot be used, or nothing: a non-zero component
// vtable count with a null array, a security type other than 0 (insecure)
// or 1 (DTLS for the KCP types, TLS for ModularTcp) for the chosen
// connection type, or a protocol-log prefix whose folder does not exist.
std::optional<qsl::string> CheckConnectionParameters(
    const worker::c::Worker_ConnectionParameters& parameters);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_PARAMETER_CHECKS_H_
