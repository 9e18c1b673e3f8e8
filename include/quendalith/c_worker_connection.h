/* Worker API: connection parameters, log sink descriptions and version.
 * Included by c_worker.h; not meant to be included on its own.
 *
 * Failure convention: nothing here fails. No call throws.
 *
 * Ownership: every record here is plain data owned by the caller. Pointers
 * inside a record (texts, arrays, nested records) stay the caller's; a
 * connect call copies what it needs, so the record and what it points to may
 * be freed once that call returns. Worker_DefaultConnectionParameters points
 * the heartbeat and flow-control fields at two read-only records owned by the
 * library: never write through them.
 *
 * Errors and checks: nothing here fails. Field values are not range-checked
 * when a record is filled; a connection checks what it uses when it is made
 * (an unknown connection_type is refused as an invalid argument).
 */
#ifndef QUENDALITH_C_WORKER_CONNECTION_H
#define QUENDALITH_C_WORKER_CONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"
#include "c_worker_ops.h"

/* The version these headers declare, for compile-time checks. Compare with
 * Worker_ApiVersion() to learn the version of the library actually loaded. */
#define QUENDALITH_VERSION_MAJOR 14
#define QUENDALITH_VERSION_MINOR 6
#define QUENDALITH_VERSION_PATCH 1
#define QUENDALITH_API_VERSION                                            \
  ((QUENDALITH_VERSION_MAJOR << 16) | (QUENDALITH_VERSION_MINOR << 8) | \
   QUENDALITH_VERSION_PATCH)
#define QUENDALITH_API_VERSION_STR "14.6.1"

QUENDALITH_BEGIN_C_API

/* Version: major, minor and patch one byte each (14.6.1 is 919041). */
QUENDALITH_API uint32_t Worker_ApiVersion(void);
/* A static text, e.g. "14.6.1"; never freed. */
QUENDALITH_API const char* Worker_ApiVersionStr(void);

/* Why a connection is not, or no longer, connected. */
typedef enum Worker_ConnectionStatusCode {
  WORKER_CONNECTION_STATUS_CODE_SUCCESS = 1,
  WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR = 2,
  WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT = 3,
  WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR = 4,
  WORKER_CONNECTION_STATUS_CODE_TIMEOUT = 5,
  WORKER_CONNECTION_STATUS_CODE_CANCELLED = 6,
  WORKER_CONNECTION_STATUS_CODE_REJECTED = 7,
  WORKER_CONNECTION_STATUS_CODE_PLAYER_IDENTITY_TOKEN_EXPIRED = 8,
  WORKER_CONNECTION_STATUS_CODE_LOGIN_TOKEN_EXPIRED = 9,
  WORKER_CONNECTION_STATUS_CODE_CAPACITY_EXCEEDED = 10,
  WORKER_CONNECTION_STATUS_CODE_RATE_EXCEEDED = 11,
  WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN = 12
} Worker_ConnectionStatusCode;

/* Connection types of Worker_NetworkParameters.connection_type. The first
 * three use the legacy networking stack, the last two the modular one. */
typedef enum Worker_NetworkConnectionType {
  WORKER_NETWORK_CONNECTION_TYPE_TCP = 0,
  WORKER_NETWORK_CONNECTION_TYPE_RAKNET = 1,
  WORKER_NETWORK_CONNECTION_TYPE_KCP = 2,
  WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP = 3,
  WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP = 4
} Worker_NetworkConnectionType;

/* Values of the security_type fields. */
typedef enum Worker_NetworkSecurityType {
  WORKER_NETWORK_SECURITY_TYPE_INSECURE = 0,
  WORKER_NETWORK_SECURITY_TYPE_TLS = 1
} Worker_NetworkSecurityType;

/* Switches (uint8_t) are off when 0 and on for any other value. */

typedef struct Worker_RakNetNetworkParameters {
  uint32_t heartbeat_timeout_millis; /* 60000; 0 means 60000 */
} Worker_RakNetNetworkParameters;

typedef struct Worker_TcpNetworkParameters {
  uint8_t multiplex_level;      /* 32; 0 means 32 */
  uint32_t send_buffer_size;    /* 65536 bytes; 0 means 65536 */
  uint32_t receive_buffer_size; /* 65536 bytes; 0 means 65536 */
  uint8_t no_delay;             /* switch, 0 */
} Worker_TcpNetworkParameters;

typedef struct Worker_ErasureCodecParameters {
  uint8_t original_packet_count; /* 10 */
  uint8_t recovery_packet_count; /* 2 */
  uint8_t window_size;           /* 16 */
} Worker_ErasureCodecParameters;

typedef struct Worker_HeartbeatParameters {
  uint64_t interval_millis; /* 10000 */
  uint64_t timeout_millis;  /* 60000 */
} Worker_HeartbeatParameters;

typedef struct Worker_KcpNetworkParameters {
  uint8_t fast_retransmission;           /* switch, 1 */
  uint8_t early_retransmission;          /* switch, 1 */
  uint8_t non_concessional_flow_control; /* switch, 1 */
  uint32_t multiplex_level;              /* 1 */
  uint32_t update_interval_millis;       /* 10 */
  uint32_t min_rto_millis;               /* 10 */
  uint32_t send_window_size;             /* 500 packets */
  uint32_t recv_window_size;             /* 1000 packets */
  uint8_t enable_erasure_codec;          /* switch, 0 */
  Worker_ErasureCodecParameters erasure_codec;
  Worker_HeartbeatParameters heartbeat;
  uint8_t security_type; /* 1 */
} Worker_KcpNetworkParameters;

typedef struct Worker_KcpTransportParameters {
  uint32_t update_interval_millis;       /* 1 */
  uint8_t fast_retransmission;           /* switch, 1 */
  uint8_t early_retransmission;          /* switch, 1 */
  uint8_t non_concessional_flow_control; /* switch, 1 */
  uint32_t min_rto_millis;               /* 10 */
} Worker_KcpTransportParameters;

/* No field of this record is read: a non-null pointer to it switches
 * compression on for its direction. The member only exists because C does
 * not allow an empty struct; leave it 0. */
typedef struct Worker_CompressionParameters {
  uint8_t reserved;
} Worker_CompressionParameters;

typedef struct Worker_FlowControlParameters {
  uint32_t downstream_window_size_bytes; /* 262144 */
  uint32_t upstream_window_size_bytes;   /* 262144 */
} Worker_FlowControlParameters;

/* Downstream is runtime to worker, upstream worker to runtime. */
typedef struct Worker_ModularKcpNetworkParameters {
  uint8_t security_type;   /* 1 */
  uint8_t multiplex_level; /* 1 */
  Worker_KcpTransportParameters downstream_kcp;
  Worker_KcpTransportParameters upstream_kcp;
  const Worker_ErasureCodecParameters* downstream_erasure_codec; /* null */
  const Worker_ErasureCodecParameters* upstream_erasure_codec;   /* null */
  const Worker_HeartbeatParameters* downstream_heartbeat;   /* shared default */
  const Worker_HeartbeatParameters* upstream_heartbeat;     /* shared default */
  const Worker_CompressionParameters* downstream_compression; /* null */
  const Worker_CompressionParameters* upstream_compression;   /* null */
  const Worker_FlowControlParameters* flow_control;         /* shared default */
} Worker_ModularKcpNetworkParameters;

typedef struct Worker_ModularTcpNetworkParameters {
  uint8_t security_type;                  /* 1 */
  uint8_t multiplex_level;                /* 1 */
  uint32_t downstream_flush_delay_millis; /* 1 */
  uint32_t upstream_flush_delay_millis;   /* 1 */
  const Worker_HeartbeatParameters* downstream_heartbeat;   /* shared default */
  const Worker_HeartbeatParameters* upstream_heartbeat;     /* shared default */
  const Worker_CompressionParameters* downstream_compression; /* null */
  const Worker_CompressionParameters* upstream_compression;   /* null */
  const Worker_FlowControlParameters* flow_control;         /* shared default */
} Worker_ModularTcpNetworkParameters;

typedef struct Worker_NetworkParameters {
  uint8_t use_external_ip; /* switch, 0 */
  uint8_t connection_type; /* Worker_NetworkConnectionType, 4 */
  Worker_RakNetNetworkParameters raknet;
  Worker_TcpNetworkParameters tcp;
  Worker_KcpNetworkParameters kcp;
  Worker_ModularKcpNetworkParameters modular_kcp;
  Worker_ModularTcpNetworkParameters modular_tcp;
  uint64_t connection_timeout_millis;      /* 60000 */
  uint32_t default_command_timeout_millis; /* 5000 */
} Worker_NetworkParameters;

typedef struct Worker_ProtocolLoggingParameters {
  const char* log_prefix;           /* "protocol-log-"; null means that */
  uint32_t max_log_files;           /* 10; 0 means 10 */
  uint32_t max_log_file_size_bytes; /* 1048576; 0 means 1048576 */
} Worker_ProtocolLoggingParameters;

/* Same fields and defaults as Worker_ProtocolLoggingParameters. */
typedef struct Worker_RotatingLogFileParameters {
  const char* log_prefix;
  uint32_t max_log_files;
  uint32_t max_log_file_size_bytes;
} Worker_RotatingLogFileParameters;

/* Bit i of a mask is CPU i; 0 leaves the affinity unchanged. */
typedef struct Worker_ThreadAffinityParameters {
  uint64_t receive_threads_affinity_mask;   /* pipeline, clean-up, reader, decoding helper */
  uint64_t send_threads_affinity_mask;      /* writer */
  uint64_t temporary_threads_affinity_mask; /* short-lived helpers */
} Worker_ThreadAffinityParameters;

/* Log sinks. A record's `categories` holds one or more of these bits (a
 * written line shows each set bit's mark):
 *    1 "<--"          a message received from the runtime or bridge
 *    2 "-->"          a message sent to it
 *    4 "(NetStatus)"  connection state: set-up, negotiation, failures, shutdown
 *    8 "(Net)"        with 1 or 2: the message as the network stack saw it
 *   16 "(Login)"      logging in at a receptionist or locator
 *   32 "(API)"        this API: calls, op traces ("<GetOpList> #ops: ..."),
 *                     and every text the library also puts in op lists as a
 *                     log op
 *   64 (no mark)      per-packet traces of the KCP and TCP protocols
 * Without a filter callback a sink takes a record whose level is at least
 * `filter.level` and whose bits share one with `filter.categories` (0 lets
 * nothing through; 0x7f everything). Levels are Worker_LogLevel 1 to 4. */
typedef enum Worker_LogsinkType {
  WORKER_LOGSINK_TYPE_ROTATING_FILE = 1,
  WORKER_LOGSINK_TYPE_CALLBACK = 2,
  WORKER_LOGSINK_TYPE_STDOUT = 3,
  WORKER_LOGSINK_TYPE_STDOUT_ANSI = 4,
  WORKER_LOGSINK_TYPE_STDERR = 5,
  WORKER_LOGSINK_TYPE_STDERR_ANSI = 6
} Worker_LogsinkType;

/* One log record handed to a Worker_LogRecordCallback; valid only during
 * the call. timestamp is local time "YYYY-MM-DD hh:mm:ss.mmm". */
typedef struct Worker_LogRecord {
  const char* timestamp;
  uint32_t categories;
  uint8_t level; /* Worker_LogLevel: 1 Debug .. 4 Error */
  const char* content;
} Worker_LogRecord;

/* Returns non-zero to let a record through. May run on any library thread,
 * also on several at once, with no lock of the library held. */
typedef uint8_t Worker_LogFilterCallback(void* user_data, uint32_t categories,
                                         uint32_t level);
/* Receives one record, on the thread that logged it, with no lock of the
 * library held, never twice at once for one connection's sinks: records
 * are written in turns taken in the order they were logged, the lines of
 * one block together. A thread that logs waits only for the records of
 * the threads that logged before it, and writes only its own: a slow sink
 * slows each thread by the lines ahead of it, never hands it the backlog
 * of others. At most 1,024 records wait for their turn; a thread that
 * finds that many waits for room first. A thread that must not wait (one
 * inside a sink or filter, or inside a callback or on a thread of another
 * connection) writes at once when no turn is held, else its record joins
 * a side list of at most 512 records, which the thread holding the turn
 * passes on after its current record (so such a record comes on that
 * thread). Past 512 a record is dropped, and the sink later gets one
 * warning "<n> log records logged from inside log sinks or other
 * connections' callbacks were dropped: too many were waiting to be
 * written". Every record is written before the connection's Destroy
 * returns.
 *
 * What a filter or sink callback may call: the status and identity getters
 * of the connection it belongs to (see c_worker_connection_api.h), and any
 * library call that does not involve a connection (schema objects, for
 * example). Nothing else on its connection: such a call is refused at once
 * (see the threads paragraph of c_worker_connection_api.h). Calls on
 * another connection are allowed; its send calls then never wait for room
 * in its full send queue, they are refused (c_worker_connection_api.h,
 * "A full send queue"). Except when that other connection's sink runs
 * nested inside this one on the same thread (this sink called it and its
 * logger wrote there): a call it makes on this connection would re-enter
 * this sink, so it is refused, and its message is lost with the refusal
 * line. A line the library logs while the callback runs on that thread
 * comes to the sink after the current one. */
typedef void Worker_LogRecordCallback(void* user_data,
                                      const Worker_LogRecord* record);

typedef struct Worker_LogFilterSettings {
  uint32_t categories; /* low byte: category bits a record must share */
  uint32_t level;      /* low byte: minimum level */
  Worker_LogFilterCallback* callback; /* when set, decides alone */
  void* user_data;
} Worker_LogFilterSettings;

typedef struct Worker_LogCallbackSettings {
  Worker_LogRecordCallback* callback; /* null: the sink writes nothing */
  void* user_data;
} Worker_LogCallbackSettings;

typedef struct Worker_LogsinkParameters {
  uint8_t kind; /* Worker_LogsinkType; others write nothing */
  Worker_LogFilterSettings filter;
  Worker_RotatingLogFileParameters rotating_log_file; /* kind 1 */
  Worker_LogCallbackSettings callback_sink;           /* kind 2 */
} Worker_LogsinkParameters;

typedef struct Worker_ConnectionParameters {
  const char* worker_type; /* "" */
  Worker_NetworkParameters network;
  /* 4096; 0 means 4096. Send calls wait while it is full, except those
   * made from another connection's callbacks, which are refused then
   * (c_worker_connection_api.h, "A full send queue"). */
  uint32_t send_queue_capacity;
  uint32_t receive_queue_capacity;     /* 4096; 0 means 4096 */
  uint32_t log_message_queue_capacity; /* 256; 0 means 256 */
  /* 5000; 0 means no metrics op and no metrics report. */
  uint32_t built_in_metrics_report_period_millis;
  Worker_ProtocolLoggingParameters protocol_logging;
  uint8_t enable_protocol_logging_at_startup; /* switch, 0 */
  uint32_t logsink_count;
  const Worker_LogsinkParameters* logsinks; /* logsink_count entries */
  uint8_t enable_logging_at_startup;        /* switch, 0 */
  /* Switch, 0. Needed by Worker_Connection_SendAddComponent and
   * Worker_Connection_SendRemoveComponent: while it is 0 they send nothing,
   * return -1 (add) and put an error log op in the next op list. */
  uint8_t enable_dynamic_components;
  Worker_ThreadAffinityParameters thread_affinity;
  uint32_t component_vtable_count;
  const Worker_ComponentVtable* component_vtables; /* one per id */
  /* Used for every component id without a vtable of its own; may be null.
   *
   * Component ops (add component, component update, authority change,
   * command request and response) reach the op list only for component ids
   * that have a vtable here or when this default is set. Without either,
   * they are dropped: the op list shows one error log op per id ("Encountered
   * unknown component ID ..."), and with no vtable at all a warning at
   * connect ("No components found. It is likely that the required generated
   * code has not been properly included."; this library has no generated
   * code: the text means the vtables). To see every component as schema
   * data, point this at a zero-filled Worker_ComponentVtable: with null
   * callbacks each op carries the schema object (schema_type) and a null
   * user_handle. Give callbacks to convert to objects of your own. */
  const Worker_ComponentVtable* default_component_vtable;
} Worker_ConnectionParameters;

/* Every field set to its default (see the comments above). */
QUENDALITH_API Worker_ConnectionParameters Worker_DefaultConnectionParameters(void);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_WORKER_CONNECTION_H */
