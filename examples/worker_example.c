/* An example worker in C: connects straight to a runtime over the default
 * "ModularTcp" stack (or "ModularKcp", an insecure UDP session, or the
 * legacy "Tcp" type to a bridge, when named), prints every op it receives,
 * sends a component update once it is authoritative, sends a command
 * request and answers command requests, and ends when the runtime
 * disconnects it.
 *
 *   worker_example <host> <port> <session token> [ModularTcp|ModularKcp|tcp]
 *   worker_example --version
 *
 * It works on schema objects only: the default vtable has no callbacks, so
 * every payload arrives and leaves as a Schema_ value. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

static const char* AuthorityName(uint8_t authority) {
  switch (authority) {
    case WORKER_AUTHORITY_NOT_AUTHORITATIVE: return "not authoritative";
    case WORKER_AUTHORITY_AUTHORITATIVE: return "authoritative";
    case WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT: return "loss imminent";
    default: return "unknown";
  }
}

/* Field 2 (a double) of the component, one more than last time. */
static void SendUpdate(Worker_Connection* connection, int64_t entity_id, uint32_t component_id) {
  static double position = 1.0;
  Worker_ComponentUpdate update;
  memset(&update, 0, sizeof update);
  update.component_id = component_id;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, position);
  position += 1.0;
  if (Worker_Connection_SendComponentUpdate(connection, entity_id, &update, NULL) == 0) {
    printf("worker: update of entity %" PRId64 " sent\n", entity_id);
  }
}

static void SendCommand(Worker_Connection* connection, int64_t entity_id, uint32_t component_id) {
  Worker_CommandRequest request;
  uint32_t timeout = 5000;
  int64_t request_id;
  memset(&request, 0, sizeof request);
  request.component_id = component_id;
  request.command_index = 1;
  request.schema_type = Schema_CreateCommandRequest();
  Schema_AddInt32(Schema_GetCommandRequestObject(request.schema_type), 1, 3);
  request_id = Worker_Connection_SendCommandRequest(connection, entity_id, &request, &timeout, NULL);
  printf("worker: command request %" PRId64 " sent\n", request_id);
}

static void Answer(Worker_Connection* connection, const Worker_CommandRequestOp* op) {
  Worker_CommandResponse response;
  memset(&response, 0, sizeof response);
  response.component_id = op->request.component_id;
  response.command_index = op->request.command_index;
  response.schema_type = Schema_CreateCommandResponse();
  Schema_AddBool(Schema_GetCommandResponseObject(response.schema_type), 1, 1);
  Worker_Connection_SendCommandResponse(connection, op->request_id, &response);
  printf("worker: answered command request %" PRId64 "\n", op->request_id);
}

/* Prints one op and reacts to it; returns 0 once the connection is gone. */
static int HandleOp(Worker_Connection* connection, const Worker_Op* op) {
  switch (op->op_type) {
    case WORKER_OP_TYPE_DISCONNECT:
      printf("op: disconnect (status %u): %s\n", op->op.disconnect.connection_status_code,
             op->op.disconnect.reason);
      return 0;
    case WORKER_OP_TYPE_LOG_MESSAGE:
      printf("op: log message (level %u): %s\n", op->op.log_message.level,
             op->op.log_message.message);
      break;
    case WORKER_OP_TYPE_FLAG_UPDATE:
      printf("op: flag %s = %s\n", op->op.flag_update.name,
             op->op.flag_update.value ? op->op.flag_update.value : "(removed)");
      break;
    case WORKER_OP_TYPE_CRITICAL_SECTION:
      printf("op: critical section %s\n", op->op.critical_section.in_critical_section ? "begins" : "ends");
      break;
    case WORKER_OP_TYPE_ADD_ENTITY:
      printf("op: add entity %" PRId64 "\n", op->op.add_entity.entity_id);
      break;
    case WORKER_OP_TYPE_REMOVE_ENTITY:
      printf("op: remove entity %" PRId64 "\n", op->op.remove_entity.entity_id);
      break;
    case WORKER_OP_TYPE_ADD_COMPONENT: {
      Schema_Object* fields = Schema_GetComponentDataFields(op->op.add_component.data.schema_type);
      printf("op: add component %u to entity %" PRId64 ", name \"%.*s\"\n",
             op->op.add_component.data.component_id, op->op.add_component.entity_id,
             (int)Schema_GetBytesLength(fields, 1), (const char*)Schema_GetBytes(fields, 1));
      break;
    }
    case WORKER_OP_TYPE_AUTHORITY_CHANGE:
      printf("op: authority over component %u of entity %" PRId64 ": %s\n",
             op->op.authority_change.component_id, op->op.authority_change.entity_id,
             AuthorityName(op->op.authority_change.authority));
      if (op->op.authority_change.authority == WORKER_AUTHORITY_AUTHORITATIVE) {
        SendUpdate(connection, op->op.authority_change.entity_id,
                   op->op.authority_change.component_id);
        SendCommand(connection, op->op.authority_change.entity_id,
                    op->op.authority_change.component_id);
      }
      break;
    case WORKER_OP_TYPE_COMPONENT_UPDATE: {
      Schema_Object* fields =
          Schema_GetComponentUpdateFields(op->op.component_update.update.schema_type);
      printf("op: update of component %u of entity %" PRId64 ", field 2 = %g\n",
             op->op.component_update.update.component_id, op->op.component_update.entity_id,
             Schema_GetDouble(fields, 2));
      break;
    }
    case WORKER_OP_TYPE_COMMAND_REQUEST:
      printf("op: command request %" PRId64 " from \"%s\" for component %u, command %u\n",
             op->op.command_request.request_id, op->op.command_request.caller_worker_id,
             op->op.command_request.request.component_id,
             op->op.command_request.request.command_index);
      Answer(connection, &op->op.command_request);
      break;
    case WORKER_OP_TYPE_COMMAND_RESPONSE:
      printf("op: command response %" PRId64 ", status %u%s%s\n",
             op->op.command_response.request_id, op->op.command_response.status_code,
             op->op.command_response.message ? ": " : "",
             op->op.command_response.message ? op->op.command_response.message : "");
      break;
    case WORKER_OP_TYPE_METRICS:
      break; /* one every report period; nothing to show */
    default:
      printf("op: type %u\n", op->op_type);
      break;
  }
  return 1;
}

int main(int argc, char** argv) {
  Worker_ConnectionParameters parameters;
  Worker_ComponentVtable default_vtable;
  Worker_ConnectionFuture* future;
  Worker_Connection* connection;
  int polls;
  int connected = 1;
  long port;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("libquendalith_worker %s\n", Worker_ApiVersionStr());
    return 0;
  }
  if (argc != 4 && !(argc == 5 && (strcmp(argv[4], "tcp") == 0 || strcmp(argv[4], "ModularTcp") == 0 ||
                                    strcmp(argv[4], "ModularKcp") == 0))) {
    fprintf(stderr, "usage: %s <host> <port> <session token> [ModularTcp|ModularKcp|tcp] | --version\n",
            argv[0]);
    return 2;
  }
  port = strtol(argv[2], NULL, 10);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "bad port: %s\n", argv[2]);
    return 2;
  }

  parameters = Worker_DefaultConnectionParameters();
  parameters.worker_type = "example_worker";
  if (argc == 5 && strcmp(argv[4], "ModularKcp") == 0) {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  } else {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  }
  parameters.network.connection_timeout_millis = 10000;
  if (argc == 5 && strcmp(argv[4], "tcp") == 0) {
    /* The legacy stack: one TCP socket to a bridge. */
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    parameters.network.tcp.multiplex_level = 1;
  }
  memset(&default_vtable, 0, sizeof default_vtable);
  parameters.default_component_vtable = &default_vtable;

  future = Worker_Test_ConnectDirectAsync(argv[1], (uint16_t)port, argv[3], NULL, 0, &parameters);
  if (future == NULL) {
    fprintf(stderr, "connect call refused its arguments\n");
    return 1;
  }
  connection = Worker_ConnectionFuture_Get(future, NULL);
  Worker_ConnectionFuture_Destroy(future);
  if (connection == NULL) {
    fprintf(stderr, "no connection\n");
    return 1;
  }
  printf("worker: status %u (%s), worker id \"%s\"\n",
         Worker_Connection_GetConnectionStatusCode(connection),
         Worker_Connection_GetConnectionStatusDetailString(connection),
         Worker_Connection_GetWorkerId(connection));

  /* Poll until the runtime ends the connection (at most about a minute). */
  for (polls = 0; connected && polls < 600; ++polls) {
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 100);
    uint32_t i;
    for (i = 0; i < ops->op_count; ++i) {
      if (!HandleOp(connection, &ops->ops[i])) connected = 0;
    }
    Worker_OpList_Destroy(ops);
  }
  Worker_Connection_Destroy(connection);
  return connected ? 1 : 0;
}
