/* A C11 worker: fills parameters, makes a connection over the in-memory
 * stack, sends, polls and destroys it through the public header alone. */
#include <stdio.h>
#include <string.h>

#include "connection_in_memory_fixture.h"
#include "quendalith/c_worker.h"

/* Takes one connection through its life: connect, three sends, a query that times out, a close by
   the runtime, and destruction. The fixture supplies the far end, and the order matters because
   the sent count and the final status depend on the steps before. Failed checks add up here and
   decide the exit status. */
static int failures = 0;
#define CHECK(condition)                                         \
  do {                                                           \
    if (!(condition)) {                                          \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Has nothing to release: the update sent below carries a schema object, not a user handle. */
static void ignore_free(uint32_t component_id, void* user_data, Worker_ComponentUpdateHandle* h) {
  (void)component_id;
  (void)user_data;
  (void)h;
}

int main(void) {
  Worker_ComponentVtable vtable;
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  Worker_Connection* connection;
  Worker_ComponentUpdate update;
  Worker_UpdateParameters no_loopback;
  Worker_LogMessage log;
  Worker_EntityQuery query;
  Worker_OpList* ops;
  int64_t id;
  uint32_t timeout = 250;

  /* Zeroing leaves the callbacks that are not set below null. */
  memset(&vtable, 0, sizeof vtable);
  vtable.component_id = 54;
  vtable.component_update_free = ignore_free;
  parameters.component_vtable_count = 1;
  parameters.component_vtables = &vtable;
  parameters.enable_dynamic_components = 1;

  connection = connection_fixture_connect(&parameters);
  CHECK(Worker_Connection_IsConnected(connection) == 1);
  CHECK(strcmp(Worker_Connection_GetConnectionStatusDetailString(connection), "OK") == 0);
  CHECK(strcmp(Worker_Connection_GetWorkerId(connection), "worker-1") == 0);

  memset(&update, 0, sizeof update);
  update.component_id = 54;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddInt32(Schema_GetComponentUpdateFields(update.schema_type), 1, 7);
  /* Without loopback the update is not handed back to this worker as an op. */
  no_loopback.loopback = WORKER_COMPONENT_UPDATE_LOOPBACK_NONE;
  CHECK(Worker_Connection_SendComponentUpdate(connection, 3, &update, &no_loopback) == 0);
  /* The send takes over the schema object and clears the caller's pointer, so the test must not
     destroy it. */
  CHECK(update.schema_type == NULL);

  memset(&log, 0, sizeof log);
  log.level = WORKER_LOG_LEVEL_INFO;
  log.logger_name = "c-worker";
  log.message = "hello";
  Worker_Connection_SendLogMessage(connection, &log);

  memset(&query, 0, sizeof query);
  /* The constraint type selects which union member is read, so the two lines must agree. */
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
  query.constraint.constraint.component_constraint.component_id = 54;
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  id = Worker_Connection_SendEntityQueryRequest(connection, &query, &timeout);
  CHECK(id >= 0);
  /* One component update, one log message and one entity query make 3. */
  CHECK(connection_fixture_wait_sent(3) == 3);

  /* Nobody answers: the query times out locally. */
  ops = connection_fixture_poll_for(connection, WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE);
  /* The 250 ms time-out fits well within the fixture's polling limit of about 4 seconds. */
  CHECK(ops != NULL);
  if (ops != NULL) Worker_OpList_Destroy(ops);

  /* Closed only after the query's response was seen, so that response comes from the time-out and
     not from the disconnect. */
  connection_fixture_remote_close();
  ops = connection_fixture_poll_for(connection, WORKER_OP_TYPE_DISCONNECT);
  CHECK(ops != NULL);
  if (ops != NULL) {
    /* The index cannot wrap below zero: a returned list holds at least the op that was polled for.
       Nothing may follow the disconnect op. */
    const Worker_Op* last = &ops->ops[ops->op_count - 1];
    CHECK(last->op_type == WORKER_OP_TYPE_DISCONNECT);
    CHECK(last->op.disconnect.connection_status_code == WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN);
    /* The library puts "Disconnected: " before the text the fixture passed when it ended the
       stack. */
    CHECK(strcmp(last->op.disconnect.reason, "Disconnected: closed by the runtime") == 0);
    Worker_OpList_Destroy(ops);
  }
  /* The status stays readable after the disconnect op has been polled, until the connection is
     destroyed. */
  CHECK(Worker_Connection_GetConnectionStatusCode(connection) == 12);
  Worker_Connection_Destroy(connection);
  /* Destroying null must be accepted and do nothing. */
  Worker_Connection_Destroy(NULL);

  if (failures == 0) printf("connection_in_memory_test: ok\n");
  return failures == 0 ? 0 : 1;
}
