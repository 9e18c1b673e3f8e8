// What a worker leaves allocated once its last connection is gone, for
// every connection type, after each of three connect/destroy cycles with
// traffic both ways. The host's global operator new counts the bytes in
// use (every block the library's pool takes comes from it), and the
// allocator's own count covers malloc too (RakNet's buffers, OpenSSL,
// KCP). The far end (the test runtime or the test bridge) runs in a child
// process, so both counts are the worker's alone. A burst of 10000
// received components, held in op lists and then freed, used to leave some
// 8 MB in the pool's stock for good; the connection's own block used to
// stay in the destroying thread's lists.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/e2e/forked_runtime.h"
#include "bench/worker_connect.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_certificate.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/pipe_io.h"

#if defined(__SANITIZE_ADDRESS__)
#define QW_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QW_HEAP_FROM_SANITIZER 1
#endif
#endif
#ifdef QW_HEAP_FROM_SANITIZER
// The sanitizer runtime's count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// The host's heap: the size in front of each block, which keeps only the
// default alignment of 16 the standard asks of operator new (the library
// must not build over-aligned objects in it).
constexpr std::size_t kHeader = 16;
std::atomic<std::int64_t> bytes_in_use{0};

void* HostAllocate(std::size_t size) {
  const std::size_t total = (size + kHeader + kHeader - 1) / kHeader * kHeader;
  auto* raw = static_cast<unsigned char*>(std::aligned_alloc(kHeader, total));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = size;
  bytes_in_use.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  return raw + kHeader;
}

void HostFree(void* block) {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHeader;
  bytes_in_use.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(raw)),
                         std::memory_order_relaxed);
  std::free(raw);
}

// Every block in use on the heap, operator new's and malloc's alike.
std::int64_t HeapInUse() {
#ifdef QW_HEAP_FROM_SANITIZER
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace

void* operator new(std::size_t size) { return HostAllocate(size); }
void* operator new[](std::size_t size) { return HostAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return HostAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return HostAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { HostFree(block); }
void operator delete[](void* block) noexcept { HostFree(block); }
void operator delete(void* block, std::size_t) noexcept { HostFree(block); }
void operator delete[](void* block, std::size_t) noexcept { HostFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { HostFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { HostFree(block); }

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test

// --- Every connection type, each through three connect/destroy cycles
// against a far end in a child process.

enum class Far { kRuntime, kBridge };

// What may stay after the last connection. The types that set OpenSSL up
// (the modular ones and "Kcp", insecure too) leave its one-time tables,
// some 320-390 KB through the library's allocator (and 50-120 KB more once
// DTLS or TLS ran), freed only at OpenSSL's exit clean-up; the megabyte
// holds them.
// "Tcp" and "RakNet" set nothing of it up, so only a few one-time bytes of
// the library stay (a static empty object, the logger's thread registry):
// a block kept for reuse shows there.
constexpr std::int64_t kBound = 1024 * 1024;
constexpr std::int64_t kBoundWithoutOpenSsl = 4 * 1024;

struct Case {
  const char* name;
  std::uint8_t connection_type;
  Far far;
  bool udp;
  std::uint8_t bridge_transport;  // the bridge's: 2 TCP, 1 RakNet, 0 "Kcp"
  bool secure;                    // TLS or DTLS, with erasure coding on the KCP types
  std::int64_t bound;             // through operator new
};

const Case kCases[] = {
    {"ModularTcp_Insecure", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, Far::kRuntime, false, 0, false,
     kBound},
    {"ModularTcp_Tls", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, Far::kRuntime, false, 0, true, kBound},
    {"ModularKcp_Insecure", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, Far::kRuntime, true, 0, false,
     kBound},
    {"ModularKcp_DtlsErasureCoded", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, Far::kRuntime, true, 0,
     true, kBound},
    {"Tcp_Insecure", WORKER_NETWORK_CONNECTION_TYPE_TCP, Far::kBridge, false, 2, false,
     kBoundWithoutOpenSsl},
    {"Kcp_Insecure", WORKER_NETWORK_CONNECTION_TYPE_KCP, Far::kBridge, true, 0, false, kBound},
    {"Kcp_DtlsErasureCoded", WORKER_NETWORK_CONNECTION_TYPE_KCP, Far::kBridge, true, 0, true, kBound},
    {"RakNet_Insecure", WORKER_NETWORK_CONNECTION_TYPE_RAKNET, Far::kBridge, true, 1, false,
     kBoundWithoutOpenSsl},
};

// What the far end sends each cycle: small components on many entities,
// then a few large ones (the receive buffers' large sizes).
constexpr int kEntities = 500;
constexpr int kComponentsPerEntity = 10;
constexpr int kLargeComponents = 24;
constexpr std::size_t kLargeSize = 64 * 1024;
constexpr int kAdded = kEntities * kComponentsPerEntity + kLargeComponents;
// What the worker sends each cycle: small updates, then a few large ones.
constexpr int kSmallUpdates = 2000;
constexpr int kLargeUpdates = 24;
constexpr int kCycles = 3;

// The far end, in a child forked before the worker starts any thread. One
// byte per request on `requests`:
//   'S' -> starts a fresh runtime or bridge and answers its port (0: none);
//   'E' -> waits for the worker and for at least the count of worker
//          messages that follows the byte, sends the components and
//          answers how many messages came;
//   'C' -> ends the runtime or bridge and answers 'c'.
// The child ends when the pipe closes.
void FarEndMain(const Case& c, const std::string& certificate, const std::string& key,
                int requests, int answers) {
  std::unique_ptr<TestRuntime> runtime;
  std::unique_ptr<TestBridge> bridge;
  TestRuntime::Worker* worker = nullptr;
  std::atomic<std::uint32_t> received{0};
  char request = 0;
  while (ReadAll(requests, &request, 1)) {
    if (request == 'S') {
      std::uint16_t port = 0;
      if (c.far == Far::kRuntime) {
        TestRuntime::Options options;
        if (c.secure) {
          options.certificate = certificate;
          options.private_key = key;
        }
        runtime = TestRuntime::Start(options);
        if (runtime) port = c.udp ? runtime->udp_port() : runtime->port();
      } else {
        TestBridge::Options options;
        options.count_only = true;
        if (c.bridge_transport == 0) {
          shunt::LegacyKcpSettings kcp;
          kcp.multiplex_level = 1;
          kcp.security_type = c.secure ? 1 : 0;
          if (c.secure) kcp.erasure_codec = shunt::transport::KcpErasureCodec{};
          options.kcp = kcp;
          if (c.secure) {
            options.certificate = certificate;
            options.private_key = key;
          }
        } else {
          options.transport_type = c.bridge_transport;
        }
        bridge = TestBridge::Start(options);
        if (bridge) port = bridge->port();
      }
      if (!WriteAll(answers, &port, sizeof port)) return;
      if (runtime) {
        shunt::WorkerConfiguration configuration;
        configuration.worker_id = "memory";
        received.store(0);
        worker = &runtime->AddWorker("memory", configuration);
        worker->SetResponder([&received](std::span<const std::uint8_t>, std::vector<Bytes>&) {
          received.fetch_add(1);
          return true;
        });
      }
    } else if (request == 'E') {
      std::uint32_t expected = 0;
      if (!ReadAll(requests, &expected, sizeof expected)) return;
      const auto count = [&] {
        return worker != nullptr ? received.load()
                                 : static_cast<std::uint32_t>(bridge->received_count());
      };
      const bool ready = worker != nullptr ? worker->WaitConnected() : bridge->WaitReady();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ready && count() < expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const auto send = [&](const WireMessage& message, bool flush) {
        if (worker != nullptr) {
          worker->Send(message.bytes(), flush);
        } else {
          (void)bridge->Send(message.bytes());
        }
      };
      const auto add = [&](std::int64_t entity, std::uint32_t component, const WireMessage& fields,
                           bool flush) {
        const WireMessage data = WireMessage().Message(component, fields);
        send(WireMessage().Message(2, WireMessage().Varint(1, static_cast<std::uint64_t>(entity))),
             false);
        send(WireMessage().Message(4, WireMessage()
                                          .Varint(1, static_cast<std::uint64_t>(entity))
                                          .Varint(2, component)
                                          .Bytes(3, data.view())),
             flush);
      };
      if (ready) {
        for (int e = 0; e < kEntities; ++e) {
          for (int n = 0; n < kComponentsPerEntity; ++n) {
            add(1000 + e, 2000 + static_cast<std::uint32_t>(n),
                WireMessage().Double(1, e * 0.5).Varint(2, static_cast<std::uint64_t>(n)).Bytes(
                    3, std::string(24, static_cast<char>('a' + (e + n) % 26))),
                n + 1 == kComponentsPerEntity);
          }
        }
        for (int l = 0; l < kLargeComponents; ++l) {
          add(5000 + l, 3000, WireMessage().Bytes(1, std::string(kLargeSize - 64 * l, 'l')), true);
        }
      }
      const std::uint32_t came = count();
      if (!WriteAll(answers, &came, sizeof came)) return;
    } else if (request == 'C') {
      worker = nullptr;
      runtime.reset();
      bridge.reset();
      const char done = 'c';
      if (!WriteAll(answers, &done, 1)) return;
    }
  }
}

class ForkedFarEnd {
 public:
  ForkedFarEnd(const Case& c, const std::string& certificate, const std::string& key) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0) return;
    if (::pipe(up) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      FarEndMain(c, certificate, key, down[0], up[1]);
      ::_exit(0);  // not under test: no exit handlers, no leak check
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
  }
  ~ForkedFarEnd() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  ForkedFarEnd(const ForkedFarEnd&) = delete;
  ForkedFarEnd& operator=(const ForkedFarEnd&) = delete;

  // A fresh far end's port; 0 when none started.
  std::uint16_t Start() {
    std::uint16_t port = 0;
    const char request = 'S';
    if (child_ <= 0 || !WriteAll(to_child_, &request, 1) || !ReadAll(from_child_, &port, sizeof port)) {
      return 0;
    }
    return port;
  }
  // Asks for the components once `expected` worker messages came; the
  // worker takes them (the far end waits for room) before SentComponents.
  bool SendComponents(std::uint32_t expected) {
    char request[1 + sizeof expected] = {'E'};
    std::memcpy(request + 1, &expected, sizeof expected);
    return WriteAll(to_child_, request, sizeof request);
  }
  // The worker messages the far end had when it sent them.
  std::uint32_t SentComponents() {
    std::uint32_t came = 0;
    return ReadAll(from_child_, &came, sizeof came) ? came : 0;
  }
  void End() {
    const char request = 'C';
    char done = 0;
    if (WriteAll(to_child_, &request, 1)) (void)ReadAll(from_child_, &done, 1);
  }

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

struct Left {
  std::int64_t counted;  // through the host's operator new
  std::int64_t heap;     // the whole heap: malloc too (RakNet's buffers, OpenSSL, KCP)
};

class MemoryAfterDestroyByType : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryAfterDestroyByType, AtMostAMegabyteStaysAfterEachCycleAndNothingGrows) {
  const Case& c = GetParam();
  std::unique_ptr<TestCertificate> certificate;
  if (c.secure) {
    certificate = std::make_unique<TestCertificate>();
    ASSERT_TRUE(certificate->ok) << "openssl could not make a certificate";
  }
  ForkedFarEnd far(c, certificate ? certificate->certificate : std::string(),
                   certificate ? certificate->key : std::string());
  Worker_ComponentVtable vtable{};
  Worker_ErasureCodecParameters codec{8, 2, 16};
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.network.connection_type = c.connection_type;
  parameters.network.connection_timeout_millis = 20000;
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.default_component_vtable = &vtable;
  parameters.network.modular_tcp.security_type =
      c.secure ? WORKER_NETWORK_SECURITY_TYPE_TLS : WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.modular_kcp.security_type = c.secure ? 1 : 0;
  if (c.secure) {
    parameters.network.modular_kcp.upstream_erasure_codec = &codec;
    parameters.network.modular_kcp.downstream_erasure_codec = &codec;
  }
  parameters.network.tcp.multiplex_level = 1;
  parameters.network.kcp.multiplex_level = 1;
  parameters.network.kcp.security_type = c.secure ? 1 : 0;
  parameters.network.kcp.enable_erasure_codec = c.secure ? 1 : 0;
  const std::string small(100, 's');
  const std::string large(kLargeSize, 'L');

  std::vector<Left> left;
  left.reserve(kCycles);
  const Left before{bytes_in_use.load(), HeapInUse()};
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::uint16_t port = far.Start();
    ASSERT_NE(port, 0);
    Worker_Connection* connection = bench::ConnectDirect(
        port, parameters, "memory", certificate ? certificate->certificate : std::string_view());
    ASSERT_NE(connection, nullptr);
    for (int i = 0; i < kSmallUpdates + kLargeUpdates; ++i) {
      const std::string& payload = i < kSmallUpdates ? small : large;
      Worker_ComponentUpdate update{};
      update.component_id = 1000;
      update.schema_type = Schema_CreateComponentUpdate();
      Schema_Object* fields = Schema_GetComponentUpdateFields(update.schema_type);
      Schema_AddInt64(fields, 2, i);
      Schema_AddBytes(fields, 1, reinterpret_cast<const std::uint8_t*>(payload.data()),
                      static_cast<std::uint32_t>(payload.size() - i % 64));
      Worker_Connection_SendComponentUpdate(connection, 7, &update, nullptr);
    }
    Worker_Connection_Alpha_Flush(connection);
    ASSERT_TRUE(far.SendComponents(kSmallUpdates + kLargeUpdates));
    std::vector<Worker_OpList*> held;
    int added = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (added < kAdded && std::chrono::steady_clock::now() < end) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 10);
      for (std::uint32_t i = 0; i < list->op_count; ++i) {
        added += list->ops[i].op_type == WORKER_OP_TYPE_ADD_COMPONENT;
      }
      held.push_back(list);
    }
    EXPECT_EQ(added, kAdded);
    for (Worker_OpList* list : held) Worker_OpList_Destroy(list);
    std::vector<Worker_OpList*>().swap(held);  // not counted as the worker's
    const Left kept{bytes_in_use.load() - before.counted, HeapInUse() - before.heap};
    Worker_Connection_Destroy(connection);
    left.push_back({bytes_in_use.load() - before.counted, HeapInUse() - before.heap});
    // Most of the updates reached the far end before it sent (a full send
    // queue may drop some; the traffic is what matters). Read after
    // Destroy: a far end still waiting for room to send then stops.
    EXPECT_GE(far.SentComponents(), static_cast<std::uint32_t>(kSmallUpdates / 2));
    far.End();
    std::printf("%s cycle %d: in use (operator new / heap) %lld / %lld before Destroy, "
                "%lld / %lld after\n",
                c.name, cycle, static_cast<long long>(kept.counted),
                static_cast<long long>(kept.heap), static_cast<long long>(left.back().counted),
                static_cast<long long>(left.back().heap));
  }
  // The heap count takes in the C library's one-time state too (the
  // resolver's, a few hundred bytes per cached thread stack): the megabyte.
  // The connection object's own block, freed after its destructor, used to
  // stay in the destroying thread's lists (some 10 KB).
  for (int cycle : {0, kCycles - 1}) {
    EXPECT_LE(left[cycle].counted, c.bound) << "cycle " << cycle + 1;
    EXPECT_LE(left[cycle].heap, kBound) << "cycle " << cycle + 1;
  }
  // The first cycle's one-time set-up stays; later cycles add nothing. The
  // sanitizer's count of the heap is exact; glibc's counts the blocks its
  // threads' caches and new arenas hold as in use (tens of KB over cycles).
  constexpr std::int64_t kGrowth = 4 * 1024;
  EXPECT_LE(left[kCycles - 1].counted - left[0].counted, kGrowth);
#ifdef QW_HEAP_FROM_SANITIZER
  EXPECT_LE(left[kCycles - 1].heap - left[0].heap, kGrowth);
#endif
}

INSTANTIATE_TEST_SUITE_P(Types, MemoryAfterDestroyByType, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// A host that holds a schema root made before connecting, streams large
// updates (looped back, so received too) and destroys its connection gets
// back all that was kept for reuse: the held root used to keep the last
// connection's release from running, and the blocks (some 80 MB resident)
// stayed until the root went, which may be never.
TEST(MemoryAfterDestroy, TheLastConnectionGivesBackWhatWasKeptWhileTheHostHoldsARoot) {
  constexpr int kRounds = 3;
  constexpr int kPerRound = 40;
  constexpr std::uint32_t kComponent = 1000;
  const std::string payload(1400 * 1000, 'u');
  bench::ForkedRuntime runtime;
  ASSERT_NE(runtime.port(), 0);
  const std::int64_t before = bytes_in_use.load();
  Schema_GenericData* held = Schema_CreateGenericData();
  Schema_AddInt32(Schema_GetGenericDataObject(held), 1, 7);
  Worker_Connection* connection = runtime.Connect();
  ASSERT_NE(connection, nullptr);
  Worker_UpdateParameters loopback{};
  loopback.loopback = WORKER_COMPONENT_UPDATE_LOOPBACK_SHORT_CIRCUITED;
  int updates = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      Worker_ComponentUpdate update{};
      update.component_id = kComponent;
      update.schema_type = Schema_CreateComponentUpdate();
      // 1.0 to 1.4 MB: the sizes of one stream meet in a few classes.
      Schema_AddBytes(Schema_GetComponentUpdateFields(update.schema_type), 1,
                      reinterpret_cast<const std::uint8_t*>(payload.data()),
                      static_cast<std::uint32_t>(1000 * 1000 + (i % 5) * 100 * 1000));
      ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection, 1, &update, &loopback), 0);
    }
    Worker_Connection_Alpha_Flush(connection);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (updates < (round + 1) * kPerRound && std::chrono::steady_clock::now() < end) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 10);
      for (std::uint32_t i = 0; i < list->op_count; ++i) {
        updates += list->ops[i].op_type == WORKER_OP_TYPE_COMPONENT_UPDATE;
      }
      Worker_OpList_Destroy(list);
    }
  }
  EXPECT_EQ(updates, kRounds * kPerRound);
  Worker_Connection_Destroy(connection);
  const std::int64_t left = bytes_in_use.load() - before;
  // The held root and what the process keeps for good, as above.
  EXPECT_LE(left, 1024 * 1024);
  Schema_DestroyGenericData(held);
}

}  // namespace
}  // namespace quendalith::testing
