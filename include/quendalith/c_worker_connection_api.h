/* Worker API: the connection object: op-list polling, send calls, status,
 * identity, flags and logging switches. Included by c_worker.h; not meant
 * to be included on its own.
 *
 * Failure convention: the connection's status code and detail text
 * (Worker_Connection_GetConnectionStatusCode / ...DetailString); a call
 * returns -1 or does nothing. No call throws; memory running out gives
 * status 2 "Disconnected: out of memory".
 *
 * Ownership: a Worker_Connection is made by a connect call and freed by
 * Worker_Connection_Destroy. Op lists returned by Worker_Connection_GetOpList
 * belong to the caller (free them with Worker_OpList_Destroy) and may
 * outlive their connection: a list keeps its own copy of each vtable its
 * ops use, so one destroyed after the connection still frees the user
 * handles of every op kind that holds them through their free callbacks
 * (see c_worker_ops.h). Texts and records returned by the status and identity
 * calls stay valid until the connection is destroyed.
 *
 * Send calls that take a data record (component data, update, command
 * request or response) take over its schema object whatever the outcome
 * (also on a null connection) and store null into the record; the one
 * exception is a command request refused because its component has no
 * vtable, which the caller keeps. User handles stay the caller's: the
 * library works on copies made by the vtable.
 *
 * Errors and checks: every call checks its pointers. A null connection makes
 * a call do nothing (results: -1, an empty op list, status 3). An unusable
 * argument of a send call (a null record, a count with a null array, also
 * in Worker_Metrics, a component id outside 1 to 536870911, an unknown
 * component without a default vtable, a payload whose schema_type is null
 * when its vtable has no serialize callback, an unknown query type, a
 * constraint nested deeper than WORKER_MAX_CONSTRAINT_DEPTH, an id that
 * does not fit its wire field, a command index of 0 or above 268435456 for
 * a request, 268435455 for a response) is refused at the call: it returns -1 where
 * it has a result and disconnects the connection with status 3 and a detail
 * text beginning "Disconnected: "; the next op list ends with a log op and
 * a disconnect op with that text. Unusable connection parameters (a vtable
 * count with a null array, a security type other than 0 or 1, a
 * protocol-log prefix in a folder that does not exist) fail the connection
 * with status 3 before it connects; the detail is the reason alone.
 *
 * No call throws. When memory runs out inside a call, the call returns its
 * failure value (-1, an empty op list that Worker_OpList_Destroy ignores)
 * and the connection fails with status 2 "Disconnected: out of memory".
 * Texts that come from the network (refusal and shutdown reasons) are cut
 * to 1 KiB and their control characters and invalid UTF-8 replaced.
 *
 * Threads: calls on one connection must come from one thread at a time,
 * with one exception: the status and identity getters
 * (Worker_Connection_GetConnectionStatusCode, Worker_Connection_IsConnected,
 * Worker_Connection_GetConnectionStatusDetailString,
 * Worker_Connection_GetWorkerId, Worker_Connection_GetWorkerAttributes,
 * Worker_Connection_GetWorkerFlag) may also be called from inside the
 * connection's own callbacks (its log sinks and log filters, its component
 * vtable callbacks), on whichever thread runs them, at the same time as the
 * user's thread calls into the connection, until Worker_Connection_Destroy
 * returns (the free callbacks that Destroy runs for ops never polled
 * included). The library holds none of its locks while it runs such a
 * callback. A callback must not make any other call on its connection
 * (sends, Worker_Connection_GetOpList, logging switches, Destroy): those
 * belong to the user's thread. Where the library knows the call comes from
 * such a callback (every callback listed under "Callbacks" below, on
 * whichever thread it runs) it refuses it at once: the call
 * does nothing (results: -1, an empty op list; a record's schema object is
 * still taken over) and logs the error "<function> called from inside a
 * log sink, log filter or vtable callback of its connection, where only the
 * status and identity getters may be called: the call is refused", once per
 * function and connection. */
#ifndef QUENDALITH_C_WORKER_CONNECTION_API_H
#define QUENDALITH_C_WORKER_CONNECTION_API_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"
#include "c_worker_ops.h"

QUENDALITH_BEGIN_C_API

typedef struct Worker_Connection Worker_Connection;

/* Callbacks: the user's code a connection runs, and where.
 *  - Component vtable callbacks (c_worker_ops.h). Copy: on the user's
 *    thread, inside the send calls of a record with a user handle
 *    (SendComponentUpdate, SendAddComponent, SendCommandRequest,
 *    SendCommandResponse; a second time for what a send loops back).
 *    Serialize: on the connection's writer thread, and on the user's thread
 *    inside SendCreateEntityRequest for a record without schema object.
 *    Deserialize: on the connection's pipeline thread. Free: on the
 *    writer thread (the copies it serialised), the pipeline and clean-up
 *    threads, and on the user's thread inside the
 *    send calls (copies they drop), Worker_Connection_GetOpList and
 *    Worker_Connection_Destroy (ops never polled).
 *  - Log sinks and log filters (c_worker_connection.h): on whichever
 *    thread logs, the connection's own threads and the user's thread
 *    inside any call on the connection.
 *  - The flag callback (Worker_GetWorkerFlagCallback): on the calling
 *    thread, inside Worker_Connection_GetWorkerFlag.
 * Inside any of them only the status and identity getters may be called on
 * the connection. Every other call on it (Worker_Connection_Destroy,
 * Worker_Connection_GetOpList, every send call, the logging switches,
 * Worker_Connection_Alpha_Flush) is refused as the Threads paragraph above
 * says: nothing is done, the failure value is returned, the error is logged
 * once. Calls on another connection are not refused as such, and its send
 * calls never wait for room in its send queue: they are refused once it is
 * full (see "A full send queue" under Send calls). One case refuses a call
 * on another connection all the same: when that connection's callback is
 * itself running on this thread (A's sink called into B, B's logger wrote
 * on that thread, and B's sink now calls A), the call on A would re-enter
 * A's callback and is refused as above; the message it carried is lost,
 * and only the refusal line tells of it. The free callbacks of
 * Worker_OpList_Destroy run inside no call on a connection (an op list does
 * not know its connection): there they are the user's thread's own code. */

/* Values of Worker_UpdateParameters.loopback. A null parameters pointer
 * means SHORT_CIRCUITED: the sent data comes back in the next op list. */
typedef enum Worker_ComponentUpdateLoopback {
  WORKER_COMPONENT_UPDATE_LOOPBACK_NONE = 0,
  WORKER_COMPONENT_UPDATE_LOOPBACK_SHORT_CIRCUITED = 1
} Worker_ComponentUpdateLoopback;

typedef struct Worker_UpdateParameters {
  uint8_t loopback; /* Worker_ComponentUpdateLoopback; other values: none */
} Worker_UpdateParameters;

typedef struct Worker_CommandParameters {
  uint8_t allow_short_circuit; /* switch */
} Worker_CommandParameters;

typedef struct Worker_InterestOverride {
  uint32_t component_id;
  uint8_t is_interested; /* switch */
} Worker_InterestOverride;

typedef struct Worker_LogMessage {
  uint8_t level;           /* Worker_LogLevel; others are sent as 1 */
  const char* logger_name; /* not null */
  const char* message;     /* not null */
  const int64_t* entity_id; /* null: about no entity */
} Worker_LogMessage;

typedef enum Worker_ResultType {
  WORKER_RESULT_TYPE_COUNT = 1,
  WORKER_RESULT_TYPE_SNAPSHOT = 2
} Worker_ResultType;

typedef enum Worker_ConstraintType {
  WORKER_CONSTRAINT_TYPE_ENTITY_ID = 1,
  WORKER_CONSTRAINT_TYPE_COMPONENT = 2,
  WORKER_CONSTRAINT_TYPE_SPHERE = 3,
  WORKER_CONSTRAINT_TYPE_AND = 4,
  WORKER_CONSTRAINT_TYPE_OR = 5,
  WORKER_CONSTRAINT_TYPE_NOT = 6
} Worker_ConstraintType;

/* How deep AND, OR and NOT constraints may nest (the top level is depth 1). */
#define WORKER_MAX_CONSTRAINT_DEPTH 64

struct Worker_Constraint;

typedef struct Worker_EntityIdConstraint {
  int64_t entity_id;
} Worker_EntityIdConstraint;

typedef struct Worker_ComponentConstraint {
  uint32_t component_id;
} Worker_ComponentConstraint;

typedef struct Worker_SphereConstraint {
  double x;
  double y;
  double z;
  double radius;
} Worker_SphereConstraint;

typedef struct Worker_AndConstraint {
  uint32_t constraint_count;
  struct Worker_Constraint* constraints;
} Worker_AndConstraint;

typedef struct Worker_OrConstraint {
  uint32_t constraint_count;
  struct Worker_Constraint* constraints;
} Worker_OrConstraint;

typedef struct Worker_NotConstraint {
  struct Worker_Constraint* constraint;
} Worker_NotConstraint;

typedef struct Worker_Constraint {
  uint8_t constraint_type; /* Worker_ConstraintType */
  union {
    Worker_EntityIdConstraint entity_id_constraint;
    Worker_ComponentConstraint component_constraint;
    Worker_SphereConstraint sphere_constraint;
    Worker_AndConstraint and_constraint;
    Worker_OrConstraint or_constraint;
    Worker_NotConstraint not_constraint;
  } constraint;
} Worker_Constraint;

typedef struct Worker_EntityQuery {
  Worker_Constraint constraint;
  uint8_t result_type; /* Worker_ResultType */
  uint32_t snapshot_result_type_component_id_count;
  /* Null: full snapshots; otherwise the listed components only. */
  const uint32_t* snapshot_result_type_component_ids;
} Worker_EntityQuery;

/* Receives a flag's value (null when the flag is not set); the text is
 * valid only during the call. Runs on the calling thread, no lock held. */
typedef void Worker_GetWorkerFlagCallback(void* user_data, const char* value);

/* Stops every thread of the connection and frees it; null is ignored.
 * Messages still in the connection's send queue are dropped, not sent (a
 * send call's 0 only means queued); Worker_Connection_Alpha_Flush does not
 * wait for them either. To be sure the last messages left that queue, send
 * a request after them (e.g. Worker_Connection_SendReserveEntityIdsRequest)
 * and wait for its response op with a status other than 2 before Destroy:
 * the runtime got the request, and everything queued before it was handed
 * to the network stack ahead of it. */
QUENDALITH_API void Worker_Connection_Destroy(Worker_Connection* connection);

/* Waits at most about timeout_millis (0: not at all) for ops; never null.
 * Once the connection has failed, for whatever reason (a clean shutdown by
 * the peer included), the list that hands out the last ops ends with a log
 * op of level 5 (WORKER_LOG_LEVEL_FATAL) whose message is the status detail,
 * then a disconnect op with the status code and the same text; both come
 * once. From then on the call no longer waits: it returns at once, mostly
 * with an empty list, so a loop that goes on polling a failed connection
 * spins (and writes a "<GetOpList>" line to a Debug sink each time); stop
 * polling at the disconnect op, or sleep between polls. */
QUENDALITH_API Worker_OpList* Worker_Connection_GetOpList(Worker_Connection* connection,
                                                          uint32_t timeout_millis);

/* Send calls. Entity ids are signed 64-bit, component ids unsigned 32-bit
 * from 1 to 536870911 (the field numbers the wire can carry); every call
 * that carries a component id refuses the others.
 *
 * Results: the int calls return 0 when the message was queued and -1 when
 * it was refused (an unusable argument as above, or the component has no
 * vtable and there is no default one; for SendAddComponent also while
 * enable_dynamic_components is 0). The int64_t calls return the request
 * id that the matching response op carries, or -1 when refused. A result
 * of 0 or an id only means queued: delivery failures arrive as ops (a
 * command response with a failure status, a disconnect op). The void
 * calls report nothing; their refusals are error log ops or a disconnect,
 * as above. A payload holding an object nested more than 256 levels below
 * its root object (which cannot be serialised) is refused with -1 and an
 * error log op naming the depth; the connection stays. So is a payload
 * whose root holds an error (Schema_GetError of its objects is not null: an
 * add or a read failed, so part of it is missing), with an error log op
 * naming the call and that error. A call that runs out of memory sends
 * nothing and loops nothing back. Once the connection has failed the calls
 * send nothing yet still answer as if queued (0, or a request id): the
 * status and the disconnect op tell of the failure. Such a request still
 * gets its response op, with status 2 "timed out locally", once its
 * time-out has passed; what a call loops back (an update, an added or
 * removed component, see Worker_UpdateParameters) still comes back in the
 * next op list.
 *
 * A full send queue: a send call (and Worker_Connection_Alpha_Flush) waits
 * while the connection's send queue holds send_queue_capacity messages,
 * until its writer thread has handed some to the network (a peer that
 * stops reading keeps it waiting). Made from inside a callback the library
 * runs for anything but this connection (a log sink or filter or a vtable
 * callback of another connection, on whichever thread it runs, or a
 * Worker_QueueStateCallback), it never waits. Such a callback may run on
 * the very thread that would make room (the writer of its connection,
 * whose own queue may be full of what this connection's callbacks wait to
 * send): two connections whose callbacks send on each other never wait for
 * each other, even with full queues. Instead, such a call that finds the
 * queue holding send_queue_capacity messages is refused: it sends
 * nothing, loops nothing back, returns -1 (a request id of -1), takes over
 * the record's schema object as ever, and logs the error "<function>
 * refused: the connection's send queue is full, ..." (the calls without a
 * result tell of it by that error log op alone); the connection stays.
 * So the queue holds at most send_queue_capacity messages, and one more
 * per thread that passed the check while another filled the queue, also
 * while callbacks go on sending to a peer that reads nothing.
 *
 * A payload made from a user handle by the vtable's serialize callback is
 * checked the same way where it is made. Worker_Connection_SendCreateEntityRequest
 * runs the callback during the call: such a payload is refused with -1 there.
 * The other calls (component update, add component, command request and
 * response) run it later, on the connection's writer thread, after the call
 * returned 0 or a request id: a payload whose root then holds an error is
 * not sent (nor is anything else of it), and the next op list carries an
 * error log op naming the call and the error; a command request also gets
 * its command response op with status 7 (internal error, "not sent: the
 * request's payload holds an error (see the error log op)"). What the call
 * looped back, made from the user handle, still comes. The connection
 * stays. Memory running out there fails the connection with status 2, as
 * anywhere else: also inside the callback, when an allocation of its
 * thread was refused while it ran and it made no payload or a damaged one
 * (its Schema_Create* or an add got nothing), on every path above.
 *
 * Request ids count from 0 on each connection, so 0 is a valid id (only -1
 * means refused). Command indices count from 1: the first command of a
 * component in its schema is index 1.
 *
 * SendAddComponent and SendRemoveComponent need enable_dynamic_components
 * set in the connection parameters. */
QUENDALITH_API int Worker_Connection_SendComponentUpdate(
    Worker_Connection* connection, int64_t entity_id,
    Worker_ComponentUpdate* component_update, const Worker_UpdateParameters* update_parameters);
QUENDALITH_API int Worker_Connection_SendAddComponent(
    Worker_Connection* connection, int64_t entity_id, Worker_ComponentData* component_data,
    const Worker_UpdateParameters* update_parameters);
QUENDALITH_API void Worker_Connection_SendRemoveComponent(
    Worker_Connection* connection, int64_t entity_id, uint32_t component_id,
    const Worker_UpdateParameters* update_parameters);
/* Returns the request id, or -1. timeout_millis null or 0: the default. */
QUENDALITH_API int64_t Worker_Connection_SendCommandRequest(
    Worker_Connection* connection, int64_t entity_id, Worker_CommandRequest* request,
    const uint32_t* timeout_millis, const Worker_CommandParameters* command_parameters);
QUENDALITH_API int Worker_Connection_SendCommandResponse(Worker_Connection* connection,
                                                         int64_t request_id,
                                                         Worker_CommandResponse* response);
QUENDALITH_API void Worker_Connection_SendCommandFailure(Worker_Connection* connection,
                                                         int64_t request_id,
                                                         const char* message);
QUENDALITH_API int64_t Worker_Connection_SendReserveEntityIdsRequest(
    Worker_Connection* connection, uint32_t number_of_entity_ids,
    const uint32_t* timeout_millis);
/* A component named twice: the last record is sent (a warning is logged). */
QUENDALITH_API int64_t Worker_Connection_SendCreateEntityRequest(
    Worker_Connection* connection, uint32_t component_count, Worker_ComponentData* components,
    const int64_t* entity_id, const uint32_t* timeout_millis);
QUENDALITH_API int64_t Worker_Connection_SendDeleteEntityRequest(Worker_Connection* connection,
                                                                 int64_t entity_id,
                                                                 const uint32_t* timeout_millis);
QUENDALITH_API int64_t Worker_Connection_SendEntityQueryRequest(
    Worker_Connection* connection, const Worker_EntityQuery* entity_query,
    const uint32_t* timeout_millis);
QUENDALITH_API void Worker_Connection_SendComponentInterest(
    Worker_Connection* connection, int64_t entity_id,
    const Worker_InterestOverride* interest_override, uint32_t interest_override_count);
QUENDALITH_API void Worker_Connection_SendAuthorityLossImminentAcknowledgement(
    Worker_Connection* connection, int64_t entity_id, uint32_t component_id);
QUENDALITH_API void Worker_Connection_SendLogMessage(Worker_Connection* connection,
                                                     const Worker_LogMessage* log_message);
QUENDALITH_API void Worker_Connection_SendMetrics(Worker_Connection* connection,
                                                  const Worker_Metrics* metrics);

/* Status: 1 while connected, else the first failure's code for good. */
QUENDALITH_API uint8_t Worker_Connection_GetConnectionStatusCode(
    const Worker_Connection* connection);
QUENDALITH_API uint8_t Worker_Connection_IsConnected(const Worker_Connection* connection);
/* "OK" while connected. Otherwise the first failure's text, for good:
 *  - "Disconnected: " and the reason once the connection had been made (the
 *    peer ended it, a refused send argument, "Disconnected: out of memory"),
 *    and "Disconnected: the connection is null" for a null connection;
 *  - "Connection failed: " and the reason when the network could not be set
 *    up (refused, timed out, cancelled, an empty host, a bad port or
 *    connection type);
 *  - the reason alone when logging in failed (e.g. "gRPC error
 *    UNAUTHENTICATED: ...") or the parameters or a log sink were refused
 *    before connecting.
 * The disconnect op's reason is this same text. */
QUENDALITH_API const char* Worker_Connection_GetConnectionStatusDetailString(
    const Worker_Connection* connection);
QUENDALITH_API const char* Worker_Connection_GetWorkerId(const Worker_Connection* connection);
QUENDALITH_API const Worker_WorkerAttributes* Worker_Connection_GetWorkerAttributes(
    const Worker_Connection* connection);
QUENDALITH_API void Worker_Connection_GetWorkerFlag(const Worker_Connection* connection,
                                                    const char* name, void* user_data,
                                                    Worker_GetWorkerFlagCallback* callback);
QUENDALITH_API void Worker_Connection_EnableLogging(Worker_Connection* connection);
QUENDALITH_API void Worker_Connection_DisableLogging(Worker_Connection* connection);
QUENDALITH_API void Worker_Connection_SetProtocolLoggingEnabled(Worker_Connection* connection,
                                                                uint8_t enabled);
/* Asks the networking stack to send what is queued now. */
QUENDALITH_API void Worker_Connection_Alpha_Flush(Worker_Connection* connection);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_WORKER_CONNECTION_API_H */
