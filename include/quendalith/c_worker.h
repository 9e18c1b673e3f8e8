/* Worker API: process-wide services of libquendalith_worker.
 *
 * Failure convention: these calls cannot fail. No call throws.
 *
 * Ownership: the allocator functions installed here are called for every
 * allocation the library makes; blocks are returned to whichever deallocate
 * function is installed at the time they are freed, so install once, before
 * any other call into the library.
 * Errors: these calls cannot fail. Arguments are not checked. */
#ifndef QUENDALITH_C_WORKER_H
#define QUENDALITH_C_WORKER_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"

QUENDALITH_BEGIN_C_API

/* Severity of a log message, from the least to the most severe. */
typedef enum Worker_LogLevel {
  WORKER_LOG_LEVEL_DEBUG = 1,
  WORKER_LOG_LEVEL_INFO = 2,
  WORKER_LOG_LEVEL_WARN = 3,
  WORKER_LOG_LEVEL_ERROR = 4,
  WORKER_LOG_LEVEL_FATAL = 5
} Worker_LogLevel;

/* Returns a block of at least `size` bytes, or null. Called from any thread. */
typedef void* Worker_AllocateFunction(size_t size, void* state);
/* Returns a block; `size` is the size asked for when it was allocated. */
typedef void Worker_DeallocateFunction(void* pointer, size_t size, void* state);

/* Installs the process-wide allocator. Not synchronised: call it before any
 * other function of the library and while no library thread runs.
 *
 * Unlike the other callbacks, the allocator functions are called anywhere,
 * also while the library holds its own locks: they must not call back into
 * the library (no Worker_ or Schema_ call, no library logging), and must
 * not wait for a thread that might be inside the library. */
QUENDALITH_API void Worker_Alpha_SetAllocator(Worker_AllocateFunction* allocate,
                                              Worker_DeallocateFunction* deallocate,
                                              void* state);

/* The C library's memcpy and memcmp, nothing else. */
QUENDALITH_API void* Worker_Internal_Memcpy(void* destination, const void* source,
                                            size_t length);
QUENDALITH_API int Worker_Internal_Memcmp(const void* left, const void* right,
                                          size_t length);

QUENDALITH_END_C_API

/* Ops, op lists, component vtables and handles. */
#include "c_worker_ops.h"

/* Connection parameters, log sink descriptions and version. */
#include "c_worker_connection.h"

/* The connection object: op-list polling, send calls, status. */
#include "c_worker_connection_api.h"

/* Connect calls and connection futures. */
#include "c_worker_connect.h"

/* The locator: deployment lists and connecting through the locator. */
#include "c_worker_locator.h"

/* Development login tokens and player identity tokens. */
#include "c_worker_dev_tokens.h"

#endif /* QUENDALITH_C_WORKER_H */
