// The exported development-token functions: argument checks, then straight
// into login/development_auth.h.
#include "foundations/c_export_guard.h"
#include "login/development_auth.h"
#include "quendalith/c_worker.h"

using namespace worker::c;  // NOLINT: the C types of this file's signatures

using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

extern "C" {

// The host text and the request are copied before this returns, so the caller may free both. A
// non-null future must later go to Worker_Alpha_LoginTokensResponseFuture_Destroy.
QUENDALITH_API Worker_Alpha_LoginTokensResponseFuture* Worker_Alpha_CreateDevelopmentLoginTokensAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_LoginTokensRequest* request) {
  return GuardExport(Returns<Worker_Alpha_LoginTokensResponseFuture*>{nullptr},
                     [&]() -> Worker_Alpha_LoginTokensResponseFuture* {
                       // The request is dereferenced below and the host becomes a string view, so
                       // neither may be null. The lambda spells out its return type because
                       // nullptr and the future pointer would deduce different ones.
                       if (hostname == nullptr || request == nullptr) return nullptr;
                       return quendalith::CreateDevelopmentLoginTokensAsync(hostname, port,
                                                                            *request);
                     });
}

// Runs the callback on the calling thread, at most once per future. If the time-out ends first,
// nothing is called and the same future can be asked again.
QUENDALITH_API void Worker_Alpha_LoginTokensResponseFuture_Get(
    Worker_Alpha_LoginTokensResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_LoginTokensResponseCallback* callback) {
  GuardExport(ReturnsNothing{}, [&] {
    // A null callback leaves before the result is taken, so a later call with a real one can still
    // receive it.
    if (future == nullptr || callback == nullptr) return;
    quendalith::GetLoginTokens(*future, timeout_millis, user_data, callback);
  });
}

QUENDALITH_API void Worker_Alpha_LoginTokensResponseFuture_Destroy(
    Worker_Alpha_LoginTokensResponseFuture* future) {
  // Needs no null check, as destroying a null future does nothing. It may block until the request
  // thread ends.
  GuardExport(ReturnsNothing{}, [&] { quendalith::DestroyLoginTokensFuture(future); });
}

QUENDALITH_API Worker_Alpha_PlayerIdentityTokenResponseFuture*
Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_PlayerIdentityTokenRequest* request) {
  return GuardExport(Returns<Worker_Alpha_PlayerIdentityTokenResponseFuture*>{nullptr},
                     [&]() -> Worker_Alpha_PlayerIdentityTokenResponseFuture* {
                       if (hostname == nullptr || request == nullptr) return nullptr;
                       return quendalith::CreateDevelopmentPlayerIdentityTokenAsync(hostname, port,
                                                                                    *request);
                     });
}

// The response handed to the callback and its token text live in the future, so copy what is
// needed beyond its destruction.
QUENDALITH_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_PlayerIdentityTokenResponseCallback* callback) {
  GuardExport(ReturnsNothing{}, [&] {
    if (future == nullptr || callback == nullptr) return;
    quendalith::GetPlayerIdentityToken(*future, timeout_millis, user_data, callback);
  });
}

QUENDALITH_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future) {
  GuardExport(ReturnsNothing{}, [&] { quendalith::DestroyPlayerIdentityTokenFuture(future); });
}

}  // extern "C"
