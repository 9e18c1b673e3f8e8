// What a worker leaves allocated once its last connection is gone. The
// host's global operator new counts the bytes in use (every block the
// library's pool takes comes from it); the test runtime runs in a child
// process, so the count is the worker's alone. A burst of 10000 received
// components, held in op lists and then freed, used to leave some 8 MB in
// the pool's stock for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/forked_runtime.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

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
void operator delete(void* block) noexcept { HostFree(block); }
void operator delete[](void* block) noexcept { HostFree(block); }
void operator delete(void* block, std::size_t) noexcept { HostFree(block); }
void operator delete[](void* block, std::size_t) noexcept { HostFree(block); }

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using bench::kComponentsPerEntity;
using bench::kEntities;

TEST(MemoryAfterDestroy, AtMostAMegabyteStaysOnceTheLastConnectionIsGone) {
  bench::ForkedRuntime runtime;
  ASSERT_NE(runtime.port(), 0);
  const std::int64_t before = bytes_in_use.load();
  Worker_Connection* connection = runtime.Connect();
  ASSERT_NE(connection, nullptr);
  Worker_OpList_Destroy(Worker_Connection_GetOpList(connection, 0));
  ASSERT_TRUE(runtime.SendEntities());
  std::vector<Worker_OpList*> held;
  int added = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (added < kEntities * kComponentsPerEntity && std::chrono::steady_clock::now() < end) {
    Worker_OpList* list = Worker_Connection_GetOpList(connection, 10);
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      added += list->ops[i].op_type == WORKER_OP_TYPE_ADD_COMPONENT;
    }
    held.push_back(list);
  }
  EXPECT_EQ(added, kEntities * kComponentsPerEntity);
  const std::int64_t holding = bytes_in_use.load() - before;
  for (Worker_OpList* list : held) Worker_OpList_Destroy(list);
  Worker_Connection_Destroy(connection);
  const std::int64_t left = bytes_in_use.load() - before;
  // What the process keeps for good (OpenSSL's tables, the metric
  // registry) is part of the megabyte.
  EXPECT_LE(left, 1024 * 1024) << "held " << holding << " bytes";
}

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
