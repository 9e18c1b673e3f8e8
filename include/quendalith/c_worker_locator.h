/* Worker API: the locator, its deployment lists and the connect calls that
 * log in through it. Included by c_worker.h; not meant to be included on
 * its own.
 *
 * Failure convention: a call returns null or does nothing; a deployment
 * list carries its error_text, a connection its status. No call throws;
 * memory running out gives that same failure.
 *
 * Ownership: Worker_Locator_Create copies every text and record it is given
 * (the caller may free them at once) and returns a locator the caller frees
 * with Worker_Locator_Destroy; attempts and lists started from a locator keep
 * what they need, so it may be destroyed while they run. A deployment list
 * future owns the list it hands to the callback (valid until the future is
 * destroyed); free it with Worker_DeploymentListFuture_Destroy, which waits
 * for a list still being fetched.
 *
 * Errors: a failed list carries its reason in `error_text`; a failed connect
 * attempt yields a connection whose status says why (c_worker_connect.h).
 * A reply of the locator is refused before it is parsed, as "the reply is
 * too large to read: ...", when reading it would take more than 12 times its
 * wire size plus 4 MiB: ordinary deployment lists (some ten times their size
 * once read) come back whole, lists of a million entries included, while
 * replies of empty entries or tags, which cost 36 to 88 times their bytes,
 * are refused. A reply at the 256 MiB response cap takes at most about
 * 3 GiB to read.
 * Null texts, a null locator or null parameters make a call return null and
 * do nothing.
 *
 * Threads: any thread may use a locator; its requests run one at a time on
 * the locator's one connection (a second waits for the first, within its
 * own deadline). The callbacks run on the thread inside the Get call. */
#ifndef QUENDALITH_C_WORKER_LOCATOR_H
#define QUENDALITH_C_WORKER_LOCATOR_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"
#include "c_worker_connect.h"
#include "c_worker_connection.h"

QUENDALITH_BEGIN_C_API

typedef struct Worker_Locator Worker_Locator;
typedef struct Worker_DeploymentListFuture Worker_DeploymentListFuture;

/* Values of Worker_LocatorParameters.credential_kind. */
typedef enum Worker_LocatorCredentialsTypes {
  WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS = 1,
  WORKER_LOCATOR_STEAM_CREDENTIALS = 2,
  WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS = 3
} Worker_LocatorCredentialsTypes;

typedef struct Worker_LoginTokenCredentials {
  const char* token;
} Worker_LoginTokenCredentials;

typedef struct Worker_SteamCredentials {
  const char* ticket;
  const char* deployment_tag;
} Worker_SteamCredentials;

typedef struct Worker_PlayerIdentityCredentials {
  const char* player_identity_token;
  const char* login_token;
} Worker_PlayerIdentityCredentials;

typedef struct Worker_LocatorParameters {
  const char* project; /* whose deployments are listed and joined */
  uint8_t credential_kind; /* Worker_LocatorCredentialsTypes */
  Worker_LoginTokenCredentials login_token_credentials;       /* kind 1 */
  Worker_SteamCredentials steam_credentials;                  /* kind 2 */
  Worker_PlayerIdentityCredentials player_identity_credentials; /* kind 3 */
  uint8_t insecure; /* switch, 0: TLS to the locator; on: plain TCP */
  /* "locator-log-", 10 files, 1048576 bytes when null or 0 */
  Worker_ProtocolLoggingParameters protocol_logging;
  uint8_t enable_protocol_logging; /* switch, 0 */
  uint32_t logsink_count;
  const Worker_LogsinkParameters* logsinks; /* logsink_count entries */
} Worker_LocatorParameters;

typedef struct Worker_DeploymentInfo {
  const char* name; /* null when the deployment has no id */
  const char* assembly;
  const char* description;
  uint32_t users_connected;
  uint32_t users_capacity;
} Worker_DeploymentInfo;

typedef struct Worker_DeploymentList {
  uint32_t count;
  const Worker_DeploymentInfo* entries; /* null when count is 0 */
  const char* error_text;               /* null on success */
} Worker_DeploymentList;

typedef void Worker_DeploymentListCallback(void* user_data, const Worker_DeploymentList* list);

/* A locator at `hostname`:`port`; port 0 means 443, the locator's usual
 * port (the connect calls of c_worker_connect.h refuse port 0). No network
 * activity. */
QUENDALITH_API Worker_Locator* Worker_Locator_Create(const char* hostname, uint16_t port,
                                                     const Worker_LocatorParameters* parameters);
/* Null does nothing. */
QUENDALITH_API void Worker_Locator_Destroy(Worker_Locator* locator);

/* Lists the project's deployments (within 10 seconds). */
QUENDALITH_API Worker_DeploymentListFuture* Worker_Locator_GetDeploymentListAsync(
    Worker_Locator* locator);
/* Calls `callback` once with the list when it is there within
 * `timeout_millis` (null: wait as long as it takes); otherwise, or when the
 * list was delivered before, returns without calling it. */
QUENDALITH_API void Worker_DeploymentListFuture_Get(Worker_DeploymentListFuture* future,
                                                   const uint32_t* timeout_millis,
                                                   void* user_data,
                                                   Worker_DeploymentListCallback* callback);
/* Null does nothing. */
QUENDALITH_API void Worker_DeploymentListFuture_Destroy(Worker_DeploymentListFuture* future);

/* Logs in through the locator's V2 login with player identity credentials
 * (other credentials give a connection with status 3), then connects. */
QUENDALITH_API Worker_ConnectionFuture* Worker_Locator_ConnectAsync(
    Worker_Locator* locator, const Worker_ConnectionParameters* parameters);
/* Queues for `deployment_name` until the locator lets the worker in, then
 * logs in and connects. Every queue position reaches `callback` on the
 * thread inside Worker_ConnectionFuture_Get; returning 0 cancels the attempt
 * (status 6). The server's retry intervals are waited out within the
 * connection time-out; two queue calls are at least 100 ms apart, even when
 * the server asks for a retry at once. */
QUENDALITH_API Worker_ConnectionFuture* Worker_Locator_ConnectAndQueueAsync(
    Worker_Locator* locator, const char* deployment_name,
    const Worker_ConnectionParameters* parameters, void* user_data,
    Worker_QueueStateCallback* callback);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_WORKER_LOCATOR_H */
