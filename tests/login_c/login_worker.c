/* A worker in C that logs in before it connects, through the public header
 * and the shared library alone:
 *
 *   login_worker receptionist <login port>   Worker_ConnectAsync
 *   login_worker locator <login port>        Worker_Locator_ConnectAsync
 *   login_worker queue <login port> [cancel] Worker_Locator_ConnectAndQueueAsync
 *   login_worker list <login port>           Worker_Locator_GetDeploymentListAsync
 *
 * The login services run on 127.0.0.1 (plain TCP). After the login it does
 * what the example worker does against the example runtime: prints its ops,
 * sends an update and a command once authoritative, answers commands, and
 * ends when the runtime disconnects it. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

/* Sends an update that sets field 2 to 1.0. The memset leaves each member not assigned here at
   zero instead of stack garbage. */
static void SendUpdate(Worker_Connection* connection, int64_t entity_id, uint32_t component_id) {
  Worker_ComponentUpdate update;
  memset(&update, 0, sizeof update);
  update.component_id = component_id;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, 1.0);
  Worker_Connection_SendComponentUpdate(connection, entity_id, &update, NULL);
}

/* Sends command 1 with the value 3 in field 1, to the same entity and component that the worker
   has just gained authority over. The timeout is passed by address, so it has to be a variable. */
static void SendCommand(Worker_Connection* connection, int64_t entity_id, uint32_t component_id) {
  Worker_CommandRequest request;
  uint32_t timeout = 5000;
  memset(&request, 0, sizeof request);
  request.component_id = component_id;
  request.command_index = 1;
  request.schema_type = Schema_CreateCommandRequest();
  Schema_AddInt32(Schema_GetCommandRequestObject(request.schema_type), 1, 3);
  Worker_Connection_SendCommandRequest(connection, entity_id, &request, &timeout, NULL);
}

/* Handles one op and tells RunConnection whether to go on: 0 for a disconnect, 1 for everything
   else, including op types it does not know. */
static int HandleOp(Worker_Connection* connection, const Worker_Op* op) {
  switch (op->op_type) {
    case WORKER_OP_TYPE_DISCONNECT:
      printf("op: disconnect (status %u): %s\n", op->op.disconnect.connection_status_code,
             op->op.disconnect.reason);
      return 0;
    case WORKER_OP_TYPE_ADD_ENTITY:
      printf("op: add entity %" PRId64 "\n", op->op.add_entity.entity_id);
      break;
    case WORKER_OP_TYPE_AUTHORITY_CHANGE:
      /* Other authority values fall through to the break, so the update and the command go out
         only on gaining authority, once for each such op. */
      if (op->op.authority_change.authority == WORKER_AUTHORITY_AUTHORITATIVE) {
        printf("op: authoritative over component %u\n", op->op.authority_change.component_id);
        SendUpdate(connection, op->op.authority_change.entity_id,
                   op->op.authority_change.component_id);
        SendCommand(connection, op->op.authority_change.entity_id,
                    op->op.authority_change.component_id);
      }
      break;
    case WORKER_OP_TYPE_COMMAND_REQUEST: {
      Worker_CommandResponse response;
      memset(&response, 0, sizeof response);
      /* The response repeats the component and command index of the request, and the request id in
         the send call ties it to the caller. */
      response.component_id = op->op.command_request.request.component_id;
      response.command_index = op->op.command_request.request.command_index;
      response.schema_type = Schema_CreateCommandResponse();
      Schema_AddBool(Schema_GetCommandResponseObject(response.schema_type), 1, 1);
      Worker_Connection_SendCommandResponse(connection, op->op.command_request.request_id,
                                            &response);
      printf("op: command request answered\n");
      break;
    }
    case WORKER_OP_TYPE_COMMAND_RESPONSE:
      printf("op: command response, status %u\n", op->op.command_response.status_code);
      break;
    default:
      break;
  }
  return 1;
}

/* Takes over the future, runs the connection to its end and returns the exit code of the program.
   Only a disconnect op gives 0; a refused call, a missing connection or running out of polls gives
   1. */
static int RunConnection(Worker_ConnectionFuture* future) {
  Worker_Connection* connection;
  int polls;
  int connected = 1;
  if (future == NULL) {
    fprintf(stderr, "connect call refused its arguments\n");
    return 1;
  }
  connection = Worker_ConnectionFuture_Get(future, NULL);
  /* The future is finished with once Get returns, so it is destroyed before the null check and
     neither path leaks it. */
  Worker_ConnectionFuture_Destroy(future);
  if (connection == NULL) {
    fprintf(stderr, "no connection\n");
    return 1;
  }
  /* The status is printed but not acted on; the exit code depends on the ops that follow. */
  printf("worker: status %u (%s), worker id \"%s\"\n",
         Worker_Connection_GetConnectionStatusCode(connection),
         Worker_Connection_GetConnectionStatusDetailString(connection),
         Worker_Connection_GetWorkerId(connection));
  /* The limit of 600 polls ends the run with an error when the runtime never disconnects, instead
     of looping forever. */
  for (polls = 0; connected && polls < 600; ++polls) {
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 100);
    uint32_t i;
    for (i = 0; i < ops->op_count; ++i) {
      /* A disconnect does not break out of the loop: the rest of the list is still handled and the
         list destroyed before the outer condition stops the polling. */
      if (!HandleOp(connection, &ops->ops[i])) connected = 0;
    }
    Worker_OpList_Destroy(ops);
  }
  Worker_Connection_Destroy(connection);
  /* Inverted on purpose for the shell: still connected here means that the polls ran out, which is
     a failure. */
  return connected ? 1 : 0;
}

/* The default of -1 matches no ordinary queue position, so without the extra argument the worker
   waits its turn. */
static int cancel_at_position = -1;

/* Returns 0 to give up the place in the queue and 1 to keep waiting. The match is exact: with 3
   given, positions 5 and 4 return 1 and position 3 returns 0. */
static uint8_t OnQueueState(void* user_data, const Worker_QueueState* state) {
  (void)user_data;
  printf("queue: position %u%s%s\n", state->position, state->error_text ? ", error: " : "",
         state->error_text ? state->error_text : "");
  /* Output to a pipe is buffered in full, so without the flush a parent process would see the
     positions late. */
  fflush(stdout);
  return (int)state->position == cancel_at_position ? 0 : 1;
}

/* Prints the count and any error text first, then a line for each deployment; an entry may come
   without a name, and passing NULL to %s is undefined. */
static void OnDeploymentList(void* user_data, const Worker_DeploymentList* list) {
  uint32_t i;
  (void)user_data;
  printf("list: %u deployments%s%s\n", list->count, list->error_text ? ", error: " : "",
         list->error_text ? list->error_text : "");
  for (i = 0; i < list->count; ++i) {
    const Worker_DeploymentInfo* d = &list->entries[i];
    printf("list: %s (%s, %s) %u/%u\n", d->name ? d->name : "(no name)",
           d->assembly, d->description, d->users_connected, d->users_capacity);
  }
}

int main(int argc, char** argv) {
  Worker_ConnectionParameters parameters;
  Worker_ComponentVtable default_vtable;
  Worker_LocatorParameters locator_parameters;
  Worker_Locator* locator;
  const char* mode;
  long port;
  int result;

  if (argc < 3) {
    /* Help that was asked for goes to stdout with exit code 0; missing arguments print the same
       text to stderr and give 2. */
    int help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
    fprintf(help ? stdout : stderr,
            "usage: %s receptionist|locator|queue|list <login port> [cancel]\n"
            "Logs in at the login stub on 127.0.0.1:<login port> (plain TCP) with\n"
            "Worker_ConnectAsync (receptionist), Worker_Locator_ConnectAsync (locator),\n"
            "Worker_Locator_ConnectAndQueueAsync (queue; cancel: give up at that queue\n"
            "position) or Worker_Locator_GetDeploymentListAsync (list), then runs against\n"
            "the runtime the stub names. tests/login_c/login_pair_test.py starts both.\n",
            argv[0]);
    return help ? 0 : 2;
  }
  mode = argv[1];
  port = strtol(argv[2], NULL, 10);
  /* Checked before the casts to uint16_t, which would turn 70000 into 4464. Text that is not a
     number parses as 0 and is refused here too. */
  if (port <= 0 || port > 65535) return 2;
  if (argc > 3) cancel_at_position = atoi(argv[3]);

  parameters = Worker_DefaultConnectionParameters();
  parameters.worker_type = "login_worker";
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.connection_timeout_millis = 20000;
  memset(&default_vtable, 0, sizeof default_vtable);
  /* Points at a local of main, which stays valid because RunConnection destroys the connection
     before main returns. */
  parameters.default_component_vtable = &default_vtable;

  /* This mode names its own worker id and needs no locator, so it returns before one is created. */
  if (strcmp(mode, "receptionist") == 0) {
    return RunConnection(
        Worker_ConnectAsync("127.0.0.1", (uint16_t)port, "login-worker-1", &parameters));
  }

  memset(&locator_parameters, 0, sizeof locator_parameters);
  locator_parameters.project = "example_project";
  locator_parameters.insecure = 1;
  /* The credential kind has to agree with the member filled in: an identity token with a login
     token for locator mode, a login token alone for queue and list. */
  if (strcmp(mode, "locator") == 0) {
    locator_parameters.credential_kind = WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS;
    locator_parameters.player_identity_credentials.player_identity_token = "pit-secret";
    locator_parameters.player_identity_credentials.login_token = "lt-secret";
  } else {
    locator_parameters.credential_kind = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
    locator_parameters.login_token_credentials.token = "lt-secret";
  }
  locator = Worker_Locator_Create("127.0.0.1", (uint16_t)port, &locator_parameters);
  if (strcmp(mode, "locator") == 0) {
    result = RunConnection(Worker_Locator_ConnectAsync(locator, &parameters));
  } else if (strcmp(mode, "queue") == 0) {
    result = RunConnection(Worker_Locator_ConnectAndQueueAsync(locator, "example_deployment",
                                                               &parameters, NULL, OnQueueState));
  } else {
    Worker_DeploymentListFuture* list = Worker_Locator_GetDeploymentListAsync(locator);
    /* The entries are printed from inside the callback. An error in the list is only printed and
       the mode still ends with 0. */
    Worker_DeploymentListFuture_Get(list, NULL, NULL, OnDeploymentList);
    Worker_DeploymentListFuture_Destroy(list);
    result = 0;
  }
  /* Destroyed last, after the futures and the connection that were made through it. */
  Worker_Locator_Destroy(locator);
  return result;
}
