/* Field offsets and sizes of the connection records, listed once and
 * evaluated by both the C and the C++ compiler so a test can compare them. */
#ifndef QUENDALITH_TESTS_CONNECTION_C_LAYOUT_H
#define QUENDALITH_TESTS_CONNECTION_C_LAYOUT_H

#include <stddef.h>

/* Applies the macro passed as X to one size or offset expression after another, so each includer
   decides what an entry becomes. The C++ fixture expands the entries into an array, and the C test
   expands them into comparisons numbered by a running index. An entry's position is its only
   identity, and both sides must be built from the same list or they compare different fields. The
   expressions need complete record types under unqualified names, so c_worker.h is included before
   the expansion and C++ code also opens worker::c. An entry worth 0, such as a first member's
   offset, would look like the fixture's past-the-end result. */
#define QW_CONNECTION_LAYOUT(X)                                              \
  X(sizeof(Worker_ConnectionParameters))                                     \
  X(offsetof(Worker_ConnectionParameters, network))                          \
  X(offsetof(Worker_ConnectionParameters, send_queue_capacity))              \
  X(offsetof(Worker_ConnectionParameters, built_in_metrics_report_period_millis)) \
  X(offsetof(Worker_ConnectionParameters, protocol_logging))                 \
  X(offsetof(Worker_ConnectionParameters, logsinks))                         \
  X(offsetof(Worker_ConnectionParameters, thread_affinity))                  \
  X(offsetof(Worker_ConnectionParameters, default_component_vtable))         \
  X(sizeof(Worker_NetworkParameters))                                        \
  X(offsetof(Worker_NetworkParameters, kcp))                                 \
  X(offsetof(Worker_NetworkParameters, modular_kcp))                         \
  X(offsetof(Worker_NetworkParameters, modular_tcp))                         \
  X(offsetof(Worker_NetworkParameters, connection_timeout_millis))           \
  X(sizeof(Worker_KcpNetworkParameters))                                     \
  X(offsetof(Worker_KcpNetworkParameters, heartbeat))                        \
  X(sizeof(Worker_ModularKcpNetworkParameters))                              \
  X(sizeof(Worker_ModularTcpNetworkParameters))                              \
  X(sizeof(Worker_CompressionParameters))                                    \
  X(sizeof(Worker_LogsinkParameters))                                        \
  X(offsetof(Worker_LogsinkParameters, callback_sink))                       \
  X(sizeof(Worker_LogRecord))                                                \
  X(sizeof(Worker_Constraint))                                               \
  X(offsetof(Worker_Constraint, constraint))                                 \
  X(sizeof(Worker_EntityQuery))                                              \
  X(offsetof(Worker_EntityQuery, snapshot_result_type_component_ids))        \
  X(sizeof(Worker_LogMessage))                                               \
  X(offsetof(Worker_LogMessage, entity_id))                                  \
  X(sizeof(Worker_InterestOverride))

#ifdef __cplusplus
extern "C" {
#endif
/* The C++ compiler's value of entry `index`, or 0 past the end. */
size_t connection_c_fixture_layout(size_t index);
#ifdef __cplusplus
}
#endif

#endif
