/* The C boundary case of c_ngrpc.h: the gRPC client's calls against a
 * closed port. */
#define _POSIX_C_SOURCE 200112L

#include "c_boundary.h"

/* c_ngrpc.h: a refused connection is a status, out of memory is 8. */
static Outcome Grpc(void) {
  Ngrpc_Channel* channel;
  Ngrpc_Call* call;
  Ngrpc_Status created;
  Ngrpc_Status finished;
  Ngrpc_Buffer received;
  uint8_t sent;
  const uint8_t request[3] = {1, 2, 3};
  Outcome outcome = kSucceeded;
  Arm();
  channel = Ngrpc_Create("127.0.0.1", closed_port, NULL);
  created = Ngrpc_GetStatus(channel);
  call = Ngrpc_MakeCall(channel, "/p.S/M", NULL);
  sent = Ngrpc_Send(call, request, sizeof request);
  received = Ngrpc_Receive(call);
  finished = Ngrpc_FinishCall(call);
  CHECK(Ngrpc_StatusCodeToString(14) != NULL);
  CHECK(Ngrpc_GetQuendalithRootCertificate() != NULL);
  Disarm();
  /* The texts live in the handles: read them before they go. */
  CHECK(channel != NULL && call != NULL);
  CHECK(sent == 0 && received.data == NULL);
  CHECK(created.code != 0 && created.message != NULL);
  CHECK(finished.code != 0 && finished.message != NULL);
  if (created.code == 8 || finished.code == 8) {
    CHECK(Same(created.code == 8 ? created.message : finished.message, "out of memory"));
    outcome = kFailed;
  }
  Arm();
  Ngrpc_DestroyCall(call);
  Ngrpc_Destroy(channel);
  Disarm();
  return outcome;
}

static const Case kCases[] = {
    {"grpc", &Grpc,
     "Ngrpc_Create Ngrpc_GetStatus Ngrpc_MakeCall Ngrpc_Send Ngrpc_Receive Ngrpc_FinishCall "
     "Ngrpc_StatusCodeToString Ngrpc_GetQuendalithRootCertificate Ngrpc_DestroyCall "
     "Ngrpc_Destroy"},
};

const CaseTable kNgrpcCases = CASE_TABLE(kCases);
