/*
 * Checks the allocation entry points, the smart-pointer helpers built on them and the mapped large
 * blocks by observing what reaches the host's allocator. Most tests install a CountingAllocator
 * for their own scope, act, and then compare its counts, last sizes and outstanding bytes, so
 * every block has to be back before the closing balance check. Host failures are armed with
 * FailNextAllocations just before the call meant to meet them. The two huge page tests install no
 * counter: they judge the blocks by their addresses and by what /proc/self/smaps says about the
 * mappings underneath.
 */
#include "foundations/allocator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "foundations/mapped_blocks.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/slab_cache.h"
#include "foundations/testing/counting_allocator.h"
#include "quendalith/c_worker.h"

namespace quendalith {
namespace {

using testing_support::CountingAllocator;

TEST(Allocator, MallocOfZeroGivesHeaderOnlyBlock) {
  CountingAllocator counting;
  void* p = Allocator::Malloc(0);
  ASSERT_NE(p, nullptr);
  std::uint64_t stored;
  // The 16-byte header lies directly before the pointer the caller gets, and its first 8 bytes
  // hold the requested size without the header: 0 here, although the host was asked for 16.
  std::memcpy(&stored, static_cast<char*>(p) - 16, 8);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(counting.last_allocation_size(), 16u);
  Allocator::Free(p);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(Allocator, FreeOfNullCallsNothing) {
  CountingAllocator counting;
  Allocator::Free(nullptr);
  EXPECT_EQ(counting.allocations(), 0);
  EXPECT_EQ(counting.deallocations(), 0);
}

TEST(Allocator, ReallocEdgeCases) {
  CountingAllocator counting;
  char* p = static_cast<char*>(Allocator::Realloc(nullptr, 8));  // behaves as Malloc
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcdefgh", 8);
  EXPECT_EQ(counting.allocations(), 1);

  EXPECT_EQ(Allocator::Realloc(p, 8), p);  // same size: nothing happens
  EXPECT_EQ(counting.allocations(), 1);
  EXPECT_EQ(counting.deallocations(), 0);

  // Shrinking gives the old block back as well, so p is dead after this line and the first 4 bytes
  // must have been carried over before the free.
  char* q = static_cast<char*>(Allocator::Realloc(p, 4));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "abcd", 4), 0);
  EXPECT_EQ(counting.deallocations(), 1);

  void* z = Allocator::Realloc(q, 0);  // a new zero-size block; the old one freed
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(counting.deallocations(), 2);
  Allocator::Free(z);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(Allocator, FailedReallocKeepsOldBlock) {
  CountingAllocator counting;
  char* p = static_cast<char*>(Allocator::Malloc(4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "wxyz", 4);
  // Armed after Malloc, so the failure meets the new block Realloc asks for. As with the C
  // function, a null result leaves the caller owning the old block, which is why p is still read
  // and freed below.
  counting.FailNextAllocations(1);
  EXPECT_EQ(Allocator::Realloc(p, 100), nullptr);
  EXPECT_EQ(std::memcmp(p, "wxyz", 4), 0);
  Allocator::Free(p);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(Allocator, NullFromHostFailsEveryCStyleEntryCleanly) {
  CountingAllocator counting;
  // One failure for each of the three calls: Realloc of null has no old block to keep and asks the
  // host just as Malloc does.
  counting.FailNextAllocations(3);
  EXPECT_EQ(Allocator::Malloc(10), nullptr);
  EXPECT_EQ(Allocator::Calloc(2, 5), nullptr);
  EXPECT_EQ(Allocator::Realloc(nullptr, 10), nullptr);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// Each family's refusal counts on the thread that met it, and only there;
// a block handed out counts nothing.
TEST(Allocator, RefusalsCountOnTheThreadThatMetThem) {
  // Captureless lambdas convert to plain function pointers, so entry points with different
  // signatures fit one table.
  struct Family {
    const char* name;
    void* (*allocate)();
  };
  const Family kFamilies[] = {
      {"Allocate", [] { return Allocator::Allocate(64); }},
      {"Malloc", [] { return Allocator::Malloc(64); }},
      {"Calloc", [] { return Allocator::Calloc(4, 16); }},
      {"Realloc", [] { return Allocator::Realloc(nullptr, 64); }},
      {"AllocateStateful", [] { return Allocator::AllocateStateful(64, nullptr); }},
      {"AllocateScratch", [] { return Allocator::AllocateScratch(64); }},
  };
  CountingAllocator counting;
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    // The count accumulates over the life of the thread, so each family is measured against a
    // fresh reading.
    const std::uint64_t before = Allocator::RefusedOnThisThread();
    counting.FailNextAllocations(1);
    EXPECT_EQ(family.allocate(), nullptr);
    EXPECT_EQ(Allocator::RefusedOnThisThread(), before + 1);
    std::uint64_t other = 0;
    // A new thread starts counting at zero, so its one refusal must read exactly 1 whatever this
    // thread has met. Joining before `other` is read makes the plain variable sufficient.
    std::thread([&] {
      counting.FailNextAllocations(1);
      (void)Allocator::Allocate(64);
      other = Allocator::RefusedOnThisThread();
    }).join();
    EXPECT_EQ(other, 1u);
    EXPECT_EQ(Allocator::RefusedOnThisThread(), before + 1);
  }
  // Read again because the loop has raised this thread's count by six, one for each family.
  const std::uint64_t before = Allocator::RefusedOnThisThread();
  void* block = Allocator::Allocate(64);
  EXPECT_NE(block, nullptr);
  Allocator::Deallocate(block, 64);
  EXPECT_EQ(Allocator::RefusedOnThisThread(), before);
  // Sizes that cannot be represented never reach the host: not a refusal.
  EXPECT_EQ(Allocator::Malloc(std::numeric_limits<std::size_t>::max()), nullptr);
  EXPECT_EQ(Allocator::RefusedOnThisThread(), before);
}

struct SizeCase {
  const char* name;
  std::size_t count;
  std::size_t element_size;
};

// With a 64-bit size_t, max - 15 is the smallest request that wraps once the 16-byte header is
// added: the sum is 2^64, which becomes 0. In the table, (max / 2 + 1) * 2 also becomes 0, while
// max - 8 survives the multiplication by 1 and wraps to 7 only with the header. Both steps
// therefore need their own check, or the host would hand out a tiny block for a huge request.
TEST(Allocator, RefusesSizesThatWrapWithoutCallingHost) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  CountingAllocator counting;
  EXPECT_EQ(Allocator::Malloc(max), nullptr);
  EXPECT_EQ(Allocator::Malloc(max - 15), nullptr);
  const SizeCase cases[] = {
      {"product overflows", max / 2 + 1, 2},
      {"product plus header wraps", max - 8, 1},
      {"huge times huge", max, max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allocator::Calloc(c.count, c.element_size), nullptr) << c.name;
  }
  void* p = Allocator::Malloc(1);
  // A refused size leaves the old block alone just as a host failure does, so p must still be
  // freed. The single allocation counted at the end is the Malloc(1) above.
  EXPECT_EQ(Allocator::Realloc(p, max - 1), nullptr);
  Allocator::Free(p);
  EXPECT_EQ(counting.allocations(), 1);
}

TEST(Allocator, CallocZeroFillsAndAcceptsZeroFactors) {
  CountingAllocator counting;
  // A zero in either place is a valid request for a header-only block; an overflow check that
  // divides by a factor must keep clear of zero.
  for (auto [count, size] : {std::pair<std::size_t, std::size_t>{0, 8}, {8, 0}, {0, 0}}) {
    void* p = Allocator::Calloc(count, size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counting.last_allocation_size(), 16u);
    Allocator::Free(p);
  }
  auto* bytes = static_cast<unsigned char*>(Allocator::Calloc(7, 9));
  ASSERT_NE(bytes, nullptr);
  // 7 elements of 9 bytes make 63, so the loop covers the whole block.
  for (int i = 0; i < 63; ++i) EXPECT_EQ(bytes[i], 0);
  Allocator::Free(bytes);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(Allocator, CStyleBlockOfNBytesIsNPlus16Underneath) {
  CountingAllocator counting;
  void* p = Allocator::Malloc(100);
  EXPECT_EQ(counting.last_allocation_size(), 116u);
  Allocator::Free(p);
  // Free is told no size: the 116 has to be rebuilt from the 100 kept in the header plus the 16
  // bytes of the header itself.
  EXPECT_EQ(counting.last_deallocation_size(), 116u);
}

TEST(Allocator, ContainerGrowthReachesInstalledFunctionsWithState) {
  CountingAllocator counting;  // installs through Worker_Alpha_SetAllocator
  {
    qsl::vector<std::uint64_t> v;
    v.reserve(10);
    // Ten elements of 8 bytes are exactly 80. Container blocks carry no header, because a
    // container hands the size back when it frees; the inner scope ends the vector so that this
    // free can be checked.
    EXPECT_EQ(counting.last_allocation_size(), 80u);
    EXPECT_EQ(counting.last_state(), counting.state());
  }
  EXPECT_EQ(counting.last_deallocation_size(), 80u);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// The pointer passed in differs between the two calls, &user and then null, yet the host must
// receive the state it was installed with. The size arrives as a plain 24, with no header added.
TEST(Allocator, StatefulPairIgnoresUserPointer) {
  CountingAllocator counting;
  int user = 0;
  void* p = Allocator::AllocateStateful(24, &user);
  EXPECT_EQ(counting.last_state(), counting.state());
  Allocator::DeallocateStateful(p, 24, nullptr);
  EXPECT_EQ(counting.last_deallocation_size(), 24u);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// Whether every mapping over [begin, end) asks for huge pages (its VmFlags
// hold "hg"); true where the kernel has no huge pages to ask for.
bool AsksForHugePagesThroughout(std::uintptr_t begin, std::uintptr_t end) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  // An unreadable setting counts like "[never]": the answer is true, and the callers' check then
  // says nothing about the mappings.
  if (!std::getline(enabled, modes) || modes.find("[never]") != std::string::npos) return true;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t start = 0, stop = 0, covered = begin;
  bool all = true;
  while (std::getline(smaps, line)) {
    unsigned long long a = 0, b = 0;
    // In smaps a line with the address range opens each mapping and its VmFlags line follows
    // later, so the range is remembered until the flags turn up.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find("VmFlags") == std::string::npos) {
      start = a;
      stop = b;
    } else if (line.rfind("VmFlags:", 0) == 0 && stop > begin && start < end) {
      if (line.find(" hg") == std::string::npos) all = false;
      // Mappings are listed by rising address, so `covered` moves on only while they join up. For
      // [0x200000, 0x600000), a mapping up to 0x400000 followed by one starting at 0x500000 leaves
      // it at 0x400000, and the gap makes the result false.
      if (start <= covered) covered = std::max<std::uintptr_t>(covered, stop);
    }
  }
  return all && covered >= end;
}

// A long reply's root slabs and a call's large scratch arrays are mostly
// fresh pages: each must lie on huge page boundaries and ask for huge pages
// all through, not leave its ends (where the C library put it) to 4 KiB
// pages. Every block goes back whole, through the thread's cache or not
// (AddressSanitizer sees a wrong or partial free).
TEST(Allocator, LargeBlocksOfTheDefaultAllocatorLieOnHugePageBoundaries) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::uintptr_t kHuge = 2 * kMiB;
  for (const std::size_t size : {2 * kMiB, 3 * kMiB + 5, 16 * kMiB, 16 * kMiB + 16, 100 * kMiB}) {
    SCOPED_TRACE(size);
    for (const bool scratch : {false, true}) {
      void* block = scratch ? Allocator::AllocateScratch(size) : Allocator::AllocateStateful(size, nullptr);
      ASSERT_NE(block, nullptr);
      const auto address = reinterpret_cast<std::uintptr_t>(block);
      EXPECT_EQ(address % kHuge, 0u);
      // Rounded down to whole huge pages: for 3 MiB + 5 bytes the first 2 MiB are checked, and the
      // tail, too short for a huge page, is left out.
      EXPECT_TRUE(AsksForHugePagesThroughout(address, address + size / kHuge * kHuge));
      std::memset(block, 1, size);
      if (scratch) {
        Allocator::DeallocateScratch(block, size);
      } else {
        Allocator::DeallocateStateful(block, size, nullptr);
      }
    }
  }
  slab_cache::ReleaseAll();  // what the thread kept, freed as it was made
}

// Mapped large blocks (the default allocator's where no leak checker
// runs): from 2 MiB on a huge page boundary, asking for huge pages all
// through, and the whole block writable; what was mapped goes back whole.
TEST(MappedBlocks, LargeOnesLieOnHugePageBoundariesAndGoBackWhole) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Live bytes are compared with this starting value, so mappings that already exist do not
  // disturb the test.
  const std::size_t live_before = mapped_blocks::LiveBytes();
  for (const std::size_t size : {mapped_blocks::kMinMappedSize + 5, 2 * kMiB, 3 * kMiB + 5, 16 * kMiB + 16}) {
    SCOPED_TRACE(size);
    void* block = mapped_blocks::Map(size);
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    // Mappings are counted in whole 4 KiB pages: 3 MiB + 5 bytes counts as 3 MiB + 4096.
    EXPECT_EQ(mapped_blocks::LiveBytes() - live_before, (size + 4095) / 4096 * 4096);
    if (size >= mapped_blocks::kHugePage) {
      EXPECT_EQ(address % mapped_blocks::kHugePage, 0u);
      EXPECT_TRUE(AsksForHugePagesThroughout(address, address + size / mapped_blocks::kHugePage *
                                                                   mapped_blocks::kHugePage));
    }
    std::memset(block, 1, size);
    // Takes the size that was requested, not the rounded one, and must still give back every page
    // counted above.
    mapped_blocks::Unmap(block, size);
    EXPECT_EQ(mapped_blocks::LiveBytes(), live_before);
  }
}

TEST(Allocator, MemHelpersForward) {
  char a[4] = {1, 2, 3, 4};
  char b[4] = {};
  EXPECT_EQ(worker::c::Worker_Internal_Memcpy(b, a, 4), b);
  EXPECT_EQ(worker::c::Worker_Internal_Memcmp(a, b, 4), 0);
  b[3] = 9;
  EXPECT_LT(worker::c::Worker_Internal_Memcmp(a, b, 4), 0);
}

// make_unique and the deleters.
struct Plain {
  int a;
  double b;
};

struct Base {
  virtual ~Base() = default;
  int x = 1;
};

// The 200-byte payload makes this far larger than Base, so a free that used the size of Base would
// show in the counter.
struct Derived : Base {
  explicit Derived(int y) : payload{} { payload[0] = y; }
  char payload[200];
};

TEST(QslMemory, MakeUniqueUsesExactSizes) {
  CountingAllocator counting;
  {
    auto p = qsl::make_unique<Plain>(3, 4.5);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->a, 3);
    EXPECT_EQ(counting.last_allocation_size(), sizeof(Plain));
  }
  EXPECT_EQ(counting.last_deallocation_size(), sizeof(Plain));
  {
    qsl::unique_ptr<Base> base = qsl::make_unique<Derived>(7);
    // Kept before the reset, so that the free is compared with what was really requested. For a
    // class with a virtual destructor that may exceed sizeof, hence the looser check below.
    const std::size_t allocated = counting.last_allocation_size();
    EXPECT_GE(allocated, sizeof(Derived));
    base.reset();  // through the base: must free the derived size
    EXPECT_EQ(counting.last_deallocation_size(), allocated);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(QslMemory, MakeUniqueYieldsNullWhenHostFails) {
  CountingAllocator counting;
  // One failure for each type. The helper reports it as a null pointer rather than by throwing, so
  // callers have to test the result.
  counting.FailNextAllocations(2);
  EXPECT_EQ(qsl::make_unique<Plain>(), nullptr);
  EXPECT_EQ(qsl::make_unique<Derived>(1), nullptr);
}

// Being final, it cannot be derived from, so its way back to the allocator cannot depend on a
// wrapper subclass.
struct FinalDerived final : Base {
  char payload[64] = {};
};

struct Throws {
  explicit Throws(int) { throw std::runtime_error("constructor failed"); }
  char payload[32];
};

// Regression: a final class owned through its base was freed with the global
// operator delete; a throwing constructor leaked its block.
TEST(QslMemory, EveryObjectGoesBackToTheAllocatorItCameFrom) {
  CountingAllocator counting;
  {
    qsl::unique_ptr<Base> base = qsl::make_unique<FinalDerived>();
    ASSERT_TRUE(base);
    const std::size_t allocated = counting.last_allocation_size();
    EXPECT_GE(allocated, sizeof(FinalDerived));
    base.reset();
    EXPECT_EQ(counting.last_deallocation_size(), allocated);
  }
  // No object and no owning pointer exist when the constructor throws, so make_unique itself has
  // to return the block before the exception leaves it.
  EXPECT_THROW(qsl::make_unique<Throws>(1), std::runtime_error);
  EXPECT_EQ(counting.allocations(), counting.deallocations());
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// Trailing storage: one block holds the object and its bytes, and freeing
// through the base returns that whole block.
TEST(QslMemory, TrailingBytesShareTheObjectsBlock) {
  CountingAllocator counting;
  for (const std::size_t trailing : {std::size_t{0}, std::size_t{1}, std::size_t{300}}) {
    qsl::unique_ptr<FinalDerived> object = qsl::make_unique_with_trailing<FinalDerived>(trailing);
    ASSERT_TRUE(object);
    const std::size_t allocated = counting.last_allocation_size();
    EXPECT_GE(allocated, sizeof(FinalDerived) + trailing);
    // The bytes right after the object are usable.
    auto* bytes = reinterpret_cast<unsigned char*>(object.get() + 1);
    if (trailing != 0) std::memset(bytes, 0x5a, trailing);
    // The trailing length is not part of the type, so once only a Base pointer is left, the free
    // has to recover the full size by other means.
    qsl::unique_ptr<Base> base = std::move(object);
    base.reset();
    EXPECT_EQ(counting.last_deallocation_size(), allocated);
  }
  EXPECT_EQ(counting.allocations(), counting.deallocations());
  EXPECT_EQ(counting.outstanding_bytes(), 0);
  counting.FailNextAllocations(1);
  EXPECT_EQ(qsl::make_unique_with_trailing<FinalDerived>(8), nullptr);
  // A size that cannot be added up never reaches the allocator.
  const auto before = counting.allocations();
  // Added to the object's size without a check, this length would wrap to sizeof(FinalDerived) -
  // 1, and a block too small for the object would be requested.
  EXPECT_EQ(qsl::make_unique_with_trailing<FinalDerived>(std::numeric_limits<std::size_t>::max()),
            nullptr);
  EXPECT_EQ(counting.allocations(), before);
}

// Marks the value instead of freeing it, since the test hands it the address of a local variable.
void FreeInt(int* p) { *p = -1; }

TEST(QslMemory, TypedRawDeleteCallsFreeFunction) {
  int value = 5;
  {
    std::unique_ptr<int, qsl::detail::TypedRawDelete<int, &FreeInt>> p(&value);
  }
  EXPECT_EQ(value, -1);
}

TEST(QslMemory, ConstructUniformLeavesNullAlone) {
  EXPECT_EQ(qsl::detail::construct_uniform<Plain>(nullptr, 1, 2.0), nullptr);
  // Raw storage must carry Plain's alignment for the construction in place. Nothing destroys the
  // object afterwards, which is fine for a trivially destructible type.
  alignas(Plain) unsigned char storage[sizeof(Plain)];
  Plain* p = qsl::detail::construct_uniform<Plain>(storage, 1, 2.0);
  EXPECT_EQ(p->a, 1);
}

}  // namespace
}  // namespace quendalith
