// Connect attempts over the modular stacks that fail or are cancelled, in a
// program of its own. An attempt's thread is not waited for: when the
// process ends right after its future returned, OpenSSL's clean-up runs
// while the thread may still hold what OpenSSL keeps per thread (its
// random generators, made by RAND_bytes and SSL_CTX_new); the thread then
// ends after the keys that held that state are gone. Nothing the library
// or OpenSSL allocated through the library's allocator may be left
// unreachable: LeakSanitizer runs at exit under AddressSanitizer. To see
// the race every time, a host allocator holds the exit of every thread
// that allocated (after its future returned) while the test runs OpenSSL's
// clean-up, as the end of the process does, and asks LeakSanitizer.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "connection/testing/silent_peer.h"
#include "foundations/address_sanitizer.h"
#include "quendalith/c_worker.h"

#ifdef QW_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the API under test

std::atomic<bool> hold_thread_exits{false};

// Made on each thread's first allocation; its destructor runs when the
// thread ends, before OpenSSL's per-thread clean-up.
struct ExitHolder {
  ExitHolder() = default;
  ~ExitHolder() {
    if (hold_thread_exits.load()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};
thread_local ExitHolder exit_holder;

void* HostAllocate(std::size_t size, void* /*state*/) {
  static_cast<void>(&exit_holder);
  return ::operator new(size, std::nothrow);
}
void HostDeallocate(void* block, std::size_t /*size*/, void* /*state*/) { ::operator delete(block); }

Worker_ConnectionFuture* Connect(std::uint8_t type, std::uint8_t security, std::uint16_t port,
                                 std::uint32_t timeout_ms) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.network.connection_type = type;
  parameters.network.connection_timeout_millis = timeout_ms;
  parameters.network.modular_kcp.security_type = security;
  parameters.network.modular_tcp.security_type = security;
  return Worker_Test_ConnectDirectAsync("127.0.0.1", port, "token", nullptr, 0, &parameters);
}

TEST(FailedConnectAtExit, NothingOfOpenSslIsLostWhenTheProcessEndsAfterAnAttempt) {
  Worker_Alpha_SetAllocator(&HostAllocate, &HostDeallocate, nullptr);
  const struct {
    std::uint8_t type;
    int socket_type;
  } stacks[] = {{WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, SOCK_STREAM},
                {WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, SOCK_DGRAM}};
  for (const auto& stack : stacks) {
    for (const std::uint8_t security :
         {WORKER_NETWORK_SECURITY_TYPE_INSECURE, WORKER_NETWORK_SECURITY_TYPE_TLS}) {
      const SilentPeer peer(stack.socket_type);
      // Failed by its time-out.
      Worker_ConnectionFuture* failed = Connect(stack.type, security, peer.port, 200);
      Worker_Connection* connection = Worker_ConnectionFuture_Get(failed, nullptr);
      ASSERT_NE(connection, nullptr);
      EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection),
                WORKER_CONNECTION_STATUS_CODE_SUCCESS);
      Worker_Connection_Destroy(connection);
      Worker_ConnectionFuture_Destroy(failed);
      // Cancelled while it waits; the last one's thread ends late.
      if (stack.type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP &&
          security == WORKER_NETWORK_SECURITY_TYPE_TLS) {
        hold_thread_exits.store(true);
      }
      Worker_ConnectionFuture* cancelled = Connect(stack.type, security, peer.port, 60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Worker_ConnectionFuture_Destroy(cancelled);
    }
  }
  // What exit does first, at once; then the attempts' threads end.
  OPENSSL_cleanup();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
#ifdef QW_ADDRESS_SANITIZER
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace quendalith
