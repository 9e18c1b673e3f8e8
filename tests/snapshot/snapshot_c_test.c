/* The snapshot stream functions from C through the public header alone: a
 * binary snapshot written and read back, the states of a refused entity
 * and of the end of the file, callbacks that call Destroy on their own
 * stream, and streams refused at Create. Argument: a folder to write in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"

static int failures = 0;

/* Prints only on failure and carries on, so the streams are still destroyed and the snapshot file
   is still removed after a failed check. */
static void check(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* The library's blocks come from malloc, so a sanitizer sees each. */
static void* Allocate(size_t size, void* state) {
  (void)state;
  return malloc(size);
}
static void Deallocate(void* pointer, size_t size, void* state) {
  (void)size;
  (void)state;
  /* The size is not needed, because free finds the block from its pointer. The pointer must be one
     that Allocate returned. */
  free(pointer);
}

/* The stream whose callbacks below call Destroy on it, and what they saw. */
static Worker_SnapshotInputStream* callback_stream = NULL;
/* These counters outlive the stream. They are how main learns what happened in callbacks that run
   during Destroy, when the stream's state can no longer be asked for afterwards. */
static int handles_made = 0;
static int handles_freed = 0;
static int refusals_seen = 0;

static void DestroyOwnStream(void) {
  static const char kRefused[] =
      "Worker_SnapshotInputStream_Destroy called from inside a vtable callback of its own "
      "snapshot stream: the call is refused";
  Worker_SnapshotState state;
  /* The refused call must leave the stream alive, since the next line asks the same stream for its
     state. A refusal counts only if both the code and the exact message match. */
  Worker_SnapshotInputStream_Destroy(callback_stream);
  state = Worker_SnapshotInputStream_GetState(callback_stream);
  if (state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA && state.message != NULL &&
      strcmp(state.message, kRefused) == 0) {
    ++refusals_seen;
  }
}

static uint8_t DestroyingDeserialize(uint32_t component_id, void* user_data,
                                     Schema_ComponentData* source,
                                     Worker_ComponentDataHandle** handle_out) {
  (void)component_id;
  (void)user_data;
  (void)source;
  /* The post-increment makes only the first of the three calls try to destroy the stream; the
     later ones show that reading goes on normally after the refusal. */
  if (handles_made++ == 0) DestroyOwnStream();
  *handle_out = (Worker_ComponentDataHandle*)malloc(1);
  return 1;
}

static void DestroyingFree(uint32_t component_id, void* user_data,
                           Worker_ComponentDataHandle* handle) {
  (void)component_id;
  (void)user_data;
  if (handles_freed++ == 0) DestroyOwnStream();
  free(handle);
}

int main(int argc, char** argv) {
  char path[4096];
  Worker_ComponentVtable vtable;
  Worker_SnapshotParameters parameters;
  Worker_ComponentData components[3];
  Schema_ComponentData* data[3];
  /* Deliberately not in ascending order. Field 1 holds 10 + i, so 54 gets 10, 50 gets 11 and 55
     gets 12. On reading back, component 50 is expected first, with its 11. */
  const uint32_t ids[3] = {54, 50, 55};
  Worker_Entity entity;
  Worker_SnapshotOutputStream* out;
  Worker_SnapshotInputStream* in;
  const Worker_Entity* read;
  Worker_SnapshotState state;
  int i;

  /* Exit code 2 sets a missing folder argument apart from failed checks, which give 1. */
  if (argc < 2) return 2;
  /* Installed before the first library object is made, so that every block is released by the
     partner of the function that allocated it. */
  Worker_Alpha_SetAllocator(&Allocate, &Deallocate, NULL);
  snprintf(path, sizeof path, "%s/c_test.snapshot", argv[1]);
  memset(&vtable, 0, sizeof vtable);
  memset(&parameters, 0, sizeof parameters);
  parameters.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  /* `parameters` keeps a pointer to `vtable`, so the callbacks filled in further down reach the
     next Create without another change here. */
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
  /* A second write of id 42 is refused through the stream's state. The one entity read back below
     shows that the first write still reached the file. */
  Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  state = Worker_SnapshotOutputStream_GetState(out);
  check(state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA && state.message != NULL &&
            strcmp(state.message,
                   "The entity with ID 42 has already been written to the snapshot.") == 0,
        "repeated id refused");
  check(Worker_SnapshotOutputStream_GetLastWarning(out) == NULL, "no warning");
  Worker_SnapshotOutputStream_Destroy(out);
  /* The entity only points at these objects, and main still owns them after writing. They are
     released once the output stream is gone. */
  for (i = 0; i < 3; ++i) Schema_DestroyComponentData(data[i]);

  in = Worker_SnapshotInputStream_Create(path, &parameters);
  check(Worker_SnapshotInputStream_HasNext(in) == 1, "has an entity");
  read = Worker_SnapshotInputStream_ReadEntity(in);
  check(read != NULL && read->entity_id == 42 && read->component_count == 3, "entity read");
  /* Guards the indexing below, since a failed check above doesn't end the run. */
  if (read != NULL && read->component_count == 3) {
    check(read->components[0].component_id == 50 &&
              Schema_GetInt64(Schema_GetComponentDataFields(read->components[0].schema_type), 1) ==
                  11,
          "component 50 read");
  }
  check(Worker_SnapshotInputStream_HasNext(in) == 0, "nothing after it");
  /* Reading past the last entity returns null; the state then tells a normal end of file from an
     error. */
  check(Worker_SnapshotInputStream_ReadEntity(in) == NULL, "end of file");
  state = Worker_SnapshotInputStream_GetState(in);
  check(state.state_code == WORKER_SNAPSHOT_STATE_END_OF_FILE, "end-of-file state");
  Worker_SnapshotInputStream_Destroy(in);

  /* A deserialize callback (inside ReadEntity) and a free callback (inside
   * Destroy) that destroy their own stream: refused, the calls go on. */
  vtable.component_data_deserialize = &DestroyingDeserialize;
  vtable.component_data_free = &DestroyingFree;
  in = Worker_SnapshotInputStream_Create(path, &parameters);
  /* Must be set before ReadEntity, because the callbacks find the stream through this global
     rather than through their arguments. */
  callback_stream = in;
  read = Worker_SnapshotInputStream_ReadEntity(in);
  check(read != NULL && read->entity_id == 42 && read->component_count == 3,
        "entity read whole past a refused Destroy");
  state = Worker_SnapshotInputStream_GetState(in);
  check(state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA, "the refusal outlasts the read");
  Worker_SnapshotInputStream_Destroy(in);
  /* One refusal comes from the first deserialize and one from the first free, so this can be
     checked only after the outer Destroy has finished. */
  check(refusals_seen == 2, "both Destroy calls refused");
  check(handles_made == 3 && handles_freed == 3, "each user handle freed once");
  memset(&vtable, 0, sizeof vtable);

  /* A vtable count without an array: both streams refuse it in their state. */
  parameters.component_vtable_count = 4;
  /* Create hands back a stream even when it refuses the parameters. The reason is read from its
     state, and the stream must still be destroyed. */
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
