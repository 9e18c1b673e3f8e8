/* The snapshot stream functions from C through the public header alone: a
 * binary snapshot written and read back, the states of a refused entity
 * and of the end of the file, and of streams refused at Create. Argument: a folder to write in. */
#include <stdio.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  char path[4096];
  Worker_ComponentVtable vtable;
  Worker_SnapshotParameters parameters;
  Worker_ComponentData components[3];
  Schema_ComponentData* data[3];
  const uint32_t ids[3] = {54, 50, 55};
  Worker_Entity entity;
  Worker_SnapshotOutputStream* out;
  Worker_SnapshotInputStream* in;
  const Worker_Entity* read;
  Worker_SnapshotState state;
  int i;

  if (argc < 2) return 2;
  snprintf(path, sizeof path, "%s/c_test.snapshot", argv[1]);
  memset(&vtable, 0, sizeof vtable);
  memset(&parameters, 0, sizeof parameters);
  parameters.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  parameters.default_component_vtable = &vtable;

  for (i = 0; i < 3; ++i) {
    data[i] = Schema_CreateComponentData();
    Schema_AddInt64(Schema_GetComponentDataFields(data[i]), 1, 10 + i);
    components[i].reserved = NULL;
    components[i].component_id = ids[i];
    components[i].schema_type = data[i];
    components[i].user_handle = NULL;
  }
  entity.entity_id = 42;
  entity.component_count = 3;
  entity.components = components;

  out = Worker_SnapshotOutputStream_Create(path, &parameters);
  check(Worker_SnapshotOutputStream_GetState(out).state_code == WORKER_SNAPSHOT_STATE_GOOD,
        "output created");
  Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  check(Worker_SnapshotOutputStream_GetState(out).state_code == WORKER_SNAPSHOT_STATE_GOOD,
        "entity written");
  Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  state = Worker_SnapshotOutputStream_GetState(out);
  check(state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA && state.message != NULL &&
            strcmp(state.message,
                   "The entity with ID 42 has already been written to the snapshot.") == 0,
        "repeated id refused");
  check(Worker_SnapshotOutputStream_GetLastWarning(out) == NULL, "no warning");
  Worker_SnapshotOutputStream_Destroy(out);
  for (i = 0; i < 3; ++i) Schema_DestroyComponentData(data[i]);

  in = Worker_SnapshotInputStream_Create(path, &parameters);
  check(Worker_SnapshotInputStream_HasNext(in) == 1, "has an entity");
  read = Worker_SnapshotInputStream_ReadEntity(in);
  check(read != NULL && read->entity_id == 42 && read->component_count == 3, "entity read");
  if (read != NULL && read->component_count == 3) {
    check(read->components[0].component_id == 50 &&
              Schema_GetInt64(Schema_GetComponentDataFields(read->components[0].schema_type), 1) ==
                  11,
          "component 50 read");
  }
  check(Worker_SnapshotInputStream_HasNext(in) == 0, "nothing after it");
  check(Worker_SnapshotInputStream_ReadEntity(in) == NULL, "end of file");
  state = Worker_SnapshotInputStream_GetState(in);
  check(state.state_code == WORKER_SNAPSHOT_STATE_END_OF_FILE, "end-of-file state");
  Worker_SnapshotInputStream_Destroy(in);

  /* A vtable count without an array: both streams refuse it in their state. */
  parameters.component_vtable_count = 4;
  out = Worker_SnapshotOutputStream_Create(path, &parameters);
  state = Worker_SnapshotOutputStream_GetState(out);
  check(state.state_code == WORKER_SNAPSHOT_STATE_BAD && state.message != NULL &&
            strcmp(state.message, "component_vtable_count is 4 but component_vtables is null") == 0,
        "output refuses a vtable count without vtables");
  Worker_SnapshotOutputStream_Destroy(out);
  in = Worker_SnapshotInputStream_Create(path, &parameters);
  state = Worker_SnapshotInputStream_GetState(in);
  check(state.state_code == WORKER_SNAPSHOT_STATE_BAD && state.message != NULL &&
            strcmp(state.message, "component_vtable_count is 4 but component_vtables is null") == 0,
        "input refuses a vtable count without vtables");
  check(Worker_SnapshotInputStream_ReadEntity(in) == NULL, "nothing read from a refused stream");
  Worker_SnapshotInputStream_Destroy(in);
  remove(path);
  if (failures == 0) puts("snapshot c test ok");
  return failures == 0 ? 0 : 1;
}
