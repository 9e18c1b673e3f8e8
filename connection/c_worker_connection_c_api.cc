// The exported functions of c_worker_connection.h: the version and the
// default connection parameters, each inside the export guard.
#include "connection/connection_parameters.h"
#include "foundations/c_export_guard.h"

namespace worker::c {

QUENDALITH_API uint32_t Worker_ApiVersion(void) {
  return quendalith::GuardExport(quendalith::Returns<uint32_t>{quendalith::kApiVersion},
                                 [] { return quendalith::kApiVersion; });
}

QUENDALITH_API const char* Worker_ApiVersionStr(void) {
  return quendalith::GuardExport(quendalith::Returns<const char*>{quendalith::kApiVersionStr},
                                 [] { return quendalith::kApiVersionStr; });
}

// Nothing in the defaults allocates; a failure would give zero-filled
// parameters, which a connect call refuses.
QUENDALITH_API Worker_ConnectionParameters Worker_DefaultConnectionParameters(void) {
  return quendalith::GuardExport(quendalith::Returns<Worker_ConnectionParameters>{{}},
                                 [] { return quendalith::DefaultConnectionParameters(); });
}

}  // namespace worker::c
