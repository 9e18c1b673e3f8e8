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
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "c_boundary.h"

/* ---- the failing allocator ---- */

static atomic_long allocations;
static atomic_long fail_at; /* 0: none */
static atomic_int fail_all;
static atomic_int armed;
static atomic_long refused;

void* Allocate(size_t size, void* state) {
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

void Deallocate(void* pointer, size_t size, void* state) {
  (void)size;
  (void)state;
  free(pointer);
}

void Arm(void) { atomic_store(&armed, 1); }
void Disarm(void) { atomic_store(&armed, 0); }
long RefusedSoFar(void) { return atomic_load(&refused); }

/* ---- checks ---- */

int problems = 0;
const char* current_case = "";
long current_n = 0;

int Same(const char* a, const char* b) { return a != NULL && b != NULL && strcmp(a, b) == 0; }

/* ---- shared fixtures (made with the allocator disarmed) ---- */

uint8_t* bundle_bytes;
uint32_t bundle_length;
Schema_Bundle* bundle;
const char* work_dir;
uint16_t closed_port;
Worker_Connection* dead_connection;

Worker_ConnectionParameters Parameters(void) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.worker_type = "boundary";
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.connection_timeout_millis = 5000;
  parameters.network.connection_type = 200;
  return parameters;
}

const uint32_t kShortWait = 5000;

/* ---- running the cases ---- */

/* Every family's cases, in the order they run. */
static const CaseTable* const kTables[] = {&kWorkerCases, &kSchemaCases, &kJsonCases,
                                           &kSnapshotCases, &kNgrpcCases};
enum { kTableCount = sizeof kTables / sizeof kTables[0] };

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
  int t;
  int i;
  int closed_socket;
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (t = 0; t < kTableCount; ++t) {
      for (i = 0; i < kTables[t]->count; ++i) printf("%s\n", kTables[t]->cases[i].exports);
    }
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
    Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
        "127.0.0.1", closed_port, "token", NULL, 0, &parameters);
    dead_connection = Worker_ConnectionFuture_Get(future, &kShortWait);
    Worker_ConnectionFuture_Destroy(future);
    if (dead_connection == NULL ||
        Worker_Connection_GetConnectionStatusCode(dead_connection) !=
            WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT) {
      fprintf(stderr, "the connection did not fail with an invalid argument\n");
      return 2;
    }
  }
  for (t = 0; t < kTableCount; ++t) {
    for (i = 0; i < kTables[t]->count; ++i) {
      const Case* c = &kTables[t]->cases[i];
      int selected = argc == 3;
      int a;
      for (a = 3; a < argc; ++a) selected |= strcmp(argv[a], c->name) == 0;
      if (selected) RunCase(c);
    }
  }
  Worker_Connection_Destroy(dead_connection);
  FreeLoadedJson();
  Schema_Bundle_Destroy(bundle);
  free(bundle_bytes);
  close(closed_socket);
  if (problems == 0) puts("c boundary ok");
  return problems == 0 ? 0 : 1;
}
