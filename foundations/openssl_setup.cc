#include "foundations/openssl_setup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "foundations/allocator.h"

namespace quendalith {
namespace {

std::atomic<int> setup_runs{0};
std::atomic<bool> memory_routed{false};

// The hook and a warning waiting for one.
std::mutex warning_mutex;
SslWarningHook warning_hook = nullptr;
bool warning_pending = false;

void* SslMalloc(std::size_t size, const char* /*file*/, int /*line*/) {
  return Allocator::Malloc(size);
}
void* SslRealloc(void* pointer, std::size_t size, const char* /*file*/, int /*line*/) {
  return Allocator::Realloc(pointer, size);
}
void SslFree(void* pointer, const char* /*file*/, int /*line*/) { Allocator::Free(pointer); }

void Warn() {
  SslWarningHook hook;
  {
    std::lock_guard<std::mutex> lock(warning_mutex);
    hook = warning_hook;
    warning_pending = hook == nullptr;
  }
  if (hook != nullptr) hook(kSslMemoryRoutingWarning);
}

bool InitializeSsl() {
  setup_runs.fetch_add(1);
  if (CRYPTO_set_mem_functions(&SslMalloc, &SslRealloc, &SslFree) == 1) {
    memory_routed.store(true);
  } else {
    Warn();
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  return true;
}

}  // namespace

void EnsureSslIsInitialized() {
  static const bool initialized = InitializeSsl();
  (void)initialized;
}

void ReleaseThreadSslState() {
  if (setup_runs.load() != 0) OPENSSL_thread_stop();
}

ErrorT<> SslGetLastError() {
  // A buffer of our own: ERR_error_string without one writes into a static
  // buffer shared by every thread.
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return MakeError(text);
}

void SetSslWarningHook(SslWarningHook hook) {
  bool deliver;
  {
    std::lock_guard<std::mutex> lock(warning_mutex);
    warning_hook = hook;
    deliver = hook != nullptr && warning_pending;
    if (deliver) warning_pending = false;
  }
  if (deliver) hook(kSslMemoryRoutingWarning);
}

bool SslMemoryIsRouted() { return memory_routed.load(); }

int detail::SslSetupRunCount() { return setup_runs.load(); }

}  // namespace quendalith
