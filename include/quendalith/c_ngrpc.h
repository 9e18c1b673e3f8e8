/* A small blocking client for unary gRPC calls (request and response as
 * opaque bytes) over HTTP/2, on plain TCP or TLS.
 *
 * Failure convention: a status, the channel's (Ngrpc_GetStatus) or the
 * call's (Ngrpc_FinishCall). No call throws; memory running out gives
 * RESOURCE_EXHAUSTED (8) "out of memory".
 *
 * Ownership: Ngrpc_Create returns a channel handle (never null) that the
 * caller frees with Ngrpc_Destroy. Call handles belong to their channel
 * handle: free one early with Ngrpc_DestroyCall, or let Ngrpc_Destroy free
 * all that remain. Status messages and response bytes point into the
 * handle they came from and stay valid as stated at each function. Input
 * strings and arrays are copied; the caller keeps ownership of them.
 *
 * Errors: every network or protocol failure is a status: the creation
 * status of a channel (Ngrpc_GetStatus) or the final status of a call
 * (Ngrpc_FinishCall). Codes 0-16 are the gRPC status codes; 100
 * (NGRPC_CLIENT_ERROR) is misuse of the client. A call made on a channel
 * whose creation failed fails with the channel's status. Running out of
 * memory is RESOURCE_EXHAUSTED (8) "out of memory"; no function throws or
 * aborts. When not even a handle can be allocated, a shared failed handle
 * is returned (so never null); freeing it does nothing.
 *
 * Arguments: handles must be live handles of this library. A null host or
 * a port above 65535 gives a channel whose status is code 100; a null
 * parameter pointer means the defaults (no time-out, no TLS). A call is
 * refused with code 100 and a text, before anything is sent, for a null,
 * empty or CR/LF-carrying method, a null metadata key or value, a null
 * array with a non-zero count, or a metadata key the client sets itself
 * (grpc-timeout comes from timeout_millis). Text from the server (status
 * messages) is cut to 1 KiB and its control characters and invalid UTF-8
 * are replaced. Other pointers are not checked.
 *
 * Threads: a channel handle and its calls are used by one thread at a
 * time; different channels are independent. Calls block the caller. */
#ifndef QUENDALITH_C_NGRPC_H
#define QUENDALITH_C_NGRPC_H

#include <stdint.h>

#include "c_export.h"

QUENDALITH_BEGIN_C_API

typedef struct Ngrpc_Channel Ngrpc_Channel;
typedef struct Ngrpc_Call Ngrpc_Call;

typedef struct Ngrpc_TlsParameters {
  /* Trusted roots, each PEM text of one certificate. No other root (and
   * none of the system's) is trusted: a count of 0 trusts nothing. */
  uint32_t root_certificate_count;
  const char* const* root_certificates;
} Ngrpc_TlsParameters;

typedef struct Ngrpc_ChannelParameters {
  /* Budget in ms for resolution, connection and TLS handshake; 0: none. */
  uint64_t timeout_millis;
  /* Non-zero: TLS 1.2 or 1.3, verifying the server against the roots of
   * tls_parameters and the host name. */
  uint8_t use_tls;
  const Ngrpc_TlsParameters* tls_parameters;
} Ngrpc_ChannelParameters;

typedef struct Ngrpc_Metadata {
  /* Sent lower-cased; letters, digits, '-', '_' and '.' only. */
  const char* key;
  const char* value;
} Ngrpc_Metadata;

typedef struct Ngrpc_CallParameters {
  /* The call's deadline in ms from Ngrpc_MakeCall; 0: none. */
  uint64_t timeout_millis;
  uint32_t metadata_count;
  const Ngrpc_Metadata* metadata;
} Ngrpc_CallParameters;

typedef struct Ngrpc_Status {
  int32_t code;
  const char* message;
} Ngrpc_Status;

typedef struct Ngrpc_Buffer {
  const uint8_t* data;
  uint32_t length;
} Ngrpc_Buffer;

/* Connects at once; read the outcome with Ngrpc_GetStatus. */
QUENDALITH_API Ngrpc_Channel* Ngrpc_Create(const char* host, uint32_t port,
                                           const Ngrpc_ChannelParameters* parameters);
/* The creation status; the message lives until Ngrpc_Destroy. */
QUENDALITH_API Ngrpc_Status Ngrpc_GetStatus(const Ngrpc_Channel* channel);
/* A new call owned by the channel handle; nothing is sent yet. */
QUENDALITH_API Ngrpc_Call* Ngrpc_MakeCall(Ngrpc_Channel* channel, const char* method,
                                          const Ngrpc_CallParameters* parameters);
/* 1 when the whole request went out. One request per call. */
QUENDALITH_API uint8_t Ngrpc_Send(Ngrpc_Call* call, const uint8_t* bytes, uint32_t length);
/* The response, or {null, 0} on failure (see Ngrpc_FinishCall). An empty
 * response has a non-null pointer that must not be read. The bytes live
 * until the next Ngrpc_Receive, Ngrpc_FinishCall or destruction of the
 * call or its channel. */
QUENDALITH_API Ngrpc_Buffer Ngrpc_Receive(Ngrpc_Call* call);
/* The final status (an unfinished call ends as CANCELLED); the message
 * lives until the next Ngrpc_FinishCall or the call's destruction. */
QUENDALITH_API Ngrpc_Status Ngrpc_FinishCall(Ngrpc_Call* call);
QUENDALITH_API void Ngrpc_DestroyCall(Ngrpc_Call* call);
/* Frees the channel and every call handle it still owns; null is allowed. */
QUENDALITH_API void Ngrpc_Destroy(Ngrpc_Channel* channel);
/* The code's name ("OK", "NGRPC_CLIENT_ERROR", ...) or
 * "(UNKNOWN NGRPC STATUS CODE)"; static text. */
QUENDALITH_API const char* Ngrpc_StatusCodeToString(int32_t code);
/* The first built-in root certificate as PEM text; static text. */
QUENDALITH_API const char* Ngrpc_GetQuendalithRootCertificate(void);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_NGRPC_H */
