/* What the connection header tells a new worker, checked from C over the
 * in-memory stack: request ids count from 0, command indices from 1, a
 * send after the connection failed still reports "queued" (its request
 * times out locally, its update loops back), the end of a connection
 * arrives as a level-5 log op just before the disconnect op, and polls of a
 * failed connection do not wait. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "connection_in_memory_fixture.h"
#include "quendalith/c_worker.h"

static int failures = 0;
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static double now_seconds(void) {
  struct timespec t;
  timespec_get(&t, TIME_UTC);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static const Worker_Op* find_op(const Worker_OpList* ops, uint8_t op_type) {
  uint32_t j;
  for (j = 0; j < ops->op_count; ++j) {
    if (ops->ops[j].op_type == op_type) return &ops->ops[j];
  }
  return NULL;
}

/* Whether `ops` holds the local time-out of request `id` (checked). */
static int holds_timed_out_reservation(const Worker_OpList* ops, int64_t id) {
  const Worker_Op* op = find_op(ops, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE);
  if (op == NULL) return 0;
  CHECK(op->op.reserve_entity_ids_response.request_id == id);
  CHECK(op->op.reserve_entity_ids_response.status_code == 2);
  CHECK(strcmp(op->op.reserve_entity_ids_response.message, "timed out locally") == 0);
  return 1;
}

int main(void) {
  Worker_ComponentVtable default_vtable;
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  Worker_Connection* connection;
  Worker_CommandRequest request;
  Worker_ComponentUpdate update;
  Worker_OpList* ops;
  const Worker_Op* op;
  int64_t first_id;
  int64_t second_id;
  int64_t late_id;
  int late_response;
  double started;
  uint32_t timeout = 50;
  char detail[256];

  memset(&default_vtable, 0, sizeof default_vtable);
  parameters.default_component_vtable = &default_vtable;
  connection = connection_fixture_connect(&parameters);
  CHECK(Worker_Connection_IsConnected(connection) == 1);

  /* The first request of a connection gets id 0: a valid id, not a refusal. */
  first_id = Worker_Connection_SendReserveEntityIdsRequest(connection, 1, &timeout);
  CHECK(first_id == 0);
  ops = connection_fixture_poll_for(connection, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE);
  CHECK(ops != NULL);
  if (ops != NULL) {
    op = find_op(ops, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE);
    CHECK(op->op.reserve_entity_ids_response.request_id == 0);
    Worker_OpList_Destroy(ops);
  }

  /* Command indices count from 1: the schema's first command is index 1,
   * and the local time-out's response op carries it back. */
  memset(&request, 0, sizeof request);
  request.component_id = 1000;
  request.command_index = 1;
  request.schema_type = Schema_CreateCommandRequest();
  Schema_AddInt32(Schema_GetCommandRequestObject(request.schema_type), 1, 5);
  second_id = Worker_Connection_SendCommandRequest(connection, 7, &request, &timeout, NULL);
  CHECK(second_id == 1);
  ops = connection_fixture_poll_for(connection, WORKER_OP_TYPE_COMMAND_RESPONSE);
  CHECK(ops != NULL);
  if (ops != NULL) {
    op = find_op(ops, WORKER_OP_TYPE_COMMAND_RESPONSE);
    CHECK(op->op.command_response.request_id == second_id);
    CHECK(op->op.command_response.response.command_index == 1);
    CHECK(op->op.command_response.status_code == 2);
    CHECK(strcmp(op->op.command_response.message, "timed out locally") == 0);
    Worker_OpList_Destroy(ops);
  }

  /* The end: a level-5 log op with the status detail, then the disconnect
   * op with the same text, in that order and once. */
  connection_fixture_remote_close();
  ops = connection_fixture_poll_for(connection, WORKER_OP_TYPE_DISCONNECT);
  CHECK(ops != NULL);
  /* Both ops must be there: a list with the disconnect op alone fails. */
  CHECK(ops == NULL || ops->op_count >= 2);
  if (ops != NULL && ops->op_count >= 2) {
    const Worker_Op* last = &ops->ops[ops->op_count - 1];
    const Worker_Op* before = &ops->ops[ops->op_count - 2];
    CHECK(last->op_type == WORKER_OP_TYPE_DISCONNECT);
    CHECK(before->op_type == WORKER_OP_TYPE_LOG_MESSAGE);
    if (before->op_type == WORKER_OP_TYPE_LOG_MESSAGE) {
      CHECK(before->op.log_message.level == WORKER_LOG_LEVEL_FATAL);
      CHECK(strcmp(before->op.log_message.message, last->op.disconnect.reason) == 0);
    }
    CHECK(strncmp(last->op.disconnect.reason, "Disconnected: ", 14) == 0);
  }
  if (ops != NULL) Worker_OpList_Destroy(ops);
  snprintf(detail, sizeof detail, "%s", Worker_Connection_GetConnectionStatusDetailString(connection));

  /* A send after the failure still says "queued"; no second disconnect op.
   * The update (loopback by default) comes back in the next list. */
  memset(&update, 0, sizeof update);
  update.component_id = 1000;
  update.schema_type = Schema_CreateComponentUpdate();
  CHECK(Worker_Connection_SendComponentUpdate(connection, 7, &update, NULL) == 0);
  late_id = Worker_Connection_SendReserveEntityIdsRequest(connection, 1, &timeout);
  CHECK(late_id >= 0);
  ops = Worker_Connection_GetOpList(connection, 100);
  CHECK(find_op(ops, WORKER_OP_TYPE_DISCONNECT) == NULL);
  CHECK(find_op(ops, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE) == NULL);
  op = find_op(ops, WORKER_OP_TYPE_COMPONENT_UPDATE);
  CHECK(op != NULL);
  if (op != NULL) {
    CHECK(op->op.component_update.entity_id == 7);
    CHECK(op->op.component_update.update.component_id == 1000);
  }
  Worker_OpList_Destroy(ops);
  CHECK(strcmp(Worker_Connection_GetConnectionStatusDetailString(connection), detail) == 0);

  /* A failed connection's poll does not wait out its time-out (the bound
   * is generous: it returns at once). */
  started = now_seconds();
  ops = Worker_Connection_GetOpList(connection, 20000);
  CHECK(now_seconds() - started < 10.0);
  CHECK(find_op(ops, WORKER_OP_TYPE_DISCONNECT) == NULL);
  late_response = holds_timed_out_reservation(ops, late_id);
  Worker_OpList_Destroy(ops);

  /* The request sent after the failure gets its response op once its
   * time-out has passed: status 2, "timed out locally". Bounded polling. */
  started = now_seconds();
  while (!late_response && now_seconds() - started < 20.0) {
    ops = Worker_Connection_GetOpList(connection, 10);
    late_response = holds_timed_out_reservation(ops, late_id);
    CHECK(find_op(ops, WORKER_OP_TYPE_DISCONNECT) == NULL);
    Worker_OpList_Destroy(ops);
  }
  CHECK(late_response);
  Worker_Connection_Destroy(connection);

  if (failures == 0) printf("connection_promises_test: ok\n");
  return failures == 0 ? 0 : 1;
}
