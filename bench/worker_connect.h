// A worker of the benchmarks connected straight to a loopback runtime or
// bridge through the C API, without a login.
#ifndef QUENDALITH_BENCH_WORKER_CONNECT_H_
#define QUENDALITH_BENCH_WORKER_CONNECT_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quendalith/c_worker.h"

namespace quendalith::bench {

// Records the logging sink of QW_BENCH_LOG_INFO took.
inline std::atomic<std::uint64_t> logged_records{0};

// The connection once it is up (status 1), else null (a failed one is
// destroyed). `certificate`: the PEM to trust, for the secured types.
// With QW_BENCH_LOG_INFO=1 in the environment, a connection without sinks
// of its own logs every category from Info up into a fast callback sink
// (it counts the records): what a host that keeps its logs on pays.
inline worker::c::Worker_Connection* ConnectDirect(
    std::uint16_t port, const worker::c::Worker_ConnectionParameters& parameters,
    const char* token = "bench", std::string_view certificate = {}) {
  using namespace worker::c;  // NOLINT: the C API, as a worker calls it
  Worker_ConnectionParameters used = parameters;
  Worker_LogsinkParameters sink{};
  const char* log_info = std::getenv("QW_BENCH_LOG_INFO");
  if (log_info != nullptr && log_info[0] == '1' && used.logsink_count == 0) {
    sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter.categories = 0x3f;
    sink.filter.level = WORKER_LOG_LEVEL_INFO;
    sink.callback_sink.callback = [](void*, const Worker_LogRecord*) {
      logged_records.fetch_add(1, std::memory_order_relaxed);
    };
    used.logsinks = &sink;
    used.logsink_count = 1;
    used.enable_logging_at_startup = 1;
  }
  Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
      "127.0.0.1", port, token, reinterpret_cast<const std::uint8_t*>(certificate.data()),
      certificate.size(), &used);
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
