#include "foundations/openssl_setup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

// OpenSSL runs its set-up once per process and keeps a failure for good
// (later calls fail, or touch the locks it never made). What the host's
// allocator refuses during the set-up comes from this reserve instead, so
// the set-up completes. Its blocks carry the size in front, as the
// allocator's C-style blocks do; they are never reused (Free ignores them).
constexpr std::size_t kReserveSize = std::size_t{1} << 20;
alignas(16) unsigned char reserve[kReserveSize];
std::size_t reserve_used = 0;        // only the set-up's thread takes from it
thread_local bool setting_up = false;  // on the thread that runs the set-up

bool InReserve(const void* pointer) {
  const auto* byte = static_cast<const unsigned char*>(pointer);
  return byte >= reserve && byte < reserve + kReserveSize;
}

void* FromReserve(std::size_t size) {
  if (!setting_up || size > kReserveSize) return nullptr;
  const std::size_t total = (size + Allocator::kHeaderSize + 15) / 16 * 16;
  if (kReserveSize - reserve_used < total) return nullptr;
  unsigned char* block = reserve + reserve_used;
  reserve_used += total;
  std::memcpy(block, &size, sizeof size);
  return block + Allocator::kHeaderSize;
}

// The size in front of a reserve block or of the allocator's C-style block.
std::size_t BlockSize(const void* pointer) {
  std::size_t size;
  std::memcpy(&size, static_cast<const unsigned char*>(pointer) - Allocator::kHeaderSize,
              sizeof size);
  return size;
}

void* SslMalloc(std::size_t size, const char* /*file*/, int /*line*/) {
  void* block = Allocator::Malloc(size);
  return block != nullptr ? block : FromReserve(size);
}

void* SslRealloc(void* pointer, std::size_t size, const char* file, int line) {
  if (pointer == nullptr || !InReserve(pointer)) {
    if (void* block = Allocator::Realloc(pointer, size); block != nullptr || size == 0) {
      return block;
    }
    if (pointer == nullptr) return FromReserve(size);
    void* block = FromReserve(size);
    if (block == nullptr) return nullptr;
    std::memcpy(block, pointer, std::min(size, BlockSize(pointer)));
    Allocator::Free(pointer);
    return block;
  }
  void* block = SslMalloc(size, file, line);
  if (block != nullptr) std::memcpy(block, pointer, std::min(size, BlockSize(pointer)));
  return block;
}

void SslFree(void* pointer, const char* /*file*/, int /*line*/) {
  if (!InReserve(pointer)) Allocator::Free(pointer);
}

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
  setting_up = true;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  // The process-wide random generators are made once too.
  unsigned char byte;
  (void)RAND_bytes(&byte, 1);
  setting_up = false;
  ERR_clear_error();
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
