/* The C boundary cases of c_worker.h and the headers it brings: the
 * process calls, connecting, the calls on a connection, the op records
 * acquired and released, the locator and the development tokens. */
#define _POSIX_C_SOURCE 200112L

#include <stdlib.h>
#include <string.h>

#include "c_boundary.h"

/* c_worker.h */
static Outcome Process(void) {
  /* Four bytes hold "abc" and its terminator exactly, so the copy and the compare below both take
     4. Starting from zeros, the compare can only give 0 if the letters were really copied. */
  char destination[4] = {0};
  void* copied;
  int compared;
  /* Arm and Disarm bracket the calls under test, where an allocation may be refused. Results are
     kept in locals and checked after Disarm, so the checks run outside the bracket. */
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
  /* The library's version at run time must equal the macro of the header this case was built with.
     No branch here returns kFailed; a wrong answer shows only through CHECK. */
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
  /* Stays kFailed unless a connection comes back with exactly the expected code. A null future, a
     null connection and another failure code all end as kFailed, while a success code breaks the
     CHECK. */
  Outcome outcome = kFailed;
  Arm();
  future = connect(&parameters);
  if (future != NULL) {
    connection = Worker_ConnectionFuture_Get(future, &kShortWait);
    /* The future goes first and the connection is used afterwards, so the connection has to
       outlive the future it came from. */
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
    /* Destroying the connection gets a bracket of its own, since the status was read disarmed. The
       outcome is already settled, so nothing that happens here changes it. */
    Arm();
    Worker_Connection_Destroy(connection);
    Disarm();
  }
  return outcome;
}

/* Fixes every argument but the parameters, which gives the call the one-argument shape ConnectWith
   takes as its function pointer. Receptionist does the same for the other way in. */
static Worker_ConnectionFuture* Direct(const Worker_ConnectionParameters* parameters) {
  return Worker_Test_ConnectDirectAsync("127.0.0.1", closed_port, "token", NULL, 0, parameters);
}
static Worker_ConnectionFuture* Receptionist(const Worker_ConnectionParameters* parameters) {
  return Worker_ConnectAsync("127.0.0.1", closed_port, "boundary-worker", parameters);
}
/* The port is the same closed_port the receptionist case uses, but the expected status differs: an
   invalid argument here, a network error there. Swapping the two codes would turn both cases into
   kFailed. */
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

/* Runs the connection's calls in one bracket on dead_connection, which is borrowed: it is neither
   made nor destroyed here. Arguments are built before Arm, and ownership of the schema objects is
   checked after Disarm. The only return is kSucceeded, so a fault shows through CHECK alone. */
static Outcome ConnectionCalls(void) {
  Worker_Connection* c = dead_connection;
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  /* The first member, `reserved`, is null in these four records, so none brings a vtable. That is
     why the command request is refused below and stays with the caller; Handles sets the member
     instead. */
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
  /* The record keeps the address of the local `load`, which must live until SendMetrics has run.
     The memset before it leaves the other members zero. */
  metrics.load = &load;
  memset(&query, 0, sizeof query);
  /* The type names which constraint member is filled in, so the two lines must change together.
     The query asks only for the count of entities with id 1. */
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
  query.constraint.constraint.entity_id_constraint.entity_id = 1;
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  memset(entity_components, 0, sizeof entity_components);
  entity_components[0].component_id = kComponent;
  entity_components[0].schema_type = Schema_CreateComponentData();
  /* A different id from the first component, so the entity to create does not carry the same
     component twice. */
  entity_components[1].component_id = kComponent + 1;
  entity_components[1].schema_type = Schema_CreateComponentData();
  Arm();
  ops = Worker_Connection_GetOpList(c, 0);
  /* The list is given back at once; its ops are not looked at, as this case is only about the
     calls themselves. */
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
  /* Read after the sends on purpose: the check after Disarm then shows whether one of them
     replaced the status the connection had failed with. */
  code = Worker_Connection_GetConnectionStatusCode(c);
  (void)Worker_Connection_IsConnected(c);
  detail = Worker_Connection_GetConnectionStatusDetailString(c);
  /* These two checks run while the allocator is still armed, so the id and the attributes must be
     there even when allocations are being refused. */
  CHECK(Worker_Connection_GetWorkerId(c) != NULL);
  CHECK(Worker_Connection_GetWorkerAttributes(c) != NULL);
  Worker_Connection_GetWorkerFlag(c, "flag", NULL, &IgnoreFlag);
  Worker_Connection_EnableLogging(c);
  /* Undoes the call before it, so the borrowed connection is not left with logging enabled. */
  Worker_Connection_DisableLogging(c);
  Worker_Connection_SetProtocolLoggingEnabled(c, 0);
  Worker_Connection_Alpha_Flush(c);
  Disarm();
  /* A command request refused for want of a vtable stays the caller's;
   * every other record was taken over (null stored). */
  CHECK(component_update.schema_type == NULL && component_data.schema_type == NULL);
  CHECK(command_response.schema_type == NULL);
  /* Both elements must be null, which shows that the create call took over the whole array of 2
     and not just its first component. */
  CHECK(entity_components[0].schema_type == NULL && entity_components[1].schema_type == NULL);
  /* Of the six schema objects made above, this is the one still owned here. The locals `update`,
     `data` and `response` keep their old addresses but own nothing, so destroying them as well
     would free them twice. */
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
  /* Different lengths settle the answer before anything is allocated, so there is nothing to free
     on this path. */
  if (Schema_GetWriteBufferLength(b) != length) return 0;
  /* The extra byte is for an empty object: its length is 0, and malloc(0) may return null, which
     would be taken for a failed allocation and make two empty objects differ. */
  a_bytes = malloc(length + 1);
  b_bytes = malloc(length + 1);
  /* The chain stops at the first failure, so no null buffer is written to. A failed allocation or
     serialization therefore counts as "not the same", never as a match. */
  same = a_bytes != NULL && b_bytes != NULL && Schema_SerializeToBuffer(a, a_bytes, length) &&
         Schema_SerializeToBuffer(b, b_bytes, length) && memcmp(a_bytes, b_bytes, length) == 0;
  /* Either pointer may be null here, which free accepts, so one exit serves both the good and the
     failed path. */
  free(a_bytes);
  free(b_bytes);
  return same;
}

/* A few fields of every kind a copy must carry: a number, bytes and an
 * object holding both. */
static void Fill(Schema_Object* object) {
  /* Static, so the bytes outlive this call whether or not the object copies them. sizeof counts
     the terminator: "payload" is stored as 8 bytes. */
  static const uint8_t bytes[] = "payload";
  Schema_Object* child;
  Schema_AddInt32(object, 1, 5);
  Schema_AddBytes(object, 2, bytes, sizeof bytes);
  child = Schema_AddObject(object, 3);
  /* The child reuses field ids 1 and 2 but holds 9 where the parent holds 5, so a copy that mixed
     up the two levels would not compare equal. */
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
  /* The static vtable starts zeroed and is shared by the four records. It has to stay valid as
     long as they and the records acquired from them are in use. */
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
  /* Field 7 is outside the ids 1 to 3 that Fill writes, so the update does not both set and clear
     the same field. */
  Schema_AddComponentUpdateClearedField(update, 7);
  Fill(Schema_GetCommandRequestObject(request));
  Fill(Schema_GetCommandResponseObject(response));
  Arm();
  /* The four acquires run one after another with no early exit, so a refusal in one does not keep
     the later ones from being tried. */
  d = Worker_AcquireComponentData(&component_data);
  u = Worker_AcquireComponentUpdate(&component_update);
  q = Worker_AcquireCommandRequest(&command_request);
  r = Worker_AcquireCommandResponse(&command_response);
  Disarm();
  /* One null is enough for kFailed, but the records that did arrive are still compared in full.
     With only `u` null, the outcome is kFailed and `d`, `q` and `r` are checked all the same. */
  outcome = d != NULL && u != NULL && q != NULL && r != NULL ? kSucceeded : kFailed;
  if (d != NULL) {
    /* The schema object must be a new one, not the source's pointer. The copy is released and the
       source destroyed separately below, so a shared object would be freed twice. */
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
    /* The cleared fields belong to neither the fields object nor the events object, so the two
       comparisons above would miss their loss. The one entry expected is the 7 added to the
       source. */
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
  /* The releases come after the comparisons, which still read the copies, and are armed again. A
     record whose acquire was refused is passed on as null, without a guard. */
  Arm();
  Worker_ReleaseComponentData(d);
  Worker_ReleaseComponentUpdate(u);
  Worker_ReleaseCommandRequest(q);
  Worker_ReleaseCommandResponse(r);
  Disarm();
  /* Acquiring only copied, so the four sources are still owned here, unlike in ConnectionCalls,
     where the sends took them over. */
  Schema_DestroyComponentData(data);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
  return outcome;
}

/* c_worker_locator.h */
static void IgnoreList(void* user_data, const Worker_DeploymentList* list) {
  (void)list;
  /* Counts the calls, not the deployments: `user_data` is the address of the caller's int, and the
     list itself is ignored. */
  ++*(int*)user_data;
}

/* A connect the closed port refused: null, or a connection that failed. */
static void GetFailedConnection(Worker_ConnectionFuture* future) {
  Worker_Connection* connection;
  /* The future belongs to this function from the call on. Locator passes the connect result
     straight in, so a refused connect arrives as null and ends here. */
  if (future == NULL) return;
  connection = Worker_ConnectionFuture_Get(future, &kShortWait);
  Worker_ConnectionFuture_Destroy(future);
  if (connection != NULL) {
    CHECK(Worker_Connection_GetConnectionStatusCode(connection) != 1);
    Worker_Connection_Destroy(connection);
  }
}

/* Asks a locator at the closed port for its deployments, then tries both ways to connect. Only the
   list decides the outcome; the two connects are judged by the check in GetFailedConnection. */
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
    if (list != NULL) {
      Worker_DeploymentListFuture_Get(list, &kShortWait, &lists, &IgnoreList);
      Worker_DeploymentListFuture_Destroy(list);
    }
    /* Runs even when the list future was null, and each connect is finished and destroyed before
       the next begins. All of it is still inside the bracket opened above. */
    GetFailedConnection(Worker_Locator_ConnectAsync(locator, &connection_parameters));
    GetFailedConnection(Worker_Locator_ConnectAndQueueAsync(locator, "deployment",
                                                            &connection_parameters, NULL, NULL));
    /* The callback must have run exactly once: `lists` at 0 or 2 gives kFailed, as does a null
       future. */
    outcome = list != NULL && lists == 1 ? kSucceeded : kFailed;
    /* Destroyed last, when the futures and connections obtained through it are already gone. */
    Worker_Locator_Destroy(locator);
  }
  Disarm();
  return outcome;
}

/* c_worker_dev_tokens.h */
static void CountLoginTokens(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  /* Nothing listens at the closed port, so an answer has to arrive as a response with a failure
     status. A null response or a success breaks the check. */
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
  /* One counter for both requests: each callback adds 1 to it, so the full run ends at 2. */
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
  /* Tried whether or not the login request got a future, so a refusal in the first does not hide
     the second. */
  identity_future =
      Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync("127.0.0.1", closed_port, &identity);
  if (identity_future != NULL) {
    Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(identity_future, &kShortWait, &answers,
                                                       &CountIdentityToken);
    Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(identity_future);
  }
  Disarm();
  /* If the login future is null and the identity callback runs once, `answers` is 1 and the
     outcome is kFailed. */
  return login_future != NULL && identity_future != NULL && answers == 2 ? kSucceeded : kFailed;
}

/* Each row gives a name, the function to run and the API calls it stands for. Adjacent literals
   are joined, so the space that ends each piece keeps two names from running together. A call may
   be listed in one row only though others use it too: Worker_ConnectionFuture_Get is under
   "connect direct", not under "connect receptionist". */
static const Case kCases[] = {
    {"process", &Process, "Worker_Internal_Memcpy Worker_Internal_Memcmp Worker_Alpha_SetAllocator"},
    {"version", &Version,
     "Worker_ApiVersion Worker_ApiVersionStr Worker_DefaultConnectionParameters"},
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

/* The one name here with external linkage. The case functions and kCases are static, so another
   file can have its own kCases without a clash. */
const CaseTable kWorkerCases = CASE_TABLE(kCases);
