// The public headers also compile as C++, where their names live in
// worker::c.
#include <cstdio>

#include "quendalith/c_ngrpc.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"
#include "quendalith/c_worker_connection.h"
#include "quendalith/c_worker_connection_api.h"
#include "quendalith/c_worker_ops.h"

int main() {
  int a = 7;
  int b = 0;
  worker::c::Worker_Internal_Memcpy(&b, &a, sizeof a);
  if (b != 7) return 1;
  std::puts("c++ headers ok");
  return 0;
}
