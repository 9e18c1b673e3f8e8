/* Compiled as strict C11: every public header must be valid C. */
#include <stdio.h>
#include <string.h>

#include "quendalith/c_ngrpc.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"
#include "quendalith/c_worker_connection.h"
#include "quendalith/c_worker_connection_api.h"
#include "quendalith/c_worker_ops.h"

#if QUENDALITH_API_VERSION != 919041 || QUENDALITH_VERSION_MAJOR != 14
#error "version macros disagree"
#endif

int main(void) {
  char a[3] = {1, 2, 3};
  char b[3] = {0};
  if (Worker_Internal_Memcpy(b, a, sizeof a) != b) return 1;
  if (Worker_Internal_Memcmp(a, b, sizeof a) != 0) return 2;
  /* The headers' version is the loaded library's. */
  if (Worker_ApiVersion() != QUENDALITH_API_VERSION) return 3;
  if (strcmp(Worker_ApiVersionStr(), QUENDALITH_API_VERSION_STR) != 0) return 4;
  puts("c headers ok");
  return 0;
}
