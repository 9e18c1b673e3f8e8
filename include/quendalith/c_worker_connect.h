/* Worker API: connect calls and connection futures. Included by c_worker.h;
 * not meant to be included on its own.
 *
 * Failure convention: a connect call returns null; otherwise the attempt's
 * connection carries a status code and text. No call throws; memory running
 * out gives null (from Get as well).
 *
 * Ownership: a connect call returns a Worker_ConnectionFuture at once; the
 * attempt runs on a thread of its own. Worker_ConnectionFuture_Get hands the
 * connection out once; it then belongs to the caller (free it with
 * Worker_Connection_Destroy). Worker_ConnectionFuture_Destroy frees the
 * future and, when its connection was never handed out, asks the attempt
 * to stop (it gives up within about 100 ms instead of running on to its
 * connection time-out, also while it connects to a login service or looks
 * up a host name), waits for that and destroys the connection, which
 * carries status 6 (cancelled). A name look-up it gave up on is left to end
 * on a thread of its own at the system resolver's time-out, its result
 * dropped. The texts, bytes and parameter
 * records given to a connect call are copied before it returns; the caller
 * may free them at once. User data and callbacks inside vtables and log
 * sinks stay the caller's and must outlive the connection.
 *
 * Errors: an attempt always ends with a connection. When it failed, the
 * connection's status calls give the code and text, and its first op list
 * ends with a disconnect op. A connect call refuses a null text, a null
 * parameters pointer or a null certificate with a non-zero length by
 * returning null (as it does when memory runs out). An empty host or port
 * 0 given to Worker_ConnectAsync or Worker_Test_ConnectDirectAsync, or
 * named for the bridge by a login, fails the connection with status 3
 * (the locator's own port differs: 0 there means 443, c_worker_locator.h).
 * No call throws.
 *
 * Threads: one thread at a time may call Get or Destroy on a future. */
#ifndef QUENDALITH_C_WORKER_CONNECT_H
#define QUENDALITH_C_WORKER_CONNECT_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"
#include "c_worker_connection.h"
#include "c_worker_connection_api.h"

QUENDALITH_BEGIN_C_API

typedef struct Worker_ConnectionFuture Worker_ConnectionFuture;

/* What a queueing connect attempt shows its callback: the last queue
 * position, and (once, at the end) why queueing failed. */
typedef struct Worker_QueueState {
  uint32_t position;
  const char* error_text; /* null while queueing goes on */
} Worker_QueueState;

/* Runs on the thread inside Worker_ConnectionFuture_Get; returning 0 asks to
 * cancel the attempt. It must not call Get or Destroy on the same future:
 * there they are refused (Get returns null, Destroy does nothing), and the
 * first refusal of each logs an error line to the connection parameters'
 * log sinks. */
typedef uint8_t Worker_QueueStateCallback(void* user_data, const Worker_QueueState* state);

/* Logs in at the deployment's receptionist at `hostname`:`port` (plain
 * TCP) as `worker_id` with the parameters' worker type, then connects to the
 * bridge the receptionist names. One deadline, the parameters'
 * connection_timeout_millis, covers the login and the connection. */
QUENDALITH_API Worker_ConnectionFuture* Worker_ConnectAsync(
    const char* hostname, uint16_t port, const char* worker_id,
    const Worker_ConnectionParameters* parameters);

/* Connects straight to `host`:`port` with a session token and the
 * deployment's certificate (`deployment_certificate_length` bytes, may be 0),
 * skipping every login service. */
QUENDALITH_API Worker_ConnectionFuture* Worker_Test_ConnectDirectAsync(
    const char* host, uint16_t port, const char* session_token,
    const uint8_t* deployment_certificate, uint64_t deployment_certificate_length,
    const Worker_ConnectionParameters* parameters);

/* The connection, once; null when it was handed out already, when memory
 * ran out before the attempt could build its connection, or when
 * `timeout_millis` (null: wait as long as it takes) passes first, in which
 * case a later call may still return it. */
QUENDALITH_API Worker_Connection* Worker_ConnectionFuture_Get(Worker_ConnectionFuture* future,
                                                              const uint32_t* timeout_millis);

/* Frees the future; null does nothing. */
QUENDALITH_API void Worker_ConnectionFuture_Destroy(Worker_ConnectionFuture* future);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_WORKER_CONNECT_H */
