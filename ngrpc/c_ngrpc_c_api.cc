// The exported functions of c_ngrpc.h: each forwards to one operation of
// ngrpc_handles.h inside the export guard.
#include "foundations/c_export_guard.h"
#include "ngrpc/ngrpc_handles.h"
#include "ngrpc/root_certs.h"
#include "ngrpc/status.h"

namespace api = quendalith::ngrpc_api;

using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

namespace {

// The failure values are callable objects, so the handle is fetched only when the guarded body
// fails. They are noexcept because nothing stands behind the guard to catch a second exception.
struct ChannelFailure {
  worker::c::Ngrpc_Channel* operator()() const noexcept { return api::OutOfMemoryChannelHandle(); }
};
struct CallFailure {
  worker::c::Ngrpc_Call* operator()() const noexcept { return api::OutOfMemoryCallHandle(); }
};
// Serves the functions that return a status themselves; they report the failure directly and leave
// the call untouched.
struct StatusFailure {
  worker::c::Ngrpc_Status operator()() const noexcept { return api::OutOfMemoryStatusC(); }
};
// A call's later operations fail it with the out-of-memory status.
template <typename R>
struct FailCall {
  // An aggregate: the use site gives the call and the fallback in braces, and the call is marked
  // failed before the fallback is returned.
  worker::c::Ngrpc_Call* call;
  R fallback;
  R operator()() const noexcept {
    api::FailCallOutOfMemory(call);
    return fallback;
  }
};

}  // namespace

QUENDALITH_BEGIN_C_API

QUENDALITH_API Ngrpc_Channel* Ngrpc_Create(const char* host, uint32_t port,
                                           const Ngrpc_ChannelParameters* parameters) {
  return GuardExport(ChannelFailure{}, [&] { return api::CreateChannel(host, port, parameters); });
}

QUENDALITH_API Ngrpc_Status Ngrpc_GetStatus(const Ngrpc_Channel* channel) {
  return GuardExport(StatusFailure{}, [&] { return api::ChannelStatus(channel); });
}

QUENDALITH_API Ngrpc_Call* Ngrpc_MakeCall(Ngrpc_Channel* channel, const char* method,
                                          const Ngrpc_CallParameters* parameters) {
  return GuardExport(CallFailure{}, [&] { return api::MakeCall(channel, method, parameters); });
}

QUENDALITH_API uint8_t Ngrpc_Send(Ngrpc_Call* call, const uint8_t* bytes, uint32_t length) {
  // 0 carries no reason by itself, so the handler also records the failure on the call.
  return GuardExport(FailCall<uint8_t>{call, 0}, [&] { return api::Send(call, bytes, length); });
}

QUENDALITH_API Ngrpc_Buffer Ngrpc_Receive(Ngrpc_Call* call) {
  return GuardExport(FailCall<Ngrpc_Buffer>{call, {nullptr, 0}},
                     [&] { return api::Receive(call); });
}

QUENDALITH_API Ngrpc_Status Ngrpc_FinishCall(Ngrpc_Call* call) {
  return GuardExport(StatusFailure{}, [&] { return api::FinishCall(call); });
}

QUENDALITH_API void Ngrpc_DestroyCall(Ngrpc_Call* call) {
  GuardExport(ReturnsNothing{}, [&] { api::DestroyCall(call); });
}

QUENDALITH_API void Ngrpc_Destroy(Ngrpc_Channel* channel) {
  GuardExport(ReturnsNothing{}, [&] { api::DestroyChannel(channel); });
}

QUENDALITH_API const char* Ngrpc_StatusCodeToString(int32_t code) {
  // Falls back to an empty literal, so a caller that prints the result gets a valid string in
  // either case.
  return GuardExport(Returns<const char*>{""},
                     [&] { return quendalith::ngrpc::StatusCodeToString(code); });
}

QUENDALITH_API const char* Ngrpc_GetQuendalithRootCertificate(void) {
  // Body and fallback give the same constant, so the result does not depend on the guard. The
  // caller gets a pointer to library data and must not free it.
  return GuardExport(Returns<const char*>{quendalith::kAddTrustExternalSslRootCert},
                     [] { return quendalith::kAddTrustExternalSslRootCert; });
}

QUENDALITH_END_C_API
