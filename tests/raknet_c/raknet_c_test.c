/* A C11 worker over the legacy "RakNet" connection type (type 1) against
 * the test bridge, through the public header alone: it connects, turns the
 * bridge's script into ops, answers a command, sends every kind of message
 * the bridge can receive, makes a command round trip and disconnects
 * cleanly. */
#include <stdio.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "raknet_c_bridge.h"

/* Both ids repeat kComponent and kEntity of raknet_c_bridge.cc; if one side changes alone, note_op
   no longer recognises the script's ops. */
#define COMPONENT 1000
#define ENTITY 100

/* Counts failed checks across the whole run; main turns a nonzero count into exit status 1. */
static int failures = 0;
/* Records a failure and carries on, so one run can report several. Code that cannot continue, such
   as after a null connection, needs its own return after the check. The do/while wrapper makes the
   macro a single statement, usable in an unbraced if. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* What the script's ops showed, as the worker polled them. */
struct Seen {
  /* The int members are 0 or 1 and are set only when an op carries the scripted values, so an op
     with wrong content looks the same as a missing one. */
  int flag;
  int add_entity;
  int add_component;
  int authority;
  int update;
  /* For both ids 0 means "not seen yet", which is what script_done and response_done test. The
     struct therefore has to be zeroed before the first poll. */
  int64_t command_request_id;
  int64_t command_response_id;
  uint8_t command_response_status;
  int disconnect;
};

/* Folds one op into the summary. It copies numbers and sets flags but keeps no pointer into the
   op, because poll_until destroys the list right after the loop. */
static void note_op(const Worker_Op* op, struct Seen* seen) {
  switch (op->op_type) {
    case WORKER_OP_TYPE_FLAG_UPDATE:
      /* The value is tested for NULL before strcmp, which must not be given a null pointer. */
      if (strcmp(op->op.flag_update.name, "greeting") == 0 && op->op.flag_update.value != NULL &&
          strcmp(op->op.flag_update.value, "hello") == 0) {
        seen->flag = 1;
      }
      break;
    case WORKER_OP_TYPE_ADD_ENTITY:
      if (op->op.add_entity.entity_id == ENTITY) seen->add_entity = 1;
      break;
    case WORKER_OP_TYPE_ADD_COMPONENT:
      if (op->op.add_component.entity_id == ENTITY &&
          op->op.add_component.data.component_id == COMPONENT) {
        seen->add_component = 1;
      }
      break;
    case WORKER_OP_TYPE_AUTHORITY_CHANGE:
      if (op->op.authority_change.entity_id == ENTITY &&
          op->op.authority_change.authority == WORKER_AUTHORITY_AUTHORITATIVE) {
        seen->authority = 1;
      }
      break;
    case WORKER_OP_TYPE_COMPONENT_UPDATE: {
      Schema_Object* fields = Schema_GetComponentUpdateFields(op->op.component_update.update.schema_type);
      /* The count is checked along with the value, so field 2 must occur exactly once. 21.5 is
         exactly representable as a double, which makes the == comparison reliable. */
      if (op->op.component_update.entity_id == ENTITY && fields != NULL &&
          Schema_GetDoubleCount(fields, 2) == 1 && Schema_GetDouble(fields, 2) == 21.5) {
        seen->update = 1;
      }
      break;
    }
    case WORKER_OP_TYPE_COMMAND_REQUEST:
      /* Only the scripted caller's request is recorded; its id is what main later passes to
         SendCommandResponse. */
      if (strcmp(op->op.command_request.caller_worker_id, "c-bridge") == 0) {
        seen->command_request_id = op->op.command_request.request_id;
      }
      break;
    case WORKER_OP_TYPE_COMMAND_RESPONSE:
      /* Taken from whichever response arrives; main compares the id with that of its own request. */
      seen->command_response_id = op->op.command_response.request_id;
      seen->command_response_status = op->op.command_response.status_code;
      break;
    case WORKER_OP_TYPE_DISCONNECT:
      /* main destroys the connection only after its last poll, so a disconnect op during polling
         is unexpected. Setting the flag also ends poll_until early. */
      fprintf(stderr, "unexpected disconnect: %s\n", op->op.disconnect.reason);
      seen->disconnect = 1;
      break;
    default:
      break;
  }
}

/* Polls (at most 10 s) until `done` reports what is awaited. */
static int poll_until(Worker_Connection* connection, struct Seen* seen,
                      int (*done)(const struct Seen*)) {
  int i;
  /* 200 rounds of 50 ms give the 10 s limit. A disconnect ends the loop, as nothing further can
     arrive. */
  for (i = 0; i < 200 && !seen->disconnect; ++i) {
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 50);
    uint32_t j;
    for (j = 0; j < ops->op_count; ++j) note_op(&ops->ops[j], seen);
    Worker_OpList_Destroy(ops);
    /* Asked only after the whole list has been noted, so ops that share a list with the awaited
       one are recorded as well. */
    if (done(seen)) return 1;
  }
  return 0;
}

/* The command request is the last message the script sends, so it stands for the whole script;
   main then checks the other ops separately. */
static int script_done(const struct Seen* seen) { return seen->command_request_id != 0; }
static int response_done(const struct Seen* seen) { return seen->command_response_id != 0; }

/* Connects and blocks until there is a result; NULL means no future was created or Get returned
   none. The vtable belongs to the caller because the parameters point at it, and main keeps it in
   scope until after the connection is destroyed. */
static Worker_Connection* connect_worker(uint16_t port, Worker_ComponentVtable* vtable) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  Worker_ConnectionFuture* future;
  Worker_Connection* connection;
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_RAKNET;
  parameters.network.connection_timeout_millis = 10000;
  /* Later checks expect the bridge's next message to be one particular kind, so a periodic metrics
     report in between would be taken for it. The period is therefore set to 0. */
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.enable_dynamic_components = 1;
  /* Zeroing leaves the vtable's callbacks null; the test works directly with Schema_ objects
     instead. */
  memset(vtable, 0, sizeof *vtable);
  parameters.default_component_vtable = vtable;
  future = Worker_Test_ConnectDirectAsync("127.0.0.1", port, "c-token", NULL, 0, &parameters);
  if (future == NULL) return NULL;
  connection = Worker_ConnectionFuture_Get(future, NULL);
  /* The future is done with once Get has returned; the connection outlives it and is destroyed by
     main. */
  Worker_ConnectionFuture_Destroy(future);
  return connection;
}

/* Every kind of message a worker sends, each checked by the field the
 * bridge receives it as. */
static void send_every_kind(Worker_Connection* connection) {
  Worker_ComponentUpdate update;
  Worker_ComponentData data;
  Worker_CommandRequest request;
  Worker_EntityQuery query;
  Worker_LogMessage log;
  Worker_InterestOverride interest;
  Worker_Metrics metrics;
  Worker_GaugeMetric gauge;

  /* Each send is followed by taking one message from the bridge. The pairs have to stay in step:
     an extra or missing message would shift the checks that follow. */
  memset(&update, 0, sizeof update);
  update.component_id = COMPONENT;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, 1.5);
  CHECK(Worker_Connection_SendComponentUpdate(connection, ENTITY, &update, NULL) == 0);
  CHECK(raknet_bridge_next_message(NULL) == 4);

  memset(&data, 0, sizeof data);
  data.component_id = COMPONENT;
  data.schema_type = Schema_CreateComponentData();
  CHECK(Worker_Connection_SendAddComponent(connection, ENTITY, &data, NULL) == 0);
  CHECK(raknet_bridge_next_message(NULL) == 13);

  /* The send's result is not inspected, so arrival at the bridge is the only check here. */
  Worker_Connection_SendRemoveComponent(connection, ENTITY, COMPONENT, NULL);
  CHECK(raknet_bridge_next_message(NULL) == 14);

  /* This and the next three requests all arrive as field 9, as command requests do. The number
     shows that a request came through, not which kind, so the order of the pairs tells them apart. */
  CHECK(Worker_Connection_SendReserveEntityIdsRequest(connection, 3, NULL) >= 0);
  CHECK(raknet_bridge_next_message(NULL) == 9);
  /* Creates an entity with no components: the count is 0 and the list is NULL. */
  CHECK(Worker_Connection_SendCreateEntityRequest(connection, 0, NULL, NULL, NULL) >= 0);
  CHECK(raknet_bridge_next_message(NULL) == 9);
  CHECK(Worker_Connection_SendDeleteEntityRequest(connection, ENTITY, NULL) >= 0);
  CHECK(raknet_bridge_next_message(NULL) == 9);
  memset(&query, 0, sizeof query);
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
  query.constraint.constraint.entity_id_constraint.entity_id = ENTITY;
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  CHECK(Worker_Connection_SendEntityQueryRequest(connection, &query, NULL) >= 0);
  CHECK(raknet_bridge_next_message(NULL) == 9);

  memset(&log, 0, sizeof log);
  log.level = WORKER_LOG_LEVEL_INFO;
  log.logger_name = "c-worker";
  log.message = "hello over RakNet";
  Worker_Connection_SendLogMessage(connection, &log);
  CHECK(raknet_bridge_next_message(NULL) == 6);

  interest.component_id = COMPONENT;
  interest.is_interested = 1;
  Worker_Connection_SendComponentInterest(connection, ENTITY, &interest, 1);
  CHECK(raknet_bridge_next_message(NULL) == 3);

  memset(&metrics, 0, sizeof metrics);
  /* Both gauge members are assigned, so it needs no memset. It is a local that stays alive
     throughout the send that points at it. */
  gauge.key = "c-gauge";
  gauge.value = 2.5;
  metrics.gauge_metric_count = 1;
  metrics.gauge_metrics = &gauge;
  Worker_Connection_SendMetrics(connection, &metrics);
  CHECK(raknet_bridge_next_message(NULL) == 5);

  memset(&request, 0, sizeof request);
  request.component_id = COMPONENT;
  request.command_index = 1;
  request.schema_type = Schema_CreateCommandRequest();
  /* The wire id is discarded here, so the bridge never answers this request. The round trip in
     main uses a second one. */
  CHECK(Worker_Connection_SendCommandRequest(connection, ENTITY, &request, NULL, NULL) >= 0);
  CHECK(raknet_bridge_next_message(NULL) == 9);
}

int main(void) {
  Worker_ComponentVtable vtable;
  Worker_Connection* connection;
  Worker_CommandResponse response;
  Worker_CommandRequest request;
  struct Seen seen;
  char text[256];
  uint64_t wire_id = 0;
  int64_t id;
  /* Starting the bridge in the initialiser gives the port before anything tries to connect; 0
     means it could not listen. */
  uint16_t port = raknet_bridge_start();

  CHECK(port != 0);
  if (port == 0) return 1;
  connection = connect_worker(port, &vtable);
  CHECK(connection != NULL);
  if (connection == NULL) return 1;
  CHECK(Worker_Connection_GetConnectionStatusCode(connection) == WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  CHECK(Worker_Connection_IsConnected(connection) == 1);
  /* raknet_bridge_start sets no worker_id in its options, unlike the example bridge, so this name
     is a default. */
  CHECK(strcmp(Worker_Connection_GetWorkerId(connection), "legacy-worker") == 0);
  /* The token given in connect_worker must come out unchanged at the bridge. */
  CHECK(raknet_bridge_wait_ready(text, sizeof text) == 1);
  CHECK(strcmp(text, "c-token") == 0);

  /* The bridge's script arrives as ops, in one go or several polls. */
  memset(&seen, 0, sizeof seen);
  CHECK(raknet_bridge_play_script() == 1);
  CHECK(poll_until(connection, &seen, script_done) == 1);
  CHECK(seen.flag == 1);
  CHECK(seen.add_entity == 1);
  CHECK(seen.add_component == 1);
  CHECK(seen.authority == 1);
  CHECK(seen.update == 1);

  /* The bridge's command request, answered. */
  memset(&response, 0, sizeof response);
  response.component_id = COMPONENT;
  response.command_index = 1;
  response.schema_type = Schema_CreateCommandResponse();
  /* Uses the request id delivered in the op rather than the bridge's literal 41, since the op's id
     is the one the worker library handed out. */
  CHECK(Worker_Connection_SendCommandResponse(connection, seen.command_request_id, &response) == 0);
  CHECK(raknet_bridge_next_message(NULL) == 10);

  send_every_kind(connection);

  /* The worker's own command, answered by the bridge. */
  memset(&request, 0, sizeof request);
  request.component_id = COMPONENT;
  request.command_index = 1;
  request.schema_type = Schema_CreateCommandRequest();
  /* Two ids are in play: id is what the library returned, wire_id is what the bridge read from the
     message. The bridge answers with wire_id, and the response op has to come back carrying id. */
  id = Worker_Connection_SendCommandRequest(connection, ENTITY, &request, NULL, NULL);
  CHECK(id >= 0);
  CHECK(raknet_bridge_next_message(&wire_id) == 9);
  CHECK(raknet_bridge_answer_command(wire_id) == 1);
  /* seen is not cleared between the two polls; its response id is still 0 because the bridge has
     answered nothing so far. */
  CHECK(poll_until(connection, &seen, response_done) == 1);
  CHECK(seen.command_response_id == id);
  CHECK(seen.command_response_status == 1); /* success */
  CHECK(seen.disconnect == 0);

  /* A clean disconnect: the bridge sees the session end as the worker's
   * close, with no stray message (the end markers are not messages). */
  Worker_Connection_Destroy(connection);
  CHECK(raknet_bridge_wait_end(text, sizeof text) == 1);
  CHECK(strcmp(text, "transport remote peer closed the connection") == 0);
  /* The messages sent above were each taken one by one, so anything still waiting would be a
     stray. */
  CHECK(raknet_bridge_has_message() == 0);
  raknet_bridge_stop();

  if (failures == 0) printf("raknet_c_test: ok\n");
  return failures == 0 ? 0 : 1;
}
