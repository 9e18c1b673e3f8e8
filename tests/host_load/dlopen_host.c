/* Loads the shared library the way engines and plugin hosts do: a plain C
 * program that does not link it, dlopen with RTLD_NOW, then calls through
 * dlsym. Run in a fresh process with glibc's default tunables, so a library
 * that needs static TLS fails here as it fails for them. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quendalith/c_schema.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker_connection.h"

static void* library;
static int failures;

#define CHECK(cond, ...)                  \
  do {                                    \
    if (!(cond)) {                        \
      fprintf(stderr, "FAILED: " __VA_ARGS__); \
      fputc('\n', stderr);                \
      ++failures;                         \
    }                                     \
  } while (0)

static void* Find(const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "FAILED: dlsym %s: %s\n", name, dlerror());
    ++failures;
  }
  return symbol;
}

#define BIND(name) __typeof__(&name) p_##name = (__typeof__(&name))Find(#name)

/* One component built, measured and written: the path that keeps a
 * thread-local note between the measure and the write. */
static void* Serialize(void* unused) {
  (void)unused;
  BIND(Schema_CreateComponentData);
  BIND(Schema_GetComponentDataFields);
  BIND(Schema_AddInt32);
  BIND(Schema_AddObject);
  BIND(Schema_GetWriteBufferLength);
  BIND(Schema_SerializeToBuffer);
  BIND(Schema_DestroyComponentData);
  if (failures) return NULL;
  Schema_ComponentData* data = p_Schema_CreateComponentData();
  Schema_Object* fields = p_Schema_GetComponentDataFields(data);
  p_Schema_AddInt32(fields, 1, 42);
  p_Schema_AddInt32(p_Schema_AddObject(fields, 2), 3, 7);
  const uint8_t expected[] = {0x08, 0x2a, 0x12, 0x02, 0x18, 0x07};
  uint8_t buffer[sizeof expected] = {0};
  const uint32_t length = p_Schema_GetWriteBufferLength(fields);
  CHECK(length == sizeof expected, "write length %u, expected %zu", length, sizeof expected);
  if (length == sizeof expected) {
    CHECK(p_Schema_SerializeToBuffer(fields, buffer, length) == 1, "serialize failed");
    CHECK(memcmp(buffer, expected, sizeof expected) == 0, "serialized bytes differ");
  }
  p_Schema_DestroyComponentData(data);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
    return 1;
  }

  BIND(Worker_ApiVersion);
  BIND(Worker_ApiVersionStr);
  BIND(Schema_Bundle_Load);
  BIND(Schema_Bundle_GetError);
  BIND(Schema_Bundle_Destroy);
  BIND(Worker_SnapshotInputStream_Create);
  BIND(Worker_SnapshotInputStream_GetState);
  BIND(Worker_SnapshotInputStream_HasNext);
  BIND(Worker_SnapshotInputStream_Destroy);
  if (failures) return 1;

  CHECK(p_Worker_ApiVersion() == QUENDALITH_API_VERSION, "version %u", p_Worker_ApiVersion());
  CHECK(strcmp(p_Worker_ApiVersionStr(), QUENDALITH_API_VERSION_STR) == 0, "version text %s",
        p_Worker_ApiVersionStr());

  Serialize(NULL);
  /* A thread started after the load gets its own copy of the library's
   * thread-local data. */
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, Serialize, NULL) == 0, "pthread_create");
  pthread_join(thread, NULL);

  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  Schema_Bundle* bundle = p_Schema_Bundle_Load(garbage, sizeof garbage);
  const char* error = p_Schema_Bundle_GetError(bundle);
  CHECK(error != NULL && error[0] != '\0', "a bundle of garbage loaded without an error");
  p_Schema_Bundle_Destroy(bundle);

  Worker_SnapshotParameters parameters;
  memset(&parameters, 0, sizeof parameters);
  Worker_SnapshotInputStream* stream =
      p_Worker_SnapshotInputStream_Create("/nonexistent/host_load.snapshot", &parameters);
  Worker_SnapshotState state = p_Worker_SnapshotInputStream_GetState(stream);
  CHECK(state.state_code != WORKER_SNAPSHOT_STATE_GOOD, "a missing snapshot file opened");
  CHECK(state.message != NULL && strstr(state.message, "host_load.snapshot") != NULL,
        "the open error does not name the file: %s", state.message ? state.message : "(null)");
  CHECK(p_Worker_SnapshotInputStream_HasNext(stream) == 0, "a missing snapshot has entities");
  p_Worker_SnapshotInputStream_Destroy(stream);

  if (failures) return 1;
  printf("loaded %s with dlopen and called it: ok\n", argv[1]);
  return 0;
}
