/* Worker API: development login tokens and development player identity
 * tokens from the platform's development services. Included by c_worker.h;
 * not meant to be included on its own.
 *
 * Failure convention: a create call returns null; otherwise the result
 * carries a status and an error text. No call throws; memory running out
 * gives that same failure.
 *
 * Ownership: a request is copied before the create call returns (the caller
 * may free or change it at once). The future owns every text and array of
 * its result; they stay valid from the callback until the future is
 * destroyed. Hand each future to its Destroy function exactly once; Destroy
 * waits for a request still running.
 *
 * Errors: the create calls never fail themselves (a null host or request
 * gives null); every failure arrives in the result: `status` is a
 * Worker_ConnectionStatusCode (1 on success) and `error` says why ("OK" on
 * success). One request takes at most 10 seconds, connecting included.
 *
 * Threads: each request runs on a thread of its own. Get and Destroy of one
 * future must not run at the same time; the callback runs on the thread
 * inside Get. */
#ifndef QUENDALITH_C_WORKER_DEV_TOKENS_H
#define QUENDALITH_C_WORKER_DEV_TOKENS_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"

QUENDALITH_BEGIN_C_API

typedef struct Worker_Alpha_LoginTokensRequest {
  const char* player_identity_token;
  const char* worker_type;
  const uint32_t* duration_seconds; /* null or 0: the service's default */
  uint8_t use_insecure_connection;  /* switch, 0: TLS */
} Worker_Alpha_LoginTokensRequest;

typedef struct Worker_Alpha_LoginTokenDetails {
  const char* deployment_id;
  const char* deployment_name;
  uint32_t tag_count;
  const char** tags; /* null when tag_count is 0 */
  const char* login_token;
} Worker_Alpha_LoginTokenDetails;

typedef struct Worker_Alpha_LoginTokensResponse {
  uint32_t login_token_count;
  const Worker_Alpha_LoginTokenDetails* login_tokens; /* null when the count is 0 */
  uint8_t status;    /* Worker_ConnectionStatusCode */
  const char* error; /* "OK" on success */
} Worker_Alpha_LoginTokensResponse;

typedef struct Worker_Alpha_PlayerIdentityTokenRequest {
  const char* development_authentication_token;
  const char* player_id;
  const uint32_t* duration_seconds; /* null or 0: the service's default */
  const char* display_name;
  const char* metadata; /* may be null */
  uint8_t use_insecure_connection;
} Worker_Alpha_PlayerIdentityTokenRequest;

typedef struct Worker_Alpha_PlayerIdentityTokenResponse {
  const char* player_identity_token; /* null on failure */
  uint8_t status;
  const char* error;
} Worker_Alpha_PlayerIdentityTokenResponse;

typedef struct Worker_Alpha_LoginTokensResponseFuture Worker_Alpha_LoginTokensResponseFuture;
typedef struct Worker_Alpha_PlayerIdentityTokenResponseFuture
    Worker_Alpha_PlayerIdentityTokenResponseFuture;

typedef void Worker_Alpha_LoginTokensResponseCallback(
    void* user_data, const Worker_Alpha_LoginTokensResponse* response);
typedef void Worker_Alpha_PlayerIdentityTokenResponseCallback(
    void* user_data, const Worker_Alpha_PlayerIdentityTokenResponse* response);

QUENDALITH_API Worker_Alpha_LoginTokensResponseFuture*
Worker_Alpha_CreateDevelopmentLoginTokensAsync(const char* hostname, uint16_t port,
                                               const Worker_Alpha_LoginTokensRequest* request);
/* With `timeout_millis` null waits for the result; otherwise at most that
 * long (0: only looks). Calls `callback` once, when the result is there and
 * was not delivered before. */
QUENDALITH_API void Worker_Alpha_LoginTokensResponseFuture_Get(
    Worker_Alpha_LoginTokensResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_LoginTokensResponseCallback* callback);
QUENDALITH_API void Worker_Alpha_LoginTokensResponseFuture_Destroy(
    Worker_Alpha_LoginTokensResponseFuture* future);

QUENDALITH_API Worker_Alpha_PlayerIdentityTokenResponseFuture*
Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_PlayerIdentityTokenRequest* request);
QUENDALITH_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_PlayerIdentityTokenResponseCallback* callback);
QUENDALITH_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_WORKER_DEV_TOKENS_H */
