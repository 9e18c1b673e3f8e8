/* Op lists and handle records from C11, through the public header alone:
 * every handle kind acquired from an op list outlives the list and is
 * released once. */
#include <stdio.h>
#include <stdlib.h>

#include "pipeline_c_fixture.h"
#include "quendalith/c_worker.h"

/* The callbacks reach this through the vtable's user_data. live is objects made minus objects
   freed, copies leaves out deserialised objects, and last_index is set by command frees alone. */
typedef struct Counts {
  int live;
  int frees;
  int copies;
  uint32_t last_index;
} Counts;

/* Both deserialising and copying allocate here, so live counts every object whichever way it was
   made. */
static void* new_object(Counts* counts, int32_t value) {
  int32_t* object = malloc(sizeof *object);
  *object = value;
  ++counts->live;
  return object;
}
static void free_object(Counts* counts, void* object) {
  ++counts->frees;
  --counts->live;
  free(object);
}

/* Serves component data and updates alike, since both callbacks have the same signature and both
   objects are a single int32. */
static void data_free(uint32_t id, void* user, void* h) {
  (void)id;
  free_object(user, h);
}
/* Allocates a separate object with the same value, so the original and the copy can be freed
   independently and in either order. */
static void* data_copy(uint32_t id, void* user, void* h) {
  (void)id;
  ++((Counts*)user)->copies;
  return new_object(user, *(int32_t*)h);
}
/* Keeps only the value of field 1, so the object does not depend on the schema data after this
   returns. Returning 1 reports success. */
static uint8_t data_deserialize(uint32_t id, void* user, Schema_ComponentData* s, void** out) {
  (void)id;
  *out = new_object(user, Schema_GetInt32(Schema_GetComponentDataFields(s), 1));
  return 1;
}
static uint8_t update_deserialize(uint32_t id, void* user, Schema_ComponentUpdate* s, void** out) {
  (void)id;
  *out = new_object(user, Schema_GetInt32(Schema_GetComponentUpdateFields(s), 1));
  return 1;
}
/* Records the index before freeing, which lets main check that each command handle is released
   under its own command index. */
static void command_free(uint32_t id, uint32_t index, void* user, void* h) {
  (void)id;
  ((Counts*)user)->last_index = index;
  free_object(user, h);
}
static void* command_copy(uint32_t id, uint32_t index, void* user, void* h) {
  (void)id;
  (void)index;
  ++((Counts*)user)->copies;
  return new_object(user, *(int32_t*)h);
}
static uint8_t request_deserialize(uint32_t id, uint32_t index, void* user,
                                   Schema_CommandRequest* s, void** out) {
  (void)id;
  (void)index;
  *out = new_object(user, Schema_GetInt32(Schema_GetCommandRequestObject(s), 1));
  return 1;
}
static uint8_t response_deserialize(uint32_t id, uint32_t index, void* user,
                                    Schema_CommandResponse* s, void** out) {
  (void)id;
  (void)index;
  *out = new_object(user, Schema_GetInt32(Schema_GetCommandResponseObject(s), 1));
  return 1;
}

/* Returns 1 from the enclosing function, so it can only be used where an int is returned. Unlike
   assert it stays active under NDEBUG, and the do-while makes it one statement after an if. */
#define CHECK(condition)                                          \
  do {                                                            \
    if (!(condition)) {                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                   \
    }                                                             \
  } while (0)

int main(void) {
  Counts counts = {0, 0, 0, 0};
  Worker_ComponentVtable vtable = {0};
  Worker_OpList* list;
  Worker_ComponentData* data;
  Worker_ComponentUpdate* update;
  Worker_CommandRequest* request;
  Worker_CommandResponse* response;

  vtable.component_id = 54;
  /* counts is a local of main, so every handle has to be released before main returns. */
  vtable.user_data = &counts;
  vtable.component_data_free = data_free;
  vtable.component_data_copy = data_copy;
  vtable.component_data_deserialize = data_deserialize;
  vtable.component_update_free = data_free;
  vtable.component_update_copy = data_copy;
  vtable.component_update_deserialize = update_deserialize;
  vtable.command_request_free = command_free;
  vtable.command_request_copy = command_copy;
  vtable.command_request_deserialize = request_deserialize;
  vtable.command_response_free = command_free;
  vtable.command_response_copy = command_copy;
  vtable.command_response_deserialize = response_deserialize;

  list = PipelineCTest_MakeOpList(&vtable, 21);
  CHECK(list != NULL && list->op_count == 4);
  CHECK(list->ops[0].op_type == WORKER_OP_TYPE_ADD_COMPONENT);
  CHECK(list->ops[3].op_type == WORKER_OP_TYPE_COMMAND_RESPONSE);
  /* One object per op so far, each made by a deserialise callback; copies is still 0. */
  CHECK(counts.live == 4);

  /* Each acquire runs the matching copy callback once, which takes copies to 4 and live from 4 to
     8. */
  data = Worker_AcquireComponentData(&list->ops[0].op.add_component.data);
  update = Worker_AcquireComponentUpdate(&list->ops[1].op.component_update.update);
  request = Worker_AcquireCommandRequest(&list->ops[2].op.command_request.request);
  response = Worker_AcquireCommandResponse(&list->ops[3].op.command_response.response);
  CHECK(data && update && request && response);
  CHECK(counts.copies == 4 && counts.live == 8);

  /* Destroying the list frees its own four objects and must leave the four acquired ones alone. */
  Worker_OpList_Destroy(list);
  CHECK(counts.frees == 4 && counts.live == 4);
  /* These reads come after the list is gone, so they would fail if an acquired handle still
     pointed into it. The update is read through its schema object instead of its user handle. */
  CHECK(*(int32_t*)data->user_handle == 21);
  CHECK(Schema_GetInt32(Schema_GetComponentUpdateFields(update->schema_type), 1) == 21);
  CHECK(request->command_index == 2 && response->command_index == 3);

  /* The data and update releases go through data_free and leave last_index alone, so the 2 and
     then the 3 can only come from the request and the response. */
  Worker_ReleaseComponentData(data);
  Worker_ReleaseComponentUpdate(update);
  Worker_ReleaseCommandRequest(request);
  CHECK(counts.last_index == 2);
  Worker_ReleaseCommandResponse(response);
  CHECK(counts.last_index == 3);
  /* Four frees from the list and four from the releases make 8, and live at 0 means nothing
     leaked. */
  CHECK(counts.frees == 8 && counts.live == 0);

  /* Null is accepted: destroy and release do nothing, and acquire returns null. */
  Worker_OpList_Destroy(NULL);
  Worker_ReleaseComponentData(NULL);
  CHECK(Worker_AcquireCommandRequest(NULL) == NULL);
  puts("pipeline c test ok");
  return 0;
}
