/* The C++ side of the C RakNet worker test: the test bridge serving the
 * legacy "RakNet" connection type on 127.0.0.1, driven through plain C
 * calls. One bridge at a time; every wait is bounded. */
#ifndef QUENDALITH_TESTS_RAKNET_C_BRIDGE_H
#define QUENDALITH_TESTS_RAKNET_C_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the bridge; its UDP port, or 0 when it cannot listen. */
uint16_t raknet_bridge_start(void);
/* 1 once the worker announced itself (its session token goes to `token`,
 * cut to `size` - 1 bytes), 0 after 10 s without it. */
int raknet_bridge_wait_ready(char* token, size_t size);
/* Sends the script the worker turns into ops: flag "greeting" = "hello",
 * entity 100 with component 1000 ("lantern"), authority over it, an update
 * of its field 2 to 21.5, and a command request 41 from "c-bridge". */
int raknet_bridge_play_script(void);
/* The top-level field number of the worker's next message (metrics
 * reports included), 0 after 10 s without one. A command request's wire
 * id goes to `request_id` when that is not null. */
uint32_t raknet_bridge_next_message(uint64_t* request_id);
/* 1 when a worker message waits untaken, without waiting. */
int raknet_bridge_has_message(void);
/* Answers the worker's command request `request_id` with success. */
int raknet_bridge_answer_command(uint64_t request_id);
/* 1 once the worker's session ended, its reason going to `reason` (cut to
 * `size` - 1 bytes); 0 after 10 s. */
int raknet_bridge_wait_end(char* reason, size_t size);
/* Stops and frees the bridge. */
void raknet_bridge_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* QUENDALITH_TESTS_RAKNET_C_BRIDGE_H */
