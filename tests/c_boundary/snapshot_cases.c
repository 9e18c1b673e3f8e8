/* The C boundary cases of c_snapshot.h: a stream written and read back,
 * and Destroy of a stream whose writes failed. */
#define _POSIX_C_SOURCE 200112L

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_boundary.h"

/* c_snapshot.h: out of memory is null from Create, else state 1 with
 * "The snapshot stream ran out of memory.". */
static Outcome SnapshotState(Worker_SnapshotState state) {
  if (state.state_code == WORKER_SNAPSHOT_STATE_GOOD) return kSucceeded;
  /* An entity whose component could not be converted for want of memory
   * is rejected as invalid data (state 2); the stream stays sound. */
  CHECK(state.state_code == WORKER_SNAPSHOT_STATE_BAD ||
        (state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA && RefusedSoFar() != 0));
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

static const Case kCases[] = {
    {"snapshot", &Snapshot,
     "Worker_SnapshotOutputStream_Create Worker_SnapshotOutputStream_WriteEntity "
     "Worker_SnapshotOutputStream_GetState Worker_SnapshotOutputStream_GetLastWarning "
     "Worker_SnapshotOutputStream_Destroy Worker_SnapshotInputStream_Create "
     "Worker_SnapshotInputStream_GetState Worker_SnapshotInputStream_HasNext "
     "Worker_SnapshotInputStream_ReadEntity Worker_SnapshotInputStream_Destroy"},
    {"snapshot destroy", &SnapshotDestroy,
     "Worker_SnapshotOutputStream_GetState Worker_SnapshotOutputStream_Destroy"},
};

const CaseTable kSnapshotCases = CASE_TABLE(kCases);
