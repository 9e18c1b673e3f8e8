/* Connection parameters and version used from C through the public header. */
#include <stdio.h>
#include <string.h>

#include "quendalith/c_worker.h"
#include "connection_c_layout.h"

/* Checks the default connection parameters from C, then compares the C compiler's record layout
   with the values the C++ fixture returns. Both halves add to this counter instead of stopping, so
   one run reports every mismatch it reaches, and main turns the count into the exit status. */
static int failures = 0;

/* The do-while wrapper makes the check a single statement that takes a semicolon, even under an
   unbraced if. A failed condition prints its own source text and execution goes on. */
#define CHECK(cond)                                           \
  do {                                                        \
    if (!(cond)) {                                            \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                             \
    }                                                         \
  } while (0)

int main(void) {
  Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
  Worker_LogsinkParameters sink;
  /* Position in the shared layout list. Each expansion of QW_COMPARE advances it by one, so it
     must start at 0. */
  size_t index = 0;

  /* Literals rather than the header's macros, so a version change has to be made here too. */
  CHECK(Worker_ApiVersion() == 919041u);
  CHECK(strcmp(Worker_ApiVersionStr(), "14.6.1") == 0);

  CHECK(strcmp(p.worker_type, "") == 0);
  CHECK(p.network.connection_type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP);
  CHECK(p.network.modular_tcp.security_type == WORKER_NETWORK_SECURITY_TYPE_TLS);
  CHECK(p.network.modular_tcp.multiplex_level == 1);
  CHECK(p.network.modular_tcp.upstream_heartbeat != NULL);
  CHECK(p.network.modular_tcp.upstream_heartbeat->timeout_millis == 60000u);
  CHECK(p.network.modular_kcp.flow_control != NULL);
  CHECK(p.network.modular_kcp.flow_control->upstream_window_size_bytes == 262144u);
  CHECK(p.network.modular_kcp.upstream_compression == NULL);
  CHECK(p.network.kcp.send_window_size == 500u && p.network.kcp.recv_window_size == 1000u);
  CHECK(p.network.connection_timeout_millis == 60000u);
  CHECK(p.send_queue_capacity == 4096u && p.receive_queue_capacity == 4096u);
  CHECK(p.log_message_queue_capacity == 256u);
  CHECK(p.built_in_metrics_report_period_millis == 5000u);
  CHECK(strcmp(p.protocol_logging.log_prefix, "protocol-log-") == 0);
  CHECK(p.logsinks == NULL && p.component_vtables == NULL);

  /* A caller fills a sink description and points the record at it. */
  memset(&sink, 0, sizeof sink);
  sink.kind = WORKER_LOGSINK_TYPE_STDERR;
  sink.filter.level = WORKER_LOG_LEVEL_WARN;
  p.logsink_count = 1;
  /* The record holds only a pointer, so sink must live as long as p is read. */
  p.logsinks = &sink;
  /* Reads the kind back through the record and pins the enumerator's numeric value, which callers
     compiled earlier depend on. */
  CHECK(p.logsinks[0].kind == 5);

  /* C and C++ agree on the layout of every record. */
#define QW_COMPARE(value)                                                   \
  if (connection_c_fixture_layout(index) != (value)) {                      \
    fprintf(stderr, "layout entry %u: C %u, C++ %u\n", (unsigned)index,     \
            (unsigned)(value), (unsigned)connection_c_fixture_layout(index)); \
    ++failures;                                                             \
  }                                                                         \
  ++index;
  /* No semicolon is needed, as each entry expands to complete statements. The 28 entries use
     indices 0 to 27 and leave index at 28, where the fixture must answer 0; a longer C++ list
     would show there. */
  QW_CONNECTION_LAYOUT(QW_COMPARE)
#undef QW_COMPARE
  CHECK(connection_c_fixture_layout(index) == 0);

  if (failures == 0) puts("connection c ok");
  return failures == 0 ? 0 : 1;
}
