/* Worker API: ops, op lists, component vtables and component handles.
 * Included by c_worker.h; not meant to be included on its own.
 *
 * Failure convention: Acquire returns null; Release and Destroy do nothing.
 * No call throws; memory running out gives that same failure.
 *
 * Ownership: an op list owns every op in it and everything an op points to
 * (texts, arrays, schema objects, user handles made by a vtable's
 * deserialize callback). All of it stays valid until Worker_OpList_Destroy,
 * which runs the vtables' free callbacks on the calling thread. An op list
 * keeps its own copy of each vtable its ops use, so it may outlive the
 * connection that made it: destroyed after Worker_Connection_Destroy, it
 * frees the user handles of every op kind that holds them (added
 * components, updates, command requests and responses, entity query
 * results) through those copies. User data pointers in the vtables are the
 * user's: they must stay usable until the list is destroyed.
 *
 * Handles: Worker_Acquire* returns an independent copy of a handle record
 * (its schema object copied, its user handle copied through the vtable's
 * copy callback); the caller owns it and frees it with the matching
 * Worker_Release*. An acquired record carries its own copy of the vtable, so
 * it outlives the op list and the connection it came from.
 *
 * Errors and checks: Worker_OpList_Destroy ignores null. Acquire returns null
 * for a null record, a record that carries nothing (null `reserved`), a
 * user handle whose vtable has no copy callback, a schema object that
 * cannot be copied (2 GiB or more when written, nested too deep), or when
 * memory runs out; it never returns a record with a partial or empty copy.
 * Release ignores null and records that carry nothing; without a free
 * callback it frees the schema object and the record but not the user
 * handle. Records are otherwise not checked.
 */
#ifndef QUENDALITH_C_WORKER_OPS_H
#define QUENDALITH_C_WORKER_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"
#include "c_schema.h"

QUENDALITH_BEGIN_C_API

/* Kinds of op: Worker_Op.op_type. */
typedef enum Worker_OpType {
  WORKER_OP_TYPE_DISCONNECT = 1,
  WORKER_OP_TYPE_FLAG_UPDATE = 2,
  WORKER_OP_TYPE_LOG_MESSAGE = 3,
  WORKER_OP_TYPE_METRICS = 4,
  WORKER_OP_TYPE_CRITICAL_SECTION = 5,
  WORKER_OP_TYPE_ADD_ENTITY = 6,
  WORKER_OP_TYPE_REMOVE_ENTITY = 7,
  WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE = 8,
  WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE = 9,
  WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE = 10,
  WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE = 11,
  WORKER_OP_TYPE_ADD_COMPONENT = 12,
  WORKER_OP_TYPE_REMOVE_COMPONENT = 13,
  WORKER_OP_TYPE_AUTHORITY_CHANGE = 14,
  WORKER_OP_TYPE_COMPONENT_UPDATE = 15,
  WORKER_OP_TYPE_COMMAND_REQUEST = 16,
  WORKER_OP_TYPE_COMMAND_RESPONSE = 17
} Worker_OpType;

/* The worker's authority over one component of one entity (one byte in ops). */
typedef enum Worker_Authority {
  WORKER_AUTHORITY_NOT_AUTHORITATIVE = 0,
  WORKER_AUTHORITY_AUTHORITATIVE = 1,
  WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT = 2
} Worker_Authority;

/* Component vtables: how a worker keeps its component data, updates and
 * command payloads as objects of its own. Every callback may be null. The
 * user handle type is opaque to the library.
 *
 * Threads: the callbacks run on the user's thread (send calls copy, op lists
 * free), on the pipeline thread (deserialize received data) and on the
 * writer thread (serialize sent data), possibly at the same time, and never
 * with a lock of the library held. Besides the schema functions they may
 * call their connection's status and identity getters (see
 * c_worker_connection_api.h); no other call on the connection. Which call
 * runs which callback on which thread: "Callbacks" in
 * c_worker_connection_api.h. */
typedef void Worker_CommandRequestHandle;
typedef void Worker_CommandResponseHandle;
typedef void Worker_ComponentDataHandle;
typedef void Worker_ComponentUpdateHandle;

typedef void Worker_CommandRequestFree(uint32_t component_id, uint32_t command_index,
                                       void* user_data, Worker_CommandRequestHandle* handle);
typedef Worker_CommandRequestHandle* Worker_CommandRequestCopy(
    uint32_t component_id, uint32_t command_index, void* user_data,
    Worker_CommandRequestHandle* handle);
/* Returns non-zero on success; writes the new handle (or leaves null). */
typedef uint8_t Worker_CommandRequestDeserialize(uint32_t component_id, uint32_t command_index,
                                                 void* user_data, Schema_CommandRequest* source,
                                                 Worker_CommandRequestHandle** handle_out);
/* Writes a new schema object (or leaves null). */
typedef void Worker_CommandRequestSerialize(uint32_t component_id, uint32_t command_index,
                                            void* user_data, Worker_CommandRequestHandle* handle,
                                            Schema_CommandRequest** target_out);

typedef void Worker_CommandResponseFree(uint32_t component_id, uint32_t command_index,
                                        void* user_data, Worker_CommandResponseHandle* handle);
typedef Worker_CommandResponseHandle* Worker_CommandResponseCopy(
    uint32_t component_id, uint32_t command_index, void* user_data,
    Worker_CommandResponseHandle* handle);
typedef uint8_t Worker_CommandResponseDeserialize(uint32_t component_id, uint32_t command_index,
                                                  void* user_data,
                                                  Schema_CommandResponse* source,
                                                  Worker_CommandResponseHandle** handle_out);
typedef void Worker_CommandResponseSerialize(uint32_t component_id, uint32_t command_index,
                                             void* user_data,
                                             Worker_CommandResponseHandle* handle,
                                             Schema_CommandResponse** target_out);

typedef void Worker_ComponentDataFree(uint32_t component_id, void* user_data,
                                      Worker_ComponentDataHandle* handle);
typedef Worker_ComponentDataHandle* Worker_ComponentDataCopy(uint32_t component_id,
                                                             void* user_data,
                                                             Worker_ComponentDataHandle* handle);
typedef uint8_t Worker_ComponentDataDeserialize(uint32_t component_id, void* user_data,
                                                Schema_ComponentData* source,
                                                Worker_ComponentDataHandle** handle_out);
typedef void Worker_ComponentDataSerialize(uint32_t component_id, void* user_data,
                                           Worker_ComponentDataHandle* handle,
                                           Schema_ComponentData** target_out);

typedef void Worker_ComponentUpdateFree(uint32_t component_id, void* user_data,
                                        Worker_ComponentUpdateHandle* handle);
typedef Worker_ComponentUpdateHandle* Worker_ComponentUpdateCopy(
    uint32_t component_id, void* user_data, Worker_ComponentUpdateHandle* handle);
typedef uint8_t Worker_ComponentUpdateDeserialize(uint32_t component_id, void* user_data,
                                                  Schema_ComponentUpdate* source,
                                                  Worker_ComponentUpdateHandle** handle_out);
typedef void Worker_ComponentUpdateSerialize(uint32_t component_id, void* user_data,
                                             Worker_ComponentUpdateHandle* handle,
                                             Schema_ComponentUpdate** target_out);

/* The callbacks of one component; component id 0 registers the default
 * vtable, used for every component without a vtable of its own. */
typedef struct Worker_ComponentVtable {
  uint32_t component_id;
  void* user_data;

  Worker_CommandRequestFree* command_request_free;
  Worker_CommandRequestCopy* command_request_copy;
  Worker_CommandRequestDeserialize* command_request_deserialize;
  Worker_CommandRequestSerialize* command_request_serialize;

  Worker_CommandResponseFree* command_response_free;
  Worker_CommandResponseCopy* command_response_copy;
  Worker_CommandResponseDeserialize* command_response_deserialize;
  Worker_CommandResponseSerialize* command_response_serialize;

  Worker_ComponentDataFree* component_data_free;
  Worker_ComponentDataCopy* component_data_copy;
  Worker_ComponentDataDeserialize* component_data_deserialize;
  Worker_ComponentDataSerialize* component_data_serialize;

  Worker_ComponentUpdateFree* component_update_free;
  Worker_ComponentUpdateCopy* component_update_copy;
  Worker_ComponentUpdateDeserialize* component_update_deserialize;
  Worker_ComponentUpdateSerialize* component_update_serialize;
} Worker_ComponentVtable;

/* Handle records. In records the library fills, `reserved` is the vtable the
 * record was made with; a null `reserved` means the record carries nothing.
 * `schema_type` is the data as a schema object, `user_handle` the user's own
 * object made by the deserialize callback (or null). */
typedef struct Worker_ComponentData {
  const void* reserved;
  uint32_t component_id;
  Schema_ComponentData* schema_type;
  Worker_ComponentDataHandle* user_handle;
} Worker_ComponentData;

typedef struct Worker_ComponentUpdate {
  const void* reserved;
  uint32_t component_id;
  Schema_ComponentUpdate* schema_type;
  Worker_ComponentUpdateHandle* user_handle;
} Worker_ComponentUpdate;

typedef struct Worker_CommandRequest {
  const void* reserved;
  uint32_t component_id;
  uint32_t command_index; /* counted from 1: the schema's first command is 1 */
  Schema_CommandRequest* schema_type;
  Worker_CommandRequestHandle* user_handle;
} Worker_CommandRequest;

typedef struct Worker_CommandResponse {
  const void* reserved;
  uint32_t component_id;
  uint32_t command_index; /* the request's, counted from 1 */
  Schema_CommandResponse* schema_type;
  Worker_CommandResponseHandle* user_handle;
} Worker_CommandResponse;

typedef struct Worker_WorkerAttributes {
  uint32_t attribute_count;
  const char** attributes;
} Worker_WorkerAttributes;

/* One entity of an entity query result. */
typedef struct Worker_Entity {
  int64_t entity_id;
  uint32_t component_count;
  const Worker_ComponentData* components;
} Worker_Entity;

typedef struct Worker_GaugeMetric {
  const char* key;
  double value;
} Worker_GaugeMetric;

typedef struct Worker_HistogramMetricBucket {
  double upper_bound;
  uint32_t samples;
} Worker_HistogramMetricBucket;

typedef struct Worker_HistogramMetric {
  const char* key;
  double sum;
  uint32_t bucket_count;
  const Worker_HistogramMetricBucket* buckets;
} Worker_HistogramMetric;

typedef struct Worker_Metrics {
  const double* load; /* null when absent */
  uint32_t gauge_metric_count;
  const Worker_GaugeMetric* gauge_metrics;
  uint32_t histogram_metric_count;
  const Worker_HistogramMetric* histogram_metrics;
} Worker_Metrics;

/* The records of the op kinds. Texts are zero-terminated. */
typedef struct Worker_DisconnectOp {
  uint8_t connection_status_code;
  const char* reason;
} Worker_DisconnectOp;

typedef struct Worker_FlagUpdateOp {
  const char* name;
  const char* value; /* null when the flag was removed */
} Worker_FlagUpdateOp;

typedef struct Worker_LogMessageOp {
  uint8_t level; /* a Worker_LogLevel */
  const char* message;
} Worker_LogMessageOp;

typedef struct Worker_MetricsOp {
  Worker_Metrics metrics;
} Worker_MetricsOp;

typedef struct Worker_CriticalSectionOp {
  uint8_t in_critical_section; /* 1 when a critical section begins, 0 when it ends */
} Worker_CriticalSectionOp;

typedef struct Worker_AddEntityOp {
  int64_t entity_id;
} Worker_AddEntityOp;

typedef struct Worker_RemoveEntityOp {
  int64_t entity_id;
} Worker_RemoveEntityOp;

/* status_code of the response ops (reserve, create, delete, query and
 * command responses): 1 success ("success"); 2 timed out (the library's own
 * "timed out locally" once the request's time-out passed, or the runtime's);
 * 3 and 5 the runtime's other refusals (its message says why); 4 authority
 * lost; 6 application error (the callee's failure message, or "incomplete
 * result set" for a query); 7 internal error ("malformed response", a reply
 * that could not be read, a code the library does not know, or a command
 * request whose payload its serialize callback built damaged, "not sent:
 * ..."). These are
 * not Worker_ConnectionStatusCode values (where 2 is an internal error). */
typedef struct Worker_ReserveEntityIdsResponseOp {
  int64_t request_id;
  uint8_t status_code;
  const char* message;
  int64_t first_entity_id;
  uint32_t number_of_entity_ids;
} Worker_ReserveEntityIdsResponseOp;

typedef struct Worker_CreateEntityResponseOp {
  int64_t request_id;
  uint8_t status_code;
  const char* message;
  int64_t entity_id;
} Worker_CreateEntityResponseOp;

typedef struct Worker_DeleteEntityResponseOp {
  int64_t request_id;
  int64_t entity_id;
  uint8_t status_code;
  const char* message;
} Worker_DeleteEntityResponseOp;

typedef struct Worker_EntityQueryResponseOp {
  int64_t request_id;
  uint8_t status_code;
  const char* message;
  uint32_t result_count;
  const Worker_Entity* results; /* null for a count-only result */
} Worker_EntityQueryResponseOp;

typedef struct Worker_AddComponentOp {
  int64_t entity_id;
  Worker_ComponentData data;
} Worker_AddComponentOp;

typedef struct Worker_RemoveComponentOp {
  int64_t entity_id;
  uint32_t component_id;
} Worker_RemoveComponentOp;

typedef struct Worker_AuthorityChangeOp {
  int64_t entity_id;
  uint32_t component_id;
  uint8_t authority; /* a Worker_Authority */
} Worker_AuthorityChangeOp;

typedef struct Worker_ComponentUpdateOp {
  int64_t entity_id;
  Worker_ComponentUpdate update;
} Worker_ComponentUpdateOp;

typedef struct Worker_CommandRequestOp {
  int64_t request_id;
  int64_t entity_id;
  uint32_t timeout_millis;
  const char* caller_worker_id;
  Worker_WorkerAttributes caller_attribute_set;
  Worker_CommandRequest request;
} Worker_CommandRequestOp;

typedef struct Worker_CommandResponseOp {
  int64_t request_id;
  int64_t entity_id;
  uint8_t status_code;
  const char* message;
  Worker_CommandResponse response;
} Worker_CommandResponseOp;

/* One op: the member of `op` named by `op_type` is meaningful; every field
 * its maker did not set reads 0 or null. */
typedef struct Worker_Op {
  uint8_t op_type; /* a Worker_OpType */
  union {
    Worker_DisconnectOp disconnect;
    Worker_FlagUpdateOp flag_update;
    Worker_LogMessageOp log_message;
    Worker_MetricsOp metrics;
    Worker_CriticalSectionOp critical_section;
    Worker_AddEntityOp add_entity;
    Worker_RemoveEntityOp remove_entity;
    Worker_ReserveEntityIdsResponseOp reserve_entity_ids_response;
    Worker_CreateEntityResponseOp create_entity_response;
    Worker_DeleteEntityResponseOp delete_entity_response;
    Worker_EntityQueryResponseOp entity_query_response;
    Worker_AddComponentOp add_component;
    Worker_RemoveComponentOp remove_component;
    Worker_AuthorityChangeOp authority_change;
    Worker_ComponentUpdateOp component_update;
    Worker_CommandRequestOp command_request;
    Worker_CommandResponseOp command_response;
  } op;
} Worker_Op;

/* A list of ops handed to the user. The last two fields are the library's
 * storage of the ops: leave them alone. */
typedef struct Worker_OpList {
  const Worker_Op* ops;
  uint32_t op_count;
  void* internal_ops;
  void* internal_loopback_ops;
} Worker_OpList;

/* Frees the op list, everything its ops point to, and the record itself.
 * Null is ignored. */
QUENDALITH_API void Worker_OpList_Destroy(Worker_OpList* op_list);

/* Independent copies of handle records, owned by the caller (see above). */
QUENDALITH_API Worker_ComponentData* Worker_AcquireComponentData(
    const Worker_ComponentData* data);
QUENDALITH_API Worker_ComponentUpdate* Worker_AcquireComponentUpdate(
    const Worker_ComponentUpdate* update);
QUENDALITH_API Worker_CommandRequest* Worker_AcquireCommandRequest(
    const Worker_CommandRequest* request);
QUENDALITH_API Worker_CommandResponse* Worker_AcquireCommandResponse(
    const Worker_CommandResponse* response);

/* Free records returned by the matching Acquire call. */
QUENDALITH_API void Worker_ReleaseComponentData(Worker_ComponentData* data);
QUENDALITH_API void Worker_ReleaseComponentUpdate(Worker_ComponentUpdate* update);
QUENDALITH_API void Worker_ReleaseCommandRequest(Worker_CommandRequest* request);
QUENDALITH_API void Worker_ReleaseCommandResponse(Worker_CommandResponse* response);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_WORKER_OPS_H */
