/* Every export of every public header under an allocator that fails (a)
 * every allocation and (b) the N-th allocation, for N = 1, 2, ... until a
 * run refuses none: no call may abort, crash or leak (LeakSanitizer checks
 * at exit), and each must give its family's documented failure or its
 * normal result, compared with what it was given: a JSON load against its
 * input, an acquired copy against its source, a take-over against the
 * records left to the caller, a saved snapshot against what was written.
 * Set-up and clean-up run with the allocator disarmed.
 *
 *   c_boundary_c_test --list            prints the exports the cases cover
 *   c_boundary_c_test <bundle.bin> <dir> runs every case
 *
 * Calls that would go over the network go to a loopback port that is bound
 * but not listening, so every attempt is refused at once. */
#define _POSIX_C_SOURCE 200112L

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "quendalith/c_ngrpc.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"

/* ---- the failing allocator ---- */

static atomic_long allocations;
static atomic_long fail_at; /* 0: none */
static atomic_int fail_all;
static atomic_int armed;
static atomic_long refused;

static void* Allocate(size_t size, void* state) {
  (void)state;
  if (atomic_load(&armed)) {
    const long number = atomic_fetch_add(&allocations, 1) + 1;
    if (atomic_load(&fail_all) || number == atomic_load(&fail_at)) {
      atomic_fetch_add(&refused, 1);
      return NULL;
    }
  }
  return malloc(size == 0 ? 1 : size);
}

static void Deallocate(void* pointer, size_t size, void* state) {
  (void)size;
  (void)state;
  free(pointer);
}

static void Arm(void) { atomic_store(&armed, 1); }
static void Disarm(void) { atomic_store(&armed, 0); }

/* ---- checks ---- */

static int problems = 0;
static const char* current_case = "";
static long current_n = 0; /* 0: every allocation fails */

#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) {                                                               \
      ++problems;                                                                     \
      fprintf(stderr, "%s:%d: [%s, %s%ld] check failed: %s\n", __FILE__, __LINE__,    \
              current_case, current_n == 0 ? "every allocation" : "allocation ",      \
              current_n, #condition);                                                 \
    }                                                                                 \
  } while (0)

static int Same(const char* a, const char* b) { return a != NULL && b != NULL && strcmp(a, b) == 0; }

/* What a case saw: the call's normal result, or its documented failure. */
typedef enum Outcome { kSucceeded, kFailed } Outcome;

/* ---- shared fixtures (made with the allocator disarmed) ---- */

static uint8_t* bundle_bytes;
static uint32_t bundle_length;
static Schema_Bundle* bundle;
static const char* work_dir;
static uint16_t closed_port;
static Worker_Connection* dead_connection;

enum { kComponent = 1000, kCommand = 1 };

static Worker_ConnectionParameters Parameters(void) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.worker_type = "boundary";
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.connection_timeout_millis = 5000;
  /* Refused as an invalid argument before anything connects: no network
   * thread runs while allocations fail. */
  parameters.network.connection_type = 200;
  return parameters;
}

static const uint32_t kShortWait = 5000;

/* ---- cases: each arms the allocator around the calls it covers ---- */

/* c_worker.h */
static Outcome Process(void) {
  char destination[4] = {0};
  void* copied;
  int compared;
  Arm();
  copied = Worker_Internal_Memcpy(destination, "abc", 4);
  compared = Worker_Internal_Memcmp(destination, "abc", 4);
  Worker_Alpha_SetAllocator(&Allocate, &Deallocate, NULL);
  Disarm();
  CHECK(copied == destination);
  CHECK(compared == 0);
  return kSucceeded;
}

/* c_worker_connection.h */
static Outcome Version(void) {
  uint32_t version;
  const char* text;
  Worker_ConnectionParameters parameters;
  Arm();
  version = Worker_ApiVersion();
  text = Worker_ApiVersionStr();
  parameters = Worker_DefaultConnectionParameters();
  Disarm();
  CHECK(version == QUENDALITH_API_VERSION);
  CHECK(text != NULL);
  CHECK(parameters.network.connection_timeout_millis != 0);
  return kSucceeded;
}

/* Connect, get, destroy: null or a connection that failed with a status. */
static Outcome ConnectWith(Worker_ConnectionFuture* (*connect)(const Worker_ConnectionParameters*),
                           uint8_t expected) {
  Worker_ConnectionParameters parameters = Parameters();
  Worker_ConnectionFuture* future;
  Worker_Connection* connection = NULL;
  Outcome outcome = kFailed;
  Arm();
  future = connect(&parameters);
  if (future != NULL) {
    connection = Worker_ConnectionFuture_Get(future, &kShortWait);
    Worker_ConnectionFuture_Destroy(future);
  }
  Disarm();
  if (connection != NULL) {
    const uint8_t code = Worker_Connection_GetConnectionStatusCode(connection);
    const char* detail = Worker_Connection_GetConnectionStatusDetailString(connection);
    CHECK(code != WORKER_CONNECTION_STATUS_CODE_SUCCESS);
    CHECK(detail != NULL);
    /* Out of memory on the attempt's thread fails it with a status too. */
    if (code == expected) outcome = kSucceeded;
    Arm();
    Worker_Connection_Destroy(connection);
    Disarm();
  }
  return outcome;
}

static Worker_ConnectionFuture* Direct(const Worker_ConnectionParameters* parameters) {
  return Worker_Test_ConnectDirectAsync("127.0.0.1", closed_port, "token", NULL, 0, parameters);
}
static Worker_ConnectionFuture* Receptionist(const Worker_ConnectionParameters* parameters) {
  return Worker_ConnectAsync("127.0.0.1", closed_port, "boundary-worker", parameters);
}
static Outcome ConnectDirect(void) {
  return ConnectWith(&Direct, WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT);
}
/* The receptionist login goes first and is refused by the closed port. */
static Outcome ConnectReceptionist(void) {
  return ConnectWith(&Receptionist, WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
}

/* c_worker_connection_api.h on a connection whose connect failed: its
 * threads are gone, so only the caller's thread allocates. */
static void IgnoreFlag(void* user_data, const char* value) {
  (void)user_data;
  (void)value;
}

static Outcome ConnectionCalls(void) {
  Worker_Connection* c = dead_connection;
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Worker_ComponentUpdate component_update = {NULL, kComponent, update, NULL};
  Worker_ComponentData component_data = {NULL, kComponent, data, NULL};
  Worker_CommandRequest command_request = {NULL, kComponent, kCommand, request, NULL};
  Worker_CommandResponse command_response = {NULL, kComponent, kCommand, response, NULL};
  Worker_ComponentData entity_components[2];
  Worker_LogMessage log = {WORKER_LOG_LEVEL_WARN, "boundary", "a line", NULL};
  Worker_Metrics metrics;
  Worker_EntityQuery query;
  Worker_InterestOverride interest = {kComponent, 1};
  const double load = 0.5;
  const uint32_t timeout = 100;
  Worker_OpList* ops;
  uint8_t code;
  const char* detail;
  memset(&metrics, 0, sizeof metrics);
  metrics.load = &load;
  memset(&query, 0, sizeof query);
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
  query.constraint.constraint.entity_id_constraint.entity_id = 1;
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  memset(entity_components, 0, sizeof entity_components);
  entity_components[0].component_id = kComponent;
  entity_components[0].schema_type = Schema_CreateComponentData();
  entity_components[1].component_id = kComponent + 1;
  entity_components[1].schema_type = Schema_CreateComponentData();
  Arm();
  ops = Worker_Connection_GetOpList(c, 0);
  Worker_OpList_Destroy(ops);
  (void)Worker_Connection_SendComponentUpdate(c, 1, &component_update, NULL);
  (void)Worker_Connection_SendAddComponent(c, 1, &component_data, NULL);
  Worker_Connection_SendRemoveComponent(c, 1, kComponent, NULL);
  (void)Worker_Connection_SendCommandRequest(c, 1, &command_request, &timeout, NULL);
  (void)Worker_Connection_SendCommandResponse(c, 1, &command_response);
  Worker_Connection_SendCommandFailure(c, 1, "failure");
  (void)Worker_Connection_SendReserveEntityIdsRequest(c, 1, &timeout);
  (void)Worker_Connection_SendCreateEntityRequest(c, 2, entity_components, NULL, &timeout);
  (void)Worker_Connection_SendDeleteEntityRequest(c, 1, &timeout);
  (void)Worker_Connection_SendEntityQueryRequest(c, &query, &timeout);
  Worker_Connection_SendComponentInterest(c, 1, &interest, 1);
  Worker_Connection_SendAuthorityLossImminentAcknowledgement(c, 1, kComponent);
  Worker_Connection_SendLogMessage(c, &log);
  Worker_Connection_SendMetrics(c, &metrics);
  code = Worker_Connection_GetConnectionStatusCode(c);
  (void)Worker_Connection_IsConnected(c);
  detail = Worker_Connection_GetConnectionStatusDetailString(c);
  CHECK(Worker_Connection_GetWorkerId(c) != NULL);
  CHECK(Worker_Connection_GetWorkerAttributes(c) != NULL);
  Worker_Connection_GetWorkerFlag(c, "flag", NULL, &IgnoreFlag);
  Worker_Connection_EnableLogging(c);
  Worker_Connection_DisableLogging(c);
  Worker_Connection_SetProtocolLoggingEnabled(c, 0);
  Worker_Connection_Alpha_Flush(c);
  Disarm();
  /* A command request refused for want of a vtable stays the caller's;
   * every other record was taken over (null stored). */
  CHECK(component_update.schema_type == NULL && component_data.schema_type == NULL);
  CHECK(command_response.schema_type == NULL);
  CHECK(entity_components[0].schema_type == NULL && entity_components[1].schema_type == NULL);
  Schema_DestroyCommandRequest(command_request.schema_type);
  /* The connection failed before: its first status stays. */
  CHECK(code == WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT);
  CHECK(detail != NULL);
  /* The send calls took the schema objects over, whatever the outcome. */
  return kSucceeded;
}

/* Whether two objects write the same bytes (read with the allocator
 * disarmed). */
static int SameObject(const Schema_Object* a, const Schema_Object* b) {
  const uint32_t length = Schema_GetWriteBufferLength(a);
  uint8_t* a_bytes;
  uint8_t* b_bytes;
  int same;
  if (Schema_GetWriteBufferLength(b) != length) return 0;
  a_bytes = malloc(length + 1);
  b_bytes = malloc(length + 1);
  same = a_bytes != NULL && b_bytes != NULL && Schema_SerializeToBuffer(a, a_bytes, length) &&
         Schema_SerializeToBuffer(b, b_bytes, length) && memcmp(a_bytes, b_bytes, length) == 0;
  free(a_bytes);
  free(b_bytes);
  return same;
}

/* A few fields of every kind a copy must carry: a number, bytes and an
 * object holding both. */
static void Fill(Schema_Object* object) {
  static const uint8_t bytes[] = "payload";
  Schema_Object* child;
  Schema_AddInt32(object, 1, 5);
  Schema_AddBytes(object, 2, bytes, sizeof bytes);
  child = Schema_AddObject(object, 3);
  Schema_AddInt32(child, 1, 9);
  Schema_AddBytes(child, 2, bytes, sizeof bytes);
}

/* c_worker_ops.h: the acquire and release functions. An acquired record
 * is null or an exact copy of its source. */
static Outcome Handles(void) {
  /* A record carries its vtable in `reserved`, as an op list's records do. */
  static Worker_ComponentVtable vtable;
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Worker_ComponentData component_data = {&vtable, kComponent, data, NULL};
  Worker_ComponentUpdate component_update = {&vtable, kComponent, update, NULL};
  Worker_CommandRequest command_request = {&vtable, kComponent, kCommand, request, NULL};
  Worker_CommandResponse command_response = {&vtable, kComponent, kCommand, response, NULL};
  Worker_ComponentData* d;
  Worker_ComponentUpdate* u;
  Worker_CommandRequest* q;
  Worker_CommandResponse* r;
  Outcome outcome;
  Fill(Schema_GetComponentDataFields(data));
  Fill(Schema_GetComponentUpdateFields(update));
  Fill(Schema_GetComponentUpdateEvents(update));
  Schema_AddComponentUpdateClearedField(update, 7);
  Fill(Schema_GetCommandRequestObject(request));
  Fill(Schema_GetCommandResponseObject(response));
  Arm();
  d = Worker_AcquireComponentData(&component_data);
  u = Worker_AcquireComponentUpdate(&component_update);
  q = Worker_AcquireCommandRequest(&command_request);
  r = Worker_AcquireCommandResponse(&command_response);
  Disarm();
  outcome = d != NULL && u != NULL && q != NULL && r != NULL ? kSucceeded : kFailed;
  if (d != NULL) {
    CHECK(d->component_id == kComponent && d->schema_type != NULL && d->schema_type != data);
    CHECK(SameObject(Schema_GetComponentDataFields(d->schema_type),
                     Schema_GetComponentDataFields(data)));
  }
  if (u != NULL) {
    CHECK(u->schema_type != NULL && u->schema_type != update);
    CHECK(SameObject(Schema_GetComponentUpdateFields(u->schema_type),
                     Schema_GetComponentUpdateFields(update)));
    CHECK(SameObject(Schema_GetComponentUpdateEvents(u->schema_type),
                     Schema_GetComponentUpdateEvents(update)));
    CHECK(Schema_GetComponentUpdateClearedFieldCount(u->schema_type) == 1 &&
          Schema_IndexComponentUpdateClearedField(u->schema_type, 0) == 7);
  }
  if (q != NULL) {
    CHECK(q->command_index == kCommand && q->schema_type != NULL && q->schema_type != request);
    CHECK(SameObject(Schema_GetCommandRequestObject(q->schema_type),
                     Schema_GetCommandRequestObject(request)));
  }
  if (r != NULL) {
    CHECK(r->schema_type != NULL && r->schema_type != response);
    CHECK(SameObject(Schema_GetCommandResponseObject(r->schema_type),
                     Schema_GetCommandResponseObject(response)));
  }
  Arm();
  Worker_ReleaseComponentData(d);
  Worker_ReleaseComponentUpdate(u);
  Worker_ReleaseCommandRequest(q);
  Worker_ReleaseCommandResponse(r);
  Disarm();
  Schema_DestroyComponentData(data);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
  return outcome;
}

/* c_worker_locator.h */
static void IgnoreList(void* user_data, const Worker_DeploymentList* list) {
  (void)list;
  ++*(int*)user_data;
}

static Outcome Locator(void) {
  Worker_LocatorParameters parameters;
  Worker_ConnectionParameters connection_parameters = Parameters();
  Worker_Locator* locator;
  int lists = 0;
  Outcome outcome = kFailed;
  memset(&parameters, 0, sizeof parameters);
  parameters.project = "project";
  parameters.credential_kind = 1;
  parameters.login_token_credentials.token = "token";
  parameters.insecure = 1;
  Arm();
  locator = Worker_Locator_Create("127.0.0.1", closed_port, &parameters);
  if (locator != NULL) {
    Worker_DeploymentListFuture* list = Worker_Locator_GetDeploymentListAsync(locator);
    Worker_ConnectionFuture* future;
    if (list != NULL) {
      Worker_DeploymentListFuture_Get(list, &kShortWait, &lists, &IgnoreList);
      Worker_DeploymentListFuture_Destroy(list);
    }
    future = Worker_Locator_ConnectAsync(locator, &connection_parameters);
    if (future != NULL) {
      Worker_Connection* connection = Worker_ConnectionFuture_Get(future, &kShortWait);
      Worker_ConnectionFuture_Destroy(future);
      if (connection != NULL) {
        CHECK(Worker_Connection_GetConnectionStatusCode(connection) != 1);
        Worker_Connection_Destroy(connection);
      }
    }
    future = Worker_Locator_ConnectAndQueueAsync(locator, "deployment", &connection_parameters,
                                                 NULL, NULL);
    if (future != NULL) {
      Worker_Connection* connection = Worker_ConnectionFuture_Get(future, &kShortWait);
      Worker_ConnectionFuture_Destroy(future);
      if (connection != NULL) {
        CHECK(Worker_Connection_GetConnectionStatusCode(connection) != 1);
        Worker_Connection_Destroy(connection);
      }
    }
    outcome = list != NULL && lists == 1 ? kSucceeded : kFailed;
    Worker_Locator_Destroy(locator);
  }
  Disarm();
  return outcome;
}

/* c_worker_dev_tokens.h */
static void CountLoginTokens(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  CHECK(response != NULL && response->status != WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  ++*(int*)user_data;
}
static void CountIdentityToken(void* user_data,
                               const Worker_Alpha_PlayerIdentityTokenResponse* response) {
  CHECK(response != NULL && response->status != WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  ++*(int*)user_data;
}

static Outcome DevelopmentTokens(void) {
  Worker_Alpha_LoginTokensRequest login;
  Worker_Alpha_PlayerIdentityTokenRequest identity;
  Worker_Alpha_LoginTokensResponseFuture* login_future;
  Worker_Alpha_PlayerIdentityTokenResponseFuture* identity_future;
  int answers = 0;
  memset(&login, 0, sizeof login);
  login.player_identity_token = "token";
  login.worker_type = "boundary";
  login.use_insecure_connection = 1;
  memset(&identity, 0, sizeof identity);
  identity.development_authentication_token = "token";
  identity.player_id = "player";
  identity.display_name = "name";
  identity.use_insecure_connection = 1;
  Arm();
  login_future = Worker_Alpha_CreateDevelopmentLoginTokensAsync("127.0.0.1", closed_port, &login);
  if (login_future != NULL) {
    Worker_Alpha_LoginTokensResponseFuture_Get(login_future, &kShortWait, &answers,
                                               &CountLoginTokens);
    Worker_Alpha_LoginTokensResponseFuture_Destroy(login_future);
  }
  identity_future =
      Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync("127.0.0.1", closed_port, &identity);
  if (identity_future != NULL) {
    Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(identity_future, &kShortWait, &answers,
                                                       &CountIdentityToken);
    Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(identity_future);
  }
  Disarm();
  return login_future != NULL && identity_future != NULL && answers == 2 ? kSucceeded : kFailed;
}

/* c_ngrpc.h: a refused connection is a status, out of memory is 8. */
static Outcome Grpc(void) {
  Ngrpc_Channel* channel;
  Ngrpc_Call* call;
  Ngrpc_Status created;
  Ngrpc_Status finished;
  Ngrpc_Buffer received;
  uint8_t sent;
  const uint8_t request[3] = {1, 2, 3};
  Outcome outcome = kSucceeded;
  Arm();
  channel = Ngrpc_Create("127.0.0.1", closed_port, NULL);
  created = Ngrpc_GetStatus(channel);
  call = Ngrpc_MakeCall(channel, "/p.S/M", NULL);
  sent = Ngrpc_Send(call, request, sizeof request);
  received = Ngrpc_Receive(call);
  finished = Ngrpc_FinishCall(call);
  CHECK(Ngrpc_StatusCodeToString(14) != NULL);
  CHECK(Ngrpc_GetQuendalithRootCertificate() != NULL);
  Disarm();
  /* The texts live in the handles: read them before they go. */
  CHECK(channel != NULL && call != NULL);
  CHECK(sent == 0 && received.data == NULL);
  CHECK(created.code != 0 && created.message != NULL);
  CHECK(finished.code != 0 && finished.message != NULL);
  if (created.code == 8 || finished.code == 8) {
    CHECK(Same(created.code == 8 ? created.message : finished.message, "out of memory"));
    outcome = kFailed;
  }
  Arm();
  Ngrpc_DestroyCall(call);
  Ngrpc_Destroy(channel);
  Disarm();
  return outcome;
}

/* c_schema.h: the typed families, six functions each. */
#define TYPED_CASE(T, V)                                                      \
  static Outcome Typed##T(void) {                                             \
    Schema_GenericData* data = Schema_CreateGenericData();                    \
    Schema_Object* object = Schema_GetGenericDataObject(data);                \
    V values[64];                                                             \
    V out[64];                                                                \
    uint32_t count;                                                           \
    V first;                                                                  \
    V indexed;                                                                \
    const char* error;                                                        \
    int i;                                                                    \
    for (i = 0; i < 64; ++i) values[i] = (V)(i % 2);                          \
    Arm();                                                                    \
    for (i = 0; i < 64; ++i) Schema_Add##T(object, 1, values[i]);             \
    Schema_Add##T##List(object, 2, values, 64);                               \
    count = Schema_Get##T##Count(object, 1);                                  \
    first = Schema_Get##T(object, 1);                                         \
    indexed = Schema_Index##T(object, 1, 1);                                  \
    if (Schema_Get##T##Count(object, 2) == 64) Schema_Get##T##List(object, 2, out); \
    error = Schema_GetError(object);                                          \
    Disarm();                                                                 \
    Schema_DestroyGenericData(data);                                          \
    if (error != NULL) {                                                      \
      CHECK(Same(error, "failed to allocate memory for object"));            \
      return kFailed;                                                         \
    }                                                                         \
    CHECK(count == 64 && first == values[63] && indexed == values[1]);        \
    return kSucceeded;                                                        \
  }
TYPED_CASE(Float, float)
TYPED_CASE(Double, double)
TYPED_CASE(Bool, uint8_t)
TYPED_CASE(Int32, int32_t)
TYPED_CASE(Int64, int64_t)
TYPED_CASE(Uint32, uint32_t)
TYPED_CASE(Uint64, uint64_t)
TYPED_CASE(Sint32, int32_t)
TYPED_CASE(Sint64, int64_t)
TYPED_CASE(Fixed32, uint32_t)
TYPED_CASE(Fixed64, uint64_t)
TYPED_CASE(Sfixed32, int32_t)
TYPED_CASE(Sfixed64, int64_t)
TYPED_CASE(EntityId, int64_t)
TYPED_CASE(Enum, uint32_t)

/* c_schema.h: objects, bytes, buffers and copies within one root. */
static Outcome Objects(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_GenericData* other = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  Schema_Object* target = Schema_GetGenericDataObject(other);
  static const uint8_t bytes[] = "some bytes";
  uint8_t wire[4096];
  uint32_t ids[8];
  uint32_t length;
  const char* error;
  const char* target_error;
  int i;
  Arm();
  for (i = 0; i < 40; ++i) {
    Schema_Object* child = Schema_AddObject(object, 3);
    Schema_AddInt32(child, 1, i);
    Schema_AddBytes(object, 4, bytes, sizeof bytes);
  }
  (void)Schema_GetObjectCount(object, 3);
  (void)Schema_GetObject(object, 3);
  (void)Schema_IndexObject(object, 3, 2);
  (void)Schema_GetBytesCount(object, 4);
  (void)Schema_GetBytesLength(object, 4);
  (void)Schema_GetBytes(object, 4);
  (void)Schema_IndexBytesLength(object, 4, 1);
  (void)Schema_IndexBytes(object, 4, 1);
  (void)Schema_AllocateObject(object);
  (void)Schema_AllocateBuffer(object, 100);
  if (Schema_GetUniqueFieldIdCount(object) <= 8) Schema_GetUniqueFieldIds(object, ids);
  length = Schema_GetWriteBufferLength(object);
  if (length <= sizeof wire && Schema_SerializeToBuffer(object, wire, length)) {
    (void)Schema_MergeFromBuffer(target, wire, length);
  }
  Schema_ShallowCopy(object, target);
  Schema_ShallowCopyField(object, target, 4);
  Schema_ClearField(target, 3);
  Schema_Clear(target);
  error = Schema_GetError(object);
  target_error = Schema_GetError(target);
  Disarm();
  Schema_DestroyGenericData(data);
  Schema_DestroyGenericData(other);
  if (error != NULL || target_error != NULL) {
    CHECK(error == NULL || Same(error, "failed to allocate memory for object"));
    CHECK(target_error == NULL || Same(target_error, "failed to allocate memory for object"));
    return kFailed;
  }
  return kSucceeded;
}

/* c_schema.h: create, copy and destroy every value type. */
static Outcome Values(void) {
  Schema_GenericData* g;
  Schema_ComponentData* d;
  Schema_CommandRequest* q;
  Schema_CommandResponse* r;
  Schema_ComponentUpdate* u;
  Outcome outcome;
  Arm();
  g = Schema_CreateGenericData();
  d = Schema_CreateComponentData();
  q = Schema_CreateCommandRequest();
  r = Schema_CreateCommandResponse();
  u = Schema_CreateComponentUpdate();
  outcome = g && d && q && r && u ? kSucceeded : kFailed;
  if (outcome == kSucceeded) {
    Schema_GenericData* g2;
    Schema_ComponentData* d2;
    Schema_CommandRequest* q2;
    Schema_CommandResponse* r2;
    Schema_ComponentUpdate* u2;
    Schema_AddInt32(Schema_GetGenericDataObject(g), 1, 1);
    Schema_AddInt32(Schema_GetComponentDataFields(d), 1, 1);
    Schema_AddInt32(Schema_GetCommandRequestObject(q), 1, 1);
    Schema_AddInt32(Schema_GetCommandResponseObject(r), 1, 1);
    Schema_AddInt32(Schema_GetComponentUpdateFields(u), 1, 1);
    Schema_AddInt32(Schema_GetComponentUpdateEvents(u), 1, 1);
    g2 = Schema_CopyGenericData(g);
    d2 = Schema_CopyComponentData(d);
    q2 = Schema_CopyCommandRequest(q);
    r2 = Schema_CopyCommandResponse(r);
    u2 = Schema_CopyComponentUpdate(u);
    if (!(g2 && d2 && q2 && r2 && u2)) outcome = kFailed;
    else if (Schema_GetError(Schema_GetGenericDataObject(g2)) != NULL ||
             Schema_GetError(Schema_GetComponentDataFields(d2)) != NULL ||
             Schema_GetError(Schema_GetCommandRequestObject(q2)) != NULL ||
             Schema_GetError(Schema_GetCommandResponseObject(r2)) != NULL ||
             Schema_GetError(Schema_GetComponentUpdateFields(u2)) != NULL)
      outcome = kFailed;
    Schema_DestroyGenericData(g2);
    Schema_DestroyComponentData(d2);
    Schema_DestroyCommandRequest(q2);
    Schema_DestroyCommandResponse(r2);
    Schema_DestroyComponentUpdate(u2);
  }
  Schema_DestroyGenericData(g);
  Schema_DestroyComponentData(d);
  Schema_DestroyCommandRequest(q);
  Schema_DestroyCommandResponse(r);
  Schema_DestroyComponentUpdate(u);
  Disarm();
  return outcome;
}

/* c_schema.h: cleared fields, apply, merge and convert. */
static Outcome Updates(void) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_ComponentUpdate* other = Schema_CreateComponentUpdate();
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_ComponentData* convert = Schema_CreateComponentData();
  Schema_ComponentUpdate* converted;
  uint32_t ids[64];
  uint32_t count;
  uint8_t applied;
  uint8_t merged;
  const char* error;
  uint32_t i;
  Schema_AddFloat(Schema_GetComponentDataFields(convert), 1, 1.0f);
  Arm();
  for (i = 1; i <= 40; ++i) Schema_AddComponentUpdateClearedField(update, i);
  (void)Schema_IsComponentUpdateFieldCleared(update, 3);
  count = Schema_GetComponentUpdateClearedFieldCount(update);
  (void)Schema_IndexComponentUpdateClearedField(update, 0);
  if (count <= 64) Schema_GetComponentUpdateClearedFieldList(update, ids);
  /* A cleared field that could not be recorded says so on the update. */
  error = Schema_GetError(Schema_GetComponentUpdateFields(update));
  Schema_AddInt32(Schema_GetComponentUpdateFields(other), 7, 7);
  applied = Schema_ApplyComponentUpdateToData(update, data);
  merged = Schema_MergeComponentUpdateIntoUpdate(other, update);
  Schema_ClearComponentUpdateClearedFields(other);
  converted = Schema_ConvertComponentDataIntoUpdate(bundle, kComponent, convert, NULL, NULL);
  Disarm();
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyComponentUpdate(other);
  Schema_DestroyComponentData(data);
  Schema_DestroyComponentData(convert);
  Schema_DestroyComponentUpdate(converted);
  if (error != NULL || !applied || !merged || converted == NULL) {
    CHECK(error == NULL || Same(error, "failed to allocate memory for object"));
    return kFailed;
  }
  CHECK(count == 40);
  return kSucceeded;
}

/* c_schema.h: bundles. A load that ran out of memory gives null (no handle)
 * or a handle whose error says so. */
static Outcome LoadBundle(const uint8_t* bytes, uint32_t length, const char* expected) {
  Schema_Bundle* loaded;
  const char* error = NULL;
  Outcome outcome = kFailed;
  Arm();
  loaded = Schema_Bundle_Load(bytes, length);
  if (loaded != NULL) error = Schema_Bundle_GetError(loaded);
  if (loaded != NULL) {
    if (Same(error, "could not load schema bundle: out of memory")) {
      outcome = kFailed;
    } else if (expected == NULL) {
      /* A load that lost an allocation fails; its text may name whatever
       * the loader could not build. */
      outcome = error == NULL ? kSucceeded : kFailed;
    } else {
      CHECK(error != NULL && strstr(error, expected) != NULL);
      outcome = kSucceeded;
    }
  }
  Schema_Bundle_Destroy(loaded);
  Disarm();
  return outcome;
}

static Outcome BundleValid(void) { return LoadBundle(bundle_bytes, bundle_length, NULL); }
static Outcome BundleJunk(void) {
  static const uint8_t junk[] = {0x0a, 0xff, 0xff, 0xff, 0x0f, 0x01, 0x02};
  return LoadBundle(junk, sizeof junk, "");
}
static Outcome BundleEmpty(void) {
  return LoadBundle(NULL, 0, "could not load schema bundle as the byte buffer provided was empty");
}
static Outcome BundleNullWithLength(void) {
  return LoadBundle(NULL, 10, "byte buffer provided was null");
}

/* c_schema_json.h: out of memory is null (or 0) with the thread's error
 * "Out of memory.". */
static Outcome JsonResult(int ok) {
  const char* error = Schema_Json_GetLastError();
  if (ok) {
    CHECK(error == NULL);
    return kSucceeded;
  }
  CHECK(Same(error, "Out of memory."));
  return kFailed;
}

static Outcome JsonText(Schema_Json* json) {
  Outcome outcome;
  Arm();
  outcome = JsonResult(json != NULL);
  if (json != NULL) CHECK(Schema_Json_GetJsonString(json) != NULL);
  (void)Schema_Json_GetLastWarning();
  Schema_Json_Destroy(json);
  Disarm();
  return outcome;
}

static Outcome JsonDumpObject(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Json* json;
  Schema_AddFloat(Schema_GetGenericDataObject(data), 1, 2.0f);
  Arm();
  json = Schema_Json_DumpObject(bundle, "game.common.Vec3", Schema_GetGenericDataObject(data));
  Disarm();
  Schema_DestroyGenericData(data);
  return JsonText(json);
}
static Outcome JsonDumpComponentData(void) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_Json* json;
  Arm();
  json = Schema_Json_DumpComponentData(bundle, kComponent, data);
  Disarm();
  Schema_DestroyComponentData(data);
  return JsonText(json);
}
static Outcome JsonDumpComponentUpdate(void) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Json* json;
  Schema_AddFloat(Schema_GetComponentUpdateFields(update), 1, 2.0f);
  Arm();
  json = Schema_Json_DumpComponentUpdate(bundle, kComponent, update);
  Disarm();
  Schema_DestroyComponentUpdate(update);
  return JsonText(json);
}
static Outcome JsonDumpCommandRequest(void) {
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_Json* json;
  Arm();
  json = Schema_Json_DumpCommandRequest(bundle, kComponent, kCommand, request);
  Disarm();
  Schema_DestroyCommandRequest(request);
  return JsonText(json);
}
static Outcome JsonDumpCommandResponse(void) {
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_Json* json;
  Arm();
  json = Schema_Json_DumpCommandResponse(bundle, kComponent, kCommand, response);
  Disarm();
  Schema_DestroyCommandResponse(response);
  return JsonText(json);
}

static const char kVec3[] = "{\"x\": 1.5, \"y\": 2.5, \"z\": 3.5}";

/* The loads' inputs: a map key, bytes, text, an entity id, an enum and
 * nested objects, each of which a lost allocation could drop. */
enum { kHealth = 1001 };
#define STATS_JSON                                                                          \
  "{\"blob\":\"YmxvYg==\",\"by_name\":[{\"key\":\"b\",\"value\":\"BLUE\"}],\"child\":[],"     \
  "\"flag\":true,\"inner\":{\"level\":4},\"many\":[],\"mode\":\"IDLE\",\"note\":[\"a note\"]," \
  "\"owner\":\"3\",\"scores\":[],\"slot_0\":1,\"slot_1\":2,\"slot_2\":3}"
static const char kStats[] = STATS_JSON;
static const char kHealthData[] =
    "{\"current\":7,\"regen_0\":[],\"regen_1\":[],\"stats\":" STATS_JSON "}";
static const char kHealthUpdate[] = "{\"regen_0\":[],\"stats\":" STATS_JSON "}";

/* What each load gives, dumped once with the allocator disarmed: a load
 * that succeeds while allocations fail must dump the same. */
static char* loaded_stats;
static char* loaded_data;
static char* loaded_update;
static char* loaded_request;
static char* loaded_response;

/* The dump's text (malloc'd) and the dump destroyed; null for no dump. */
static char* DumpText(Schema_Json* json) {
  char* text = NULL;
  if (json != NULL) {
    const char* dumped = Schema_Json_GetJsonString(json);
    text = malloc(strlen(dumped) + 1);
    if (text != NULL) strcpy(text, dumped);
  }
  Schema_Json_Destroy(json);
  return text;
}

static int SameDump(Schema_Json* json, const char* expected) {
  char* text = DumpText(json);
  const int same = Same(text, expected);
  if (!same) fprintf(stderr, "loaded: %s\nexpected: %s\n", text ? text : "(null)", expected);
  free(text);
  return same;
}

static char* DumpStats(Schema_Object* object) {
  return DumpText(Schema_Json_DumpObject(bundle, "game.Stats", object));
}

static void MakeLoadedJson(void) {
  Schema_GenericData* stats = Schema_CreateGenericData();
  Schema_ComponentData* data = Schema_Json_LoadComponentData(bundle, kHealth, kHealthData);
  Schema_ComponentUpdate* update = Schema_Json_LoadComponentUpdate(bundle, kHealth, kHealthUpdate);
  Schema_CommandRequest* request = Schema_Json_LoadCommandRequest(bundle, kComponent, kCommand, kVec3);
  Schema_CommandResponse* response =
      Schema_Json_LoadCommandResponse(bundle, kComponent, kCommand, "{}");
  if (Schema_Json_LoadObject(bundle, "game.Stats", kStats, Schema_GetGenericDataObject(stats))) {
    loaded_stats = DumpStats(Schema_GetGenericDataObject(stats));
  }
  if (data) loaded_data = DumpText(Schema_Json_DumpComponentData(bundle, kHealth, data));
  if (update) loaded_update = DumpText(Schema_Json_DumpComponentUpdate(bundle, kHealth, update));
  if (request) {
    loaded_request =
        DumpText(Schema_Json_DumpCommandRequest(bundle, kComponent, kCommand, request));
  }
  if (response) {
    loaded_response =
        DumpText(Schema_Json_DumpCommandResponse(bundle, kComponent, kCommand, response));
  }
  if (!loaded_stats || !loaded_data || !loaded_update || !loaded_request || !loaded_response ||
      strstr(loaded_stats, "\"key\":\"b\"") == NULL || strstr(loaded_data, "YmxvYg==") == NULL) {
    fprintf(stderr, "the JSON fixtures do not load: %s\n", Schema_Json_GetLastError());
    exit(2);
  }
  Schema_DestroyGenericData(stats);
  Schema_DestroyComponentData(data);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
}

static void FreeLoadedJson(void) {
  free(loaded_stats);
  free(loaded_data);
  free(loaded_update);
  free(loaded_request);
  free(loaded_response);
}

static Outcome JsonLoadObject(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  uint8_t ok;
  Outcome outcome;
  Arm();
  ok = Schema_Json_LoadObject(bundle, "game.Stats", kStats, Schema_GetGenericDataObject(data));
  outcome = JsonResult(ok);
  Disarm();
  if (ok) {
    char* text = DumpStats(Schema_GetGenericDataObject(data));
    CHECK(Same(text, loaded_stats));
    free(text);
  }
  Schema_DestroyGenericData(data);
  return outcome;
}
static Outcome JsonLoadComponentData(void) {
  Schema_ComponentData* data;
  Outcome outcome;
  Arm();
  data = Schema_Json_LoadComponentData(bundle, kHealth, kHealthData);
  outcome = JsonResult(data != NULL);
  Disarm();
  if (data != NULL) {
    CHECK(SameDump(Schema_Json_DumpComponentData(bundle, kHealth, data), loaded_data));
  }
  Arm();
  Schema_DestroyComponentData(data);
  Disarm();
  return outcome;
}
static Outcome JsonLoadComponentUpdate(void) {
  Schema_ComponentUpdate* update;
  Outcome outcome;
  Arm();
  update = Schema_Json_LoadComponentUpdate(bundle, kHealth, kHealthUpdate);
  outcome = JsonResult(update != NULL);
  Disarm();
  if (update != NULL) {
    CHECK(SameDump(Schema_Json_DumpComponentUpdate(bundle, kHealth, update), loaded_update));
  }
  Arm();
  Schema_DestroyComponentUpdate(update);
  Disarm();
  return outcome;
}
static Outcome JsonLoadCommandRequest(void) {
  Schema_CommandRequest* request;
  Outcome outcome;
  Arm();
  request = Schema_Json_LoadCommandRequest(bundle, kComponent, kCommand, kVec3);
  outcome = JsonResult(request != NULL);
  Disarm();
  if (request != NULL) {
    CHECK(SameDump(Schema_Json_DumpCommandRequest(bundle, kComponent, kCommand, request),
                   loaded_request));
  }
  Arm();
  Schema_DestroyCommandRequest(request);
  Disarm();
  return outcome;
}
static Outcome JsonLoadCommandResponse(void) {
  Schema_CommandResponse* response;
  Outcome outcome;
  Arm();
  response = Schema_Json_LoadCommandResponse(bundle, kComponent, kCommand, "{}");
  outcome = JsonResult(response != NULL);
  Disarm();
  if (response != NULL) {
    CHECK(SameDump(Schema_Json_DumpCommandResponse(bundle, kComponent, kCommand, response),
                   loaded_response));
  }
  Arm();
  Schema_DestroyCommandResponse(response);
  Disarm();
  return outcome;
}

/* The same calls on a null bundle: refused with "Schema bundle is invalid."
 * (longer than a string's own storage), or "Out of memory." when even that
 * text cannot be made. */
static Outcome JsonRefused(int refused_all) {
  const char* error = Schema_Json_GetLastError();
  CHECK(refused_all);
  if (Same(error, "Schema bundle is invalid.")) return kSucceeded;
  CHECK(Same(error, "Out of memory."));
  return kFailed;
}

#define JSON_REFUSED(call)          \
  do {                              \
    Arm();                          \
    ok = (call) == 0;               \
    Disarm();                       \
    if (JsonRefused(ok) == kFailed) \
      outcome = kFailed;            \
  } while (0)

static Outcome JsonInvalidBundle(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_ComponentData* component = Schema_CreateComponentData();
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  Outcome outcome = kSucceeded;
  int ok;
  JSON_REFUSED(Schema_Json_DumpObject(NULL, "game.common.Vec3", object));
  JSON_REFUSED(Schema_Json_DumpComponentData(NULL, kComponent, component));
  JSON_REFUSED(Schema_Json_DumpComponentUpdate(NULL, kComponent, update));
  JSON_REFUSED(Schema_Json_DumpCommandRequest(NULL, kComponent, kCommand, request));
  JSON_REFUSED(Schema_Json_DumpCommandResponse(NULL, kComponent, kCommand, response));
  JSON_REFUSED(Schema_Json_LoadObject(NULL, "game.common.Vec3", kVec3, object));
  JSON_REFUSED(Schema_Json_LoadComponentData(NULL, kComponent, kVec3));
  JSON_REFUSED(Schema_Json_LoadComponentUpdate(NULL, kComponent, kVec3));
  JSON_REFUSED(Schema_Json_LoadCommandRequest(NULL, kComponent, kCommand, kVec3));
  JSON_REFUSED(Schema_Json_LoadCommandResponse(NULL, kComponent, kCommand, kVec3));
  Schema_DestroyGenericData(data);
  Schema_DestroyComponentData(component);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
  return outcome;
}

/* c_snapshot.h: out of memory is null from Create, else state 1 with
 * "The snapshot stream ran out of memory.". */
static Outcome SnapshotState(Worker_SnapshotState state) {
  if (state.state_code == WORKER_SNAPSHOT_STATE_GOOD) return kSucceeded;
  /* An entity whose component could not be converted for want of memory
   * is rejected as invalid data (state 2); the stream stays sound. */
  CHECK(state.state_code == WORKER_SNAPSHOT_STATE_BAD ||
        (state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA && atomic_load(&refused) != 0));
  CHECK(state.message != NULL);
  return kFailed;
}

static Outcome Snapshot(void) {
  static Worker_ComponentVtable vtable;
  char path[512];
  Worker_SnapshotParameters parameters;
  Schema_ComponentData* data = Schema_CreateComponentData();
  Worker_ComponentData components[4];
  Worker_Entity entity;
  int i;
  static const uint32_t kIds[4] = {50, 54, 55, kComponent};
  Worker_SnapshotOutputStream* out;
  Worker_SnapshotInputStream* in = NULL;
  Outcome outcome = kFailed;
  Schema_AddFloat(Schema_GetComponentDataFields(data), 1, 1.0f);
  /* The required components (position, metadata, persistence) and one more. */
  for (i = 0; i < 4; ++i) {
    components[i].reserved = NULL;
    components[i].component_id = kIds[i];
    components[i].schema_type = i == 3 ? data : Schema_CreateComponentData();
    components[i].user_handle = NULL;
  }
  Schema_AddObject(Schema_GetComponentDataFields(components[0].schema_type), 1);
  entity.entity_id = 1;
  entity.component_count = 4;
  entity.components = components;
  snprintf(path, sizeof path, "%s/boundary.snapshot", work_dir);
  remove(path);
  memset(&parameters, 0, sizeof parameters);
  parameters.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  parameters.default_component_vtable = &vtable;
  Arm();
  out = Worker_SnapshotOutputStream_Create(path, &parameters);
  if (out != NULL) {
    Worker_SnapshotOutputStream_WriteEntity(out, &entity);
    outcome = SnapshotState(Worker_SnapshotOutputStream_GetState(out));
    (void)Worker_SnapshotOutputStream_GetLastWarning(out);
    Worker_SnapshotOutputStream_Destroy(out);
  }
  Disarm();
  if (outcome != kSucceeded) {
    for (i = 0; i < 4; ++i) Schema_DestroyComponentData(components[i].schema_type);
    return kFailed;
  }
  Arm();
  in = Worker_SnapshotInputStream_Create(path, &parameters);
  if (in == NULL) {
    outcome = kFailed;
  } else {
    outcome = SnapshotState(Worker_SnapshotInputStream_GetState(in));
    if (outcome == kSucceeded && Worker_SnapshotInputStream_HasNext(in)) {
      const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in);
      outcome = SnapshotState(Worker_SnapshotInputStream_GetState(in));
      if (outcome == kSucceeded) CHECK(read != NULL && read->entity_id == 1);
    } else if (outcome == kSucceeded) {
      outcome = SnapshotState(Worker_SnapshotInputStream_GetState(in));
      CHECK(outcome == kFailed);
    }
    Worker_SnapshotInputStream_Destroy(in);
  }
  Disarm();
  for (i = 0; i < 4; ++i) Schema_DestroyComponentData(components[i].schema_type);
  return outcome;
}

/* Whether the file holds `text` (all of it when `whole`). */
static int FileHolds(const char* path, const char* text, int whole) {
  char content[4096];
  size_t length;
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 0;
  length = fread(content, 1, sizeof content - 1, file);
  fclose(file);
  content[length] = '\0';
  return whole ? strcmp(content, text) == 0 : strstr(content, text) != NULL;
}

/* Whether the folder holds a file whose name begins with `prefix`. */
static int FolderHolds(const char* folder, const char* prefix) {
  DIR* dir = opendir(folder);
  struct dirent* entry;
  int found = 0;
  if (dir == NULL) return 0;
  while ((entry = readdir(dir)) != NULL) {
    if (strncmp(entry->d_name, prefix, strlen(prefix)) == 0) found = 1;
  }
  closedir(dir);
  return found;
}

/* Whether the binary snapshot at the path holds entity 1 and its end. */
static int SnapshotReadsBack(const char* path, const Worker_SnapshotParameters* parameters) {
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path, parameters);
  int good = 0;
  if (Worker_SnapshotInputStream_GetState(in).state_code == WORKER_SNAPSHOT_STATE_GOOD &&
      Worker_SnapshotInputStream_HasNext(in)) {
    const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in);
    good = read != NULL && read->entity_id == 1 && !Worker_SnapshotInputStream_HasNext(in) &&
           Worker_SnapshotInputStream_GetState(in).state_code != WORKER_SNAPSHOT_STATE_BAD;
  }
  Worker_SnapshotInputStream_Destroy(in);
  return good;
}

/* c_snapshot.h: the final check (a second GetState) and Destroy. After a
 * good final check Destroy puts the whole file at the path; if it cannot
 * (memory runs out) it says so on standard error and leaves the old file
 * there, with nothing half-written beside it. */
static Outcome SnapshotDestroy(void) {
  static Worker_ComponentVtable vtable;
  static const uint32_t kIds[3] = {50, 54, 55};
  char path[512];
  char log_path[512];
  char expected_log[700];
  Worker_SnapshotParameters parameters;
  Worker_ComponentData components[3];
  Worker_Entity entity;
  Worker_SnapshotOutputStream* out;
  Worker_SnapshotState last;
  FILE* old;
  int saved_stderr;
  int log_fd;
  int kept;
  int logged;
  int i;
  for (i = 0; i < 3; ++i) {
    components[i].reserved = NULL;
    components[i].component_id = kIds[i];
    components[i].schema_type = Schema_CreateComponentData();
    components[i].user_handle = NULL;
  }
  Schema_AddObject(Schema_GetComponentDataFields(components[0].schema_type), 1);
  entity.entity_id = 1;
  entity.component_count = 3;
  entity.components = components;
  snprintf(path, sizeof path, "%s/destroy.snapshot", work_dir);
  snprintf(log_path, sizeof log_path, "%s/destroy.log", work_dir);
  snprintf(expected_log, sizeof expected_log, "Snapshot file %s not saved: ", path);
  old = fopen(path, "wb");
  if (old == NULL || fputs("old", old) < 0 || fclose(old) != 0) exit(2);
  memset(&parameters, 0, sizeof parameters);
  parameters.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  parameters.default_component_vtable = &vtable;
  out = Worker_SnapshotOutputStream_Create(path, &parameters);
  Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  CHECK(Worker_SnapshotOutputStream_GetState(out).state_code == WORKER_SNAPSHOT_STATE_GOOD);
  for (i = 0; i < 3; ++i) Schema_DestroyComponentData(components[i].schema_type);
  fflush(stderr);
  saved_stderr = dup(2);
  log_fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved_stderr < 0 || log_fd < 0 || dup2(log_fd, 2) < 0) exit(2);
  close(log_fd);
  Arm();
  last = Worker_SnapshotOutputStream_GetState(out);
  Worker_SnapshotOutputStream_Destroy(out);
  Disarm();
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  kept = FileHolds(path, "old", 1);
  logged = FileHolds(log_path, expected_log, 0);
  remove(log_path);
  CHECK(!FolderHolds(work_dir, ".destroy.snapshot."));
  if (last.state_code != WORKER_SNAPSHOT_STATE_GOOD) {
    /* The final check told the caller; the old file stays. */
    CHECK(last.state_code == WORKER_SNAPSHOT_STATE_BAD && kept);
    return kFailed;
  }
  if (kept) {
    CHECK(logged);
    return kFailed;
  }
  CHECK(!logged);
  CHECK(SnapshotReadsBack(path, &parameters));
  return kSucceeded;
}

/* ---- the table ---- */

typedef struct Case {
  const char* name;
  Outcome (*run)(void);
  const char* exports; /* every export the case calls, separated by spaces */
} Case;

#define TYPED_EXPORTS(T)                                                                   \
  "Schema_Add" #T " Schema_Add" #T "List Schema_Get" #T "Count Schema_Get" #T " Schema_Index" #T \
  " Schema_Get" #T "List Schema_CreateGenericData Schema_GetGenericDataObject Schema_GetError " \
  "Schema_DestroyGenericData"
#define TYPED_ENTRY(T) {"typed " #T, &Typed##T, TYPED_EXPORTS(T)}

static const Case kCases[] = {
    {"process", &Process, "Worker_Internal_Memcpy Worker_Internal_Memcmp Worker_Alpha_SetAllocator"},
    {"version", &Version,
     "Worker_ApiVersion Worker_ApiVersionStr Worker_DefaultConnectionParameters"},
    TYPED_ENTRY(Float), TYPED_ENTRY(Double), TYPED_ENTRY(Bool), TYPED_ENTRY(Int32),
    TYPED_ENTRY(Int64), TYPED_ENTRY(Uint32), TYPED_ENTRY(Uint64), TYPED_ENTRY(Sint32),
    TYPED_ENTRY(Sint64), TYPED_ENTRY(Fixed32), TYPED_ENTRY(Fixed64), TYPED_ENTRY(Sfixed32),
    TYPED_ENTRY(Sfixed64), TYPED_ENTRY(EntityId), TYPED_ENTRY(Enum),
    {"objects", &Objects,
     "Schema_AddObject Schema_GetObjectCount Schema_GetObject Schema_IndexObject Schema_AddBytes "
     "Schema_GetBytesCount Schema_GetBytesLength Schema_GetBytes Schema_IndexBytesLength "
     "Schema_IndexBytes Schema_AllocateObject Schema_AllocateBuffer Schema_GetUniqueFieldIdCount "
     "Schema_GetUniqueFieldIds Schema_GetWriteBufferLength Schema_SerializeToBuffer "
     "Schema_MergeFromBuffer Schema_ShallowCopy Schema_ShallowCopyField Schema_ClearField "
     "Schema_Clear"},
    {"values", &Values,
     "Schema_CreateGenericData Schema_CreateComponentData Schema_CreateCommandRequest "
     "Schema_CreateCommandResponse Schema_CreateComponentUpdate Schema_CopyGenericData "
     "Schema_CopyComponentData Schema_CopyCommandRequest Schema_CopyCommandResponse "
     "Schema_CopyComponentUpdate Schema_DestroyGenericData Schema_DestroyComponentData "
     "Schema_DestroyCommandRequest Schema_DestroyCommandResponse Schema_DestroyComponentUpdate "
     "Schema_GetGenericDataObject Schema_GetComponentDataFields Schema_GetCommandRequestObject "
     "Schema_GetCommandResponseObject Schema_GetComponentUpdateFields "
     "Schema_GetComponentUpdateEvents"},
    {"updates", &Updates,
     "Schema_AddComponentUpdateClearedField Schema_IsComponentUpdateFieldCleared "
     "Schema_GetComponentUpdateClearedFieldCount Schema_IndexComponentUpdateClearedField "
     "Schema_GetComponentUpdateClearedFieldList Schema_ApplyComponentUpdateToData "
     "Schema_MergeComponentUpdateIntoUpdate Schema_ClearComponentUpdateClearedFields "
     "Schema_ConvertComponentDataIntoUpdate"},
    {"bundle", &BundleValid, "Schema_Bundle_Load Schema_Bundle_GetError Schema_Bundle_Destroy"},
    {"bundle junk", &BundleJunk, "Schema_Bundle_Load"},
    {"bundle empty", &BundleEmpty, "Schema_Bundle_Load"},
    {"bundle null with length", &BundleNullWithLength, "Schema_Bundle_Load"},
    {"json dump object", &JsonDumpObject,
     "Schema_Json_DumpObject Schema_Json_GetJsonString Schema_Json_Destroy "
     "Schema_Json_GetLastWarning Schema_Json_GetLastError"},
    {"json dump component data", &JsonDumpComponentData, "Schema_Json_DumpComponentData"},
    {"json dump component update", &JsonDumpComponentUpdate, "Schema_Json_DumpComponentUpdate"},
    {"json dump command request", &JsonDumpCommandRequest, "Schema_Json_DumpCommandRequest"},
    {"json dump command response", &JsonDumpCommandResponse, "Schema_Json_DumpCommandResponse"},
    {"json load object", &JsonLoadObject, "Schema_Json_LoadObject"},
    {"json load component data", &JsonLoadComponentData, "Schema_Json_LoadComponentData"},
    {"json load component update", &JsonLoadComponentUpdate, "Schema_Json_LoadComponentUpdate"},
    {"json load command request", &JsonLoadCommandRequest, "Schema_Json_LoadCommandRequest"},
    {"json load command response", &JsonLoadCommandResponse, "Schema_Json_LoadCommandResponse"},
    {"json invalid bundle", &JsonInvalidBundle,
     "Schema_Json_DumpObject Schema_Json_DumpComponentData Schema_Json_DumpComponentUpdate "
     "Schema_Json_DumpCommandRequest Schema_Json_DumpCommandResponse Schema_Json_LoadObject "
     "Schema_Json_LoadComponentData Schema_Json_LoadComponentUpdate "
     "Schema_Json_LoadCommandRequest Schema_Json_LoadCommandResponse"},
    {"snapshot", &Snapshot,
     "Worker_SnapshotOutputStream_Create Worker_SnapshotOutputStream_WriteEntity "
     "Worker_SnapshotOutputStream_GetState Worker_SnapshotOutputStream_GetLastWarning "
     "Worker_SnapshotOutputStream_Destroy Worker_SnapshotInputStream_Create "
     "Worker_SnapshotInputStream_GetState Worker_SnapshotInputStream_HasNext "
     "Worker_SnapshotInputStream_ReadEntity Worker_SnapshotInputStream_Destroy"},
    {"snapshot destroy", &SnapshotDestroy,
     "Worker_SnapshotOutputStream_GetState Worker_SnapshotOutputStream_Destroy"},
    {"grpc", &Grpc,
     "Ngrpc_Create Ngrpc_GetStatus Ngrpc_MakeCall Ngrpc_Send Ngrpc_Receive Ngrpc_FinishCall "
     "Ngrpc_StatusCodeToString Ngrpc_GetQuendalithRootCertificate Ngrpc_DestroyCall "
     "Ngrpc_Destroy"},
    {"handles", &Handles,
     "Worker_AcquireComponentData Worker_AcquireComponentUpdate Worker_AcquireCommandRequest "
     "Worker_AcquireCommandResponse Worker_ReleaseComponentData Worker_ReleaseComponentUpdate "
     "Worker_ReleaseCommandRequest Worker_ReleaseCommandResponse"},
    {"connection calls", &ConnectionCalls,
     "Worker_Connection_GetOpList Worker_OpList_Destroy Worker_Connection_SendComponentUpdate "
     "Worker_Connection_SendAddComponent Worker_Connection_SendRemoveComponent "
     "Worker_Connection_SendCommandRequest Worker_Connection_SendCommandResponse "
     "Worker_Connection_SendCommandFailure Worker_Connection_SendReserveEntityIdsRequest "
     "Worker_Connection_SendCreateEntityRequest Worker_Connection_SendDeleteEntityRequest "
     "Worker_Connection_SendEntityQueryRequest Worker_Connection_SendComponentInterest "
     "Worker_Connection_SendAuthorityLossImminentAcknowledgement Worker_Connection_SendLogMessage "
     "Worker_Connection_SendMetrics Worker_Connection_GetConnectionStatusCode "
     "Worker_Connection_IsConnected Worker_Connection_GetConnectionStatusDetailString "
     "Worker_Connection_GetWorkerId Worker_Connection_GetWorkerAttributes "
     "Worker_Connection_GetWorkerFlag Worker_Connection_EnableLogging "
     "Worker_Connection_DisableLogging Worker_Connection_SetProtocolLoggingEnabled "
     "Worker_Connection_Alpha_Flush"},
    {"connect direct", &ConnectDirect,
     "Worker_Test_ConnectDirectAsync Worker_ConnectionFuture_Get Worker_ConnectionFuture_Destroy "
     "Worker_Connection_Destroy"},
    {"connect receptionist", &ConnectReceptionist, "Worker_ConnectAsync"},
    {"locator", &Locator,
     "Worker_Locator_Create Worker_Locator_GetDeploymentListAsync Worker_DeploymentListFuture_Get "
     "Worker_DeploymentListFuture_Destroy Worker_Locator_ConnectAsync "
     "Worker_Locator_ConnectAndQueueAsync Worker_Locator_Destroy"},
    {"development tokens", &DevelopmentTokens,
     "Worker_Alpha_CreateDevelopmentLoginTokensAsync Worker_Alpha_LoginTokensResponseFuture_Get "
     "Worker_Alpha_LoginTokensResponseFuture_Destroy "
     "Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync "
     "Worker_Alpha_PlayerIdentityTokenResponseFuture_Get "
     "Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy"},
};

enum { kCaseCount = sizeof kCases / sizeof kCases[0] };

/* A run refusing allocation `n` (0: every allocation); true when some
 * allocation was refused. */
static int RunOnce(const Case* c, long n, Outcome* outcome) {
  current_case = c->name;
  current_n = n;
  atomic_store(&allocations, 0);
  atomic_store(&refused, 0);
  atomic_store(&fail_all, n == 0);
  atomic_store(&fail_at, n);
  *outcome = c->run();
  atomic_store(&fail_all, 0);
  atomic_store(&fail_at, 0);
  return atomic_load(&refused) != 0;
}

static double Seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void RunCase(const Case* c) {
  Outcome outcome;
  long n;
  long runs = 0;
  const double start = Seconds();
  (void)RunOnce(c, 0, &outcome);
  /* Allocation n, for every n the call reaches; the last run refused
   * nothing and must have succeeded. */
  for (n = 1;; ++n) {
    const int refused_some = RunOnce(c, n, &outcome);
    ++runs;
    if (!refused_some) {
      current_n = n;
      CHECK(outcome == kSucceeded);
      break;
    }
  }
  printf("%-28s %6ld runs %7.2f s\n", c->name, runs, Seconds() - start);
  fflush(stdout);
}

static uint16_t BindClosedPort(int* socket_out) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(s, (struct sockaddr*)&address, &length) != 0) {
    perror("bind");
    exit(2);
  }
  *socket_out = s; /* bound, never listening: connects are refused */
  return ntohs(address.sin_port);
}

static void ReadFile(const char* path) {
  FILE* file = fopen(path, "rb");
  long size;
  if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) <= 0 ||
      fseek(file, 0, SEEK_SET) != 0) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(2);
  }
  bundle_bytes = malloc((size_t)size);
  bundle_length = (uint32_t)size;
  if (fread(bundle_bytes, 1, (size_t)size, file) != (size_t)size) exit(2);
  fclose(file);
}

int main(int argc, char** argv) {
  int i;
  int closed_socket;
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (i = 0; i < kCaseCount; ++i) printf("%s\n", kCases[i].exports);
    return 0;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: %s <bundle.bin> <work dir> [case ...] | --list\n", argv[0]);
    return 2;
  }
  Worker_Alpha_SetAllocator(&Allocate, &Deallocate, NULL);
  ReadFile(argv[1]);
  work_dir = argv[2];
  closed_port = BindClosedPort(&closed_socket);
  bundle = Schema_Bundle_Load(bundle_bytes, bundle_length);
  if (bundle == NULL || Schema_Bundle_GetError(bundle) != NULL) {
    fprintf(stderr, "the fixture bundle does not load\n");
    return 2;
  }
  MakeLoadedJson();
  {
    Worker_ConnectionParameters parameters = Parameters();
    Worker_ConnectionFuture* future = Direct(&parameters);
    dead_connection = Worker_ConnectionFuture_Get(future, &kShortWait);
    Worker_ConnectionFuture_Destroy(future);
    if (dead_connection == NULL ||
        Worker_Connection_GetConnectionStatusCode(dead_connection) !=
            WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT) {
      fprintf(stderr, "the connection did not fail with an invalid argument\n");
      return 2;
    }
  }
  for (i = 0; i < kCaseCount; ++i) {
    int selected = argc == 3;
    int a;
    for (a = 3; a < argc; ++a) selected |= strcmp(argv[a], kCases[i].name) == 0;
    if (selected) RunCase(&kCases[i]);
  }
  Worker_Connection_Destroy(dead_connection);
  FreeLoadedJson();
  Schema_Bundle_Destroy(bundle);
  free(bundle_bytes);
  close(closed_socket);
  if (problems == 0) puts("c boundary ok");
  return problems == 0 ? 0 : 1;
}
