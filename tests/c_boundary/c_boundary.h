/* The harness the C boundary cases share (c_boundary_c_test.c): the
 * failing allocator's switches, the checks, the fixtures made once with the
 * allocator disarmed, and each header family's table of cases. A case arms
 * the allocator around the calls it covers and returns what it saw. */
#ifndef QUENDALITH_TESTS_C_BOUNDARY_C_BOUNDARY_H_
#define QUENDALITH_TESTS_C_BOUNDARY_C_BOUNDARY_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quendalith/c_ngrpc.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"

/* ---- the failing allocator ---- */

void* Allocate(size_t size, void* state);
void Deallocate(void* pointer, size_t size, void* state);
void Arm(void);
void Disarm(void);
/* Allocations refused in the current run so far. */
long RefusedSoFar(void);

/* ---- checks ---- */

extern int problems;
extern const char* current_case;
extern long current_n; /* 0: every allocation fails */

#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) {                                                               \
      ++problems;                                                                     \
      fprintf(stderr, "%s:%d: [%s, %s%ld] check failed: %s\n", __FILE__, __LINE__,    \
              current_case, current_n == 0 ? "every allocation" : "allocation ",      \
              current_n, #condition);                                                 \
    }                                                                                 \
  } while (0)

int Same(const char* a, const char* b);

/* What a case saw: the call's normal result, or its documented failure. */
typedef enum Outcome { kSucceeded, kFailed } Outcome;

/* ---- shared fixtures (made with the allocator disarmed) ---- */

extern uint8_t* bundle_bytes;
extern uint32_t bundle_length;
extern Schema_Bundle* bundle;
extern const char* work_dir;
extern uint16_t closed_port; /* bound, never listening: connects are refused */
extern Worker_Connection* dead_connection; /* its connect failed */

enum { kComponent = 1000, kCommand = 1 };

/* Parameters refused as an invalid argument before anything connects: no
 * network thread runs while allocations fail. */
Worker_ConnectionParameters Parameters(void);

extern const uint32_t kShortWait;

/* The JSON cases' expected texts, made and freed around the run. */
void MakeLoadedJson(void);
void FreeLoadedJson(void);

/* ---- the tables ---- */

typedef struct Case {
  const char* name;
  Outcome (*run)(void);
  const char* exports; /* every export the case calls, separated by spaces */
} Case;

typedef struct CaseTable {
  const Case* cases;
  int count;
} CaseTable;

#define CASE_TABLE(cases) {cases, (int)(sizeof cases / sizeof cases[0])}

extern const CaseTable kWorkerCases;   /* c_worker*.h */
extern const CaseTable kSchemaCases;   /* c_schema.h */
extern const CaseTable kJsonCases;     /* c_schema_json.h */
extern const CaseTable kSnapshotCases; /* c_snapshot.h */
extern const CaseTable kNgrpcCases;    /* c_ngrpc.h */

#endif /* QUENDALITH_TESTS_C_BOUNDARY_C_BOUNDARY_H_ */
