/* The C++ side of the C connection test: makes connections over the
 * library's in-memory networking stack, which records what is sent. */
#ifndef QUENDALITH_TESTS_CONNECTION_IN_MEMORY_FIXTURE_H
#define QUENDALITH_TESTS_CONNECTION_IN_MEMORY_FIXTURE_H

#include <stdint.h>

#include "quendalith/c_worker.h"

#ifdef __cplusplus
using worker::c::Worker_Connection;
using worker::c::Worker_ConnectionParameters;
using worker::c::Worker_OpList;
extern "C" {
#endif

/* A started connection; the runtime assigned worker id "worker-1". */
Worker_Connection* connection_fixture_connect(const Worker_ConnectionParameters* parameters);
/* Waits (bounded) until `count` messages were sent; returns the count. */
uint64_t connection_fixture_wait_sent(uint64_t count);
/* The runtime closes the connection. */
void connection_fixture_remote_close(void);
/* Polls (bounded) until a list holds an op of `op_type`: that list, which
 * the caller destroys, or null. */
Worker_OpList* connection_fixture_poll_for(Worker_Connection* connection, uint8_t op_type);

#ifdef __cplusplus
}
#endif

#endif /* QUENDALITH_TESTS_CONNECTION_IN_MEMORY_FIXTURE_H */
