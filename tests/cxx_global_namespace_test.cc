// A program with a namespace `worker` of its own that already holds a `c`:
// with QUENDALITH_C_API_GLOBAL the public headers declare the C API at
// global scope and do not clash with it.
namespace worker {
int c = 1;  // would clash with the headers' namespace worker::c
struct Connection {};
}  // namespace worker

#define QUENDALITH_C_API_GLOBAL
#include <cstdio>
#include <cstring>

#include "quendalith/c_ngrpc.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"

namespace worker {
// Plain names, from inside the program's own namespace.
bool Check() {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_AddInt32(Schema_GetGenericDataObject(data), 1, 5);
  const bool ok = Schema_GetInt32(Schema_GetGenericDataObject(data), 1) == 5;
  Schema_DestroyGenericData(data);
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  return ok && c == 1 && parameters.send_queue_capacity == 4096 &&
         Worker_ApiVersion() == QUENDALITH_API_VERSION &&
         std::strcmp(Worker_ApiVersionStr(), QUENDALITH_API_VERSION_STR) == 0;
}
}  // namespace worker

int main() {
  if (!worker::Check()) return 1;
  std::puts("c api at global scope ok");
  return 0;
}
