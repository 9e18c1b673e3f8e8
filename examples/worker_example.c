/* An example worker in C: connects straight to a runtime or a bridge over
 * any of the five connection types, prints every op it receives, sends a
 * component update once it is authoritative, sends a command request and
 * answers command requests, and ends when its peer disconnects it.
 *
 *   worker_example <host> <port> <session token> [TYPE] [options]
 *   worker_example --help | --version
 *
 * TYPE is "ModularTcp" (the default) or "ModularKcp", which connect to a
 * runtime, or "Tcp", "Kcp" or "RakNet", which connect to a bridge. Without
 * --certificate every type runs without TLS or DTLS.
 *
 * It works on schema objects only: the default vtable has no callbacks, so
 * every payload arrives and leaves as a Schema_ value. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

/* Returns string literals, so the result can go straight into printf and is not to be freed; a
   value outside the three known ones still gets a printable text. */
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
  /* Static, so it survives between calls: the first update carries 1, the next 2, whichever entity
     or component it is for. */
  static double position = 1.0;
  Worker_ComponentUpdate update;
  /* Members that are not assigned below reach the library as zero or null instead of leftover
     stack contents. */
  memset(&update, 0, sizeof update);
  update.component_id = component_id;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, position);
  /* Counts attempts rather than successes: the value moves on even when the send below fails, so
     receivers can see a gap. */
  position += 1.0;
  /* Zero means the send was accepted; any other result just leaves the line below unprinted. */
  if (Worker_Connection_SendComponentUpdate(connection, entity_id, &update, NULL) == 0) {
    printf("worker: update of entity %" PRId64 " sent\n", entity_id);
  }
}

/* Sends command 1 with field 1 set to 3 and returns without waiting. The outcome arrives in a
   later poll as a command response op, and the request id printed here is what pairs the two lines
   of output. */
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

/* Echoes the component id and command index of the request and passes its request id on, which
   ties the response to the request. The payload is fixed, field 1 set to true; the content of the
   request is not looked at. */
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
  /* The strings and schema objects printed here belong to the op list, which main destroys once
     the list has been gone through, so nothing reached through `op` may be kept after this call. */
  switch (op->op_type) {
    /* This case alone returns 0, which is how main learns that it should stop polling. */
    case WORKER_OP_TYPE_DISCONNECT:
      printf("op: disconnect (status %u): %s\n", op->op.disconnect.connection_status_code,
             op->op.disconnect.reason);
      return 0;
    case WORKER_OP_TYPE_LOG_MESSAGE:
      printf("op: log message (level %u): %s\n", op->op.log_message.level,
             op->op.log_message.message);
      break;
    case WORKER_OP_TYPE_FLAG_UPDATE:
      /* A null value marks a flag that was removed; it is replaced by a text because handing null
         to %s is undefined. */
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
      /* Field 1 holds the name as bytes with a separate length and no promised terminator, hence
         the %.*s below, whose precision argument has to be an int. */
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
      /* Only a full gain of authority triggers the sends; loss imminent and not authoritative are
         just printed. Gaining authority again later sends another update and another command. */
      if (op->op.authority_change.authority == WORKER_AUTHORITY_AUTHORITATIVE) {
        SendUpdate(connection, op->op.authority_change.entity_id,
                   op->op.authority_change.component_id);
        SendCommand(connection, op->op.authority_change.entity_id,
                    op->op.authority_change.component_id);
      }
      break;
    case WORKER_OP_TYPE_COMPONENT_UPDATE: {
      /* The braces around this case give the declaration a block of its own, since C before C23
         does not allow a declaration directly after a case label. Field 2 is the one that
         SendUpdate writes. */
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
      /* The message may be null. The separator and the text then both become empty strings, so the
         line simply ends after the status number. */
      printf("op: command response %" PRId64 ", status %u%s%s\n",
             op->op.command_response.request_id, op->op.command_response.status_code,
             op->op.command_response.message ? ": " : "",
             op->op.command_response.message ? op->op.command_response.message : "");
      break;
    case WORKER_OP_TYPE_METRICS:
      break; /* one every report period; nothing to show */
    /* An op type without a case of its own is shown by number and otherwise ignored, so it does
       not end the session. */
    default:
      printf("op: type %u\n", op->op_type);
      break;
  }
  return 1;
}

/* The text holds two %s, both for the program name, so each call that prints it passes argv[0]
   twice. Adding a conversion means changing all of those calls, and a literal percent sign would
   have to be doubled. */
static const char kUsage[] =
    "usage: %s <host> <port> <session token> [TYPE] [--certificate FILE] [--multiplex N]\n"
    "       %s --help | --version\n"
    "\n"
    "Connects to <host>:<port> with Worker_Test_ConnectDirectAsync, prints every op,\n"
    "sends an update and a command once authoritative, answers command requests, and\n"
    "ends when the peer disconnects it (exit status 0) or after about a minute (1).\n"
    "\n"
    "TYPE   ModularTcp (default)  TCP to a runtime (example_runtime's \"port\" line)\n"
    "       ModularKcp            UDP to a runtime (example_runtime's \"udp_port\" line)\n"
    "       Tcp                   TCP to a bridge (example_bridge --transport Tcp)\n"
    "       Kcp                   UDP to a bridge (example_bridge --transport Kcp)\n"
    "       RakNet                UDP to a bridge (example_bridge --transport RakNet)\n"
    "--certificate FILE  connect over TLS (ModularTcp) or DTLS (ModularKcp, Kcp),\n"
    "                    trusting the PEM certificate in FILE; insecure without it\n"
    "--multiplex N       sockets (Tcp) or streams (Kcp) to the bridge, 1 by default;\n"
    "                    must be the bridge's --multiplex\n";

/* The whole file, or null (the reason printed). */
static uint8_t* ReadFile(const char* path, uint64_t* length) {
  FILE* file = fopen(path, "rb");
  uint8_t* bytes = NULL;
  long size;
  /* The order matters, as || stops at the first step that fails: open, seek to the end, take the
     size, seek back, allocate, read. An empty file gives size 0 and is refused like an unreadable
     one. On success the caller owns the buffer and releases it with free. */
  if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) <= 0 ||
      fseek(file, 0, SEEK_SET) != 0 || (bytes = malloc((size_t)size)) == NULL ||
      fread(bytes, 1, (size_t)size, file) != (size_t)size) {
    fprintf(stderr, "cannot read %s\n", path);
    /* Still null unless the read itself came up short, and free accepts null. `length` is left
       untouched on this path. */
    free(bytes);
    bytes = NULL;
  } else {
    *length = (uint64_t)size;
  }
  if (file != NULL) fclose(file);
  return bytes;
}

/* Sets the connection type named `type` and its security; 0 if unknown. */
static int SetType(Worker_ConnectionParameters* parameters, const char* type, int secure,
                   long multiplex) {
  /* `secure` takes effect for ModularTcp, ModularKcp and Kcp, and `multiplex` for Tcp and Kcp; the
     other types keep what the parameters already held, so the defaults must be filled in before
     this call. */
  Worker_NetworkParameters* network = &parameters->network;
  /* One constant serves both stream and datagram types; PrintConnectionKind shows it as TLS or
     DTLS depending on the connection type. */
  uint8_t security = secure ? WORKER_NETWORK_SECURITY_TYPE_TLS : WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  if (strcmp(type, "ModularTcp") == 0) {
    network->connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    network->modular_tcp.security_type = security;
  } else if (strcmp(type, "ModularKcp") == 0) {
    network->connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
    network->modular_kcp.security_type = security;
  } else if (strcmp(type, "Tcp") == 0 || strcmp(type, "tcp") == 0) {
    /* The legacy stack: `multiplex` TCP sockets to a bridge. */
    network->connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    /* The narrowing loses nothing, because main has already limited the level to 1 through 255. */
    network->tcp.multiplex_level = (uint8_t)multiplex;
  } else if (strcmp(type, "Kcp") == 0) {
    network->connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    network->kcp.security_type = security;
    network->kcp.multiplex_level = (uint32_t)multiplex;
  } else if (strcmp(type, "RakNet") == 0) {
    network->connection_type = WORKER_NETWORK_CONNECTION_TYPE_RAKNET;
  } else {
    return 0;
  }
  return 1;
}

/* One line saying how the worker connects: type, security, level. */
static void PrintConnectionKind(const Worker_NetworkParameters* network, const char* type) {
  /* Reads the finished parameters instead of the command line, so levels left at the library's
     default are shown too. Kcp with level 4 and no certificate, for example, prints security
     insecure and multiplex level 4. */
  const uint8_t insecure = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  const char* security = "none";
  /* Zero means that there is no level to show; RakNet takes the default branch and keeps it, which
     selects the shorter line at the end. */
  unsigned level = 0;
  switch (network->connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP:
      security = network->modular_tcp.security_type == insecure ? "insecure" : "TLS";
      level = network->modular_tcp.multiplex_level;
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP:
      security = network->modular_kcp.security_type == insecure ? "insecure" : "DTLS";
      level = network->modular_kcp.multiplex_level;
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_TCP:
      level = network->tcp.multiplex_level;
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_KCP:
      security = network->kcp.security_type == insecure ? "insecure" : "DTLS";
      level = network->kcp.multiplex_level;
      break;
    default:
      break;
  }
  if (level != 0) {
    printf("worker: connecting over \"%s\", security %s, multiplex level %u\n", type, security,
           level);
  } else {
    printf("worker: connecting over \"%s\", security %s\n", type, security);
  }
}

/* Runs in three stages: check the arguments, connect, then poll. Exit status 2 means unusable
   arguments or an unreadable certificate, 1 that connecting failed or the polls ran out, and 0
   that the peer ended the connection, or that help or the version was asked for. */
int main(int argc, char** argv) {
  Worker_ConnectionParameters parameters;
  Worker_ComponentVtable default_vtable;
  Worker_ConnectionFuture* future;
  Worker_Connection* connection;
  const char* type = "ModularTcp";
  const char* certificate_path = NULL;
  uint8_t* certificate = NULL;
  uint64_t certificate_length = 0;
  long multiplex = 1;
  int polls;
  int connected = 1;
  int i;
  long port;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("libquendalith_worker %s\n", Worker_ApiVersionStr());
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(kUsage, argv[0], argv[0]);
    return 0;
  }
  if (argc < 4) {
    fprintf(stderr, kUsage, argv[0], argv[0]);
    return 2;
  }
  /* The first three arguments are fixed, so options start at index 4, and a type is accepted in
     that position only. An option that lacks its value fails the i + 1 test and ends in the usage
     branch. */
  for (i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "--certificate") == 0 && i + 1 < argc) {
      certificate_path = argv[++i];
    } else if (strcmp(argv[i], "--multiplex") == 0 && i + 1 < argc) {
      multiplex = strtol(argv[++i], NULL, 10);
    } else if (i == 4 && argv[i][0] != '-') {
      type = argv[i];
    } else {
      fprintf(stderr, kUsage, argv[0], argv[0]);
      return 2;
    }
  }
  /* strtol gives 0 for text without leading digits, so the range check below catches that case
     too. The upper bound keeps the later cast to uint16_t exact. */
  port = strtol(argv[2], NULL, 10);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "bad port: %s\n", argv[2]);
    return 2;
  }
  /* 255 is the most that the uint8_t level of the Tcp parameters can hold; the same limit is
     applied to the other types. */
  if (multiplex < 1 || multiplex > 255) {
    fprintf(stderr, "bad multiplex level: %ld\n", multiplex);
    return 2;
  }

  /* Starts from the library's defaults, so whatever is not assigned afterwards keeps a valid
     value. SetType has to follow, or its choices would be overwritten. */
  parameters = Worker_DefaultConnectionParameters();
  parameters.worker_type = "example_worker";
  parameters.network.connection_timeout_millis = 10000;
  if (!SetType(&parameters, type, certificate_path != NULL, multiplex)) {
    fprintf(stderr, "unknown connection type: %s\n", type);
    fprintf(stderr, kUsage, argv[0], argv[0]);
    return 2;
  }
  if (certificate_path != NULL) {
    /* Without --certificate the pointer stays null and the length 0, and both are passed on like
       that to the connect call. */
    certificate = ReadFile(certificate_path, &certificate_length);
    if (certificate == NULL) return 2;
  }
  /* Zeroing makes every callback null. The vtable lives in main's own frame and therefore outlasts
     the connection whose parameters point to it. */
  memset(&default_vtable, 0, sizeof default_vtable);
  parameters.default_component_vtable = &default_vtable;
  PrintConnectionKind(&parameters.network, type);

  /* The certificate is copied by the call. */
  future = Worker_Test_ConnectDirectAsync(argv[1], (uint16_t)port, argv[3], certificate,
                                          certificate_length, &parameters);
  /* When no certificate was given this frees null, which does nothing. */
  free(certificate);
  if (future == NULL) {
    fprintf(stderr, "connect call refused its arguments\n");
    return 1;
  }
  connection = Worker_ConnectionFuture_Get(future, NULL);
  /* The future is finished with once the connection has been taken from it; destroying it before
     the null check covers both outcomes. */
  Worker_ConnectionFuture_Destroy(future);
  if (connection == NULL) {
    fprintf(stderr, "no connection\n");
    return 1;
  }
  /* Printed before the status is tested, so the reason for a failed attempt is shown as well. */
  printf("worker: status %u (%s), worker id \"%s\"\n",
         Worker_Connection_GetConnectionStatusCode(connection),
         Worker_Connection_GetConnectionStatusDetailString(connection),
         Worker_Connection_GetWorkerId(connection));
  /* A non-null connection can still be a failed one. It remains an object that has to be
     destroyed. */
  if (Worker_Connection_GetConnectionStatusCode(connection) != WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
    Worker_Connection_Destroy(connection);
    return 1;
  }

  /* Poll until the peer ends the connection (at most about a minute). */
  for (polls = 0; connected && polls < 600; ++polls) {
    /* Each call waits up to 100 ms, so 600 polls last at most about 60 seconds of waiting; lists
       that arrive sooner shorten the run. */
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 100);
    uint32_t j;
    for (j = 0; j < ops->op_count; ++j) {
      /* Clears the flag without leaving the inner loop: ops behind a disconnect in the same list
         are still handled, and the outer loop then stops. */
      if (!HandleOp(connection, &ops->ops[j])) connected = 0;
    }
    Worker_OpList_Destroy(ops);
  }
  Worker_Connection_Destroy(connection);
  /* Still set only if the polls ran out without a disconnect op, which counts as a failure. */
  return connected ? 1 : 0;
}
