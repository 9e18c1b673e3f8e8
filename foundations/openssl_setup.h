// One-time OpenSSL set-up for the whole process: OpenSSL's memory functions
// routed to the library allocator (when OpenSSL still allows it) and its
// error strings loaded. Every user of OpenSSL in the library calls
// EnsureSslIsInitialized before its first OpenSSL call.
//
// OpenSSL keeps a failed set-up for the life of the process, so the set-up
// does not fail for want of memory: what the library allocator refuses
// during it comes from a static reserve of 1 MiB (a block of it is never
// reused).
//
// OpenSSL refuses to change its memory functions once anything has
// allocated through it (another library in the process, or a call made
// before ours). That is not fatal: OpenSSL then keeps its own allocator and
// the set-up reports kSslMemoryRoutingWarning through the warning hook.
#ifndef QUENDALITH_FOUNDATIONS_OPENSSL_SETUP_H_
#define QUENDALITH_FOUNDATIONS_OPENSSL_SETUP_H_

#include <string_view>

#include "foundations/result.h"

namespace quendalith {

inline constexpr std::string_view kSslMemoryRoutingWarning =
    "OpenSSL memory functions not redirected to the library allocator: OpenSSL had already "
    "allocated memory, so it keeps its default allocator";

// Runs the set-up once per process; concurrent first callers wait for it.
// Cannot fail.
void EnsureSslIsInitialized();

// Frees what OpenSSL keeps for the calling thread (its random generators,
// error queue). A thread that others do not wait for calls it before it
// reports its end: OpenSSL would free that state only when the thread has
// exited, and a process that ends meanwhile deletes the keys that hold it,
// so the state is lost. Does nothing before the set-up has run.
void ReleaseThreadSslState();

// OpenSSL's text for the oldest entry of the calling thread's error queue
// (the entry is removed); an empty queue gives the text of error code 0.
ErrorT<> SslGetLastError();

// Where set-up warnings go until the logging library takes them; null
// drops them. A warning raised before a hook is set is delivered when one
// is set. The hook may be called from any thread that runs the set-up.
using SslWarningHook = void (*)(std::string_view message);
void SetSslWarningHook(SslWarningHook hook);

// Whether the set-up has run and OpenSSL allocates through the library.
bool SslMemoryIsRouted();

namespace detail {
// How many times the set-up body has run in this process (0 or 1).
int SslSetupRunCount();
}  // namespace detail

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_OPENSSL_SETUP_H_
