// A worker of the benchmarks connected straight to a loopback runtime or
// bridge through the C API, without a login.
#ifndef QUENDALITH_BENCH_WORKER_CONNECT_H_
#define QUENDALITH_BENCH_WORKER_CONNECT_H_

#include <cstdint>
#include <string_view>

#include "quendalith/c_worker.h"

namespace quendalith::bench {

// The connection once it is up (status 1), else null (a failed one is
// destroyed). `certificate`: the PEM to trust, for the secured types.
inline worker::c::Worker_Connection* ConnectDirect(
    std::uint16_t port, const worker::c::Worker_ConnectionParameters& parameters,
    const char* token = "bench", std::string_view certificate = {}) {
  using namespace worker::c;  // NOLINT: the C API, as a worker calls it
  Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
      "127.0.0.1", port, token, reinterpret_cast<const std::uint8_t*>(certificate.data()),
      certificate.size(), &parameters);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  if (connection != nullptr && Worker_Connection_GetConnectionStatusCode(connection) != 1) {
    Worker_Connection_Destroy(connection);
    return nullptr;
  }
  return connection;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_WORKER_CONNECT_H_
