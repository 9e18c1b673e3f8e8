#include "foundations/function.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::qsl {
namespace {

using testing_support::CountingAllocator;

// A callable of N bytes that counts live instances, so leaks and double
// destruction show up as a wrong count.
template <std::size_t N>
struct Sized {
  static inline int live = 0;
  std::array<unsigned char, N - sizeof(int)> pad{};
  int value;
  explicit Sized(int v) : value(v) { ++live; }
  Sized(const Sized& o) : pad(o.pad), value(o.value) { ++live; }
  Sized(Sized&& o) noexcept : pad(o.pad), value(o.value) { ++live; }
  ~Sized() { --live; }
  int operator()(int x) const { return value + x; }
};
static_assert(sizeof(Sized<24>) == 24);
static_assert(sizeof(Sized<32>) == 32);

int Twice(int x) { return 2 * x; }

TEST(Function, DefaultMovedFromAndNullPointerAreEmpty) {
  function<int(int)> a;
  unique_function<int(int)> b;
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(a == nullptr);

  int (*null_fn)(int) = nullptr;
  function<int(int)> c(null_fn);
  unique_function<int(int)> d(null_fn);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(d.empty());

  function<int(int)> e(&Twice);
  EXPECT_FALSE(e.empty());
  function<int(int)> f(std::move(e));
  EXPECT_TRUE(e.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(f(21), 42);

  unique_function<int(int)> g([](int x) { return x + 1; });
  unique_function<int(int)> h(std::move(g));
  EXPECT_TRUE(g.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(h(1), 2);
}

// Callables that fit the inline room never reach the allocator, including
// when they are copied, moved or converted.
TEST(Function, SmallCallablesNeverAllocate) {
  CountingAllocator counting;
  int a = 1, b = 2, c = 3;
  auto three_pointers = [pa = &a, pb = &b, pc = &c](int x) { return *pa + *pb + *pc + x; };
  static_assert(sizeof(three_pointers) == 24);
  auto shared = std::make_shared<int>(5);  // standard heap, not the library's
  auto pointer_and_shared = [pa = &a, shared](int x) { return *pa + *shared + x; };
  static_assert(sizeof(pointer_and_shared) == 24);
  {
    function<int(int)> f1(&Twice);
    function<int(int)> f2(three_pointers);
    function<int(int)> f3(pointer_and_shared);
    function<int(int)> f4(Sized<24>(7));
    function<int(int)> copy(f2);
    function<int(int)> moved(std::move(f3));
    unique_function<int(int)> u1(f4);
    unique_function<int(int)> u2(std::move(copy));
    unique_function<int(int)> u3(std::move(u2));
    EXPECT_EQ(f1(4), 8);
    EXPECT_EQ(f2(4), 10);
    EXPECT_EQ(moved(1), 7);
    EXPECT_EQ(u1(1), 8);
    EXPECT_EQ(u3(0), 6);
  }
  EXPECT_EQ(counting.allocations(), 0);
  EXPECT_EQ(counting.deallocations(), 0);
  EXPECT_EQ(Sized<24>::live, 0);
}

TEST(Function, LargeCallableGoesToTheLibraryHeapWithItsExactSize) {
  CountingAllocator counting;
  {
    function<int(int)> f(Sized<32>(10));
    EXPECT_EQ(counting.allocations(), 1);
    EXPECT_EQ(counting.last_allocation_size(), 32u);
    EXPECT_EQ(f(5), 15);

    // A copy gets its own block; a move only changes the owner.
    function<int(int)> copy(f);
    EXPECT_EQ(counting.allocations(), 2);
    function<int(int)> moved(std::move(f));
    EXPECT_EQ(counting.allocations(), 2);
    EXPECT_TRUE(f.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(copy(1), 11);
    EXPECT_EQ(moved(2), 12);
    EXPECT_EQ(Sized<32>::live, 2);
  }
  EXPECT_EQ(counting.deallocations(), 2);
  EXPECT_EQ(counting.last_deallocation_size(), 32u);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
  EXPECT_EQ(Sized<32>::live, 0);
}

// Inline or heap, every way a callable moves between objects keeps exactly
// one live instance per owner and returns every byte.
TEST(Function, ConversionsKeepBehaviourAndOwnership) {
  CountingAllocator counting;
  {
    function<int(int)> small(Sized<24>(1));
    function<int(int)> large(Sized<32>(2));

    unique_function<int(int)> from_small_copy(small);
    unique_function<int(int)> from_large_copy(large);
    EXPECT_EQ(small(1), 2);  // the copying conversion leaves the source usable
    EXPECT_EQ(large(1), 3);
    EXPECT_EQ(from_small_copy(10), 11);
    EXPECT_EQ(from_large_copy(10), 12);
    EXPECT_EQ(counting.allocations(), 2);

    unique_function<int(int)> from_small_move(std::move(small));
    unique_function<int(int)> from_large_move(std::move(large));
    EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(large.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(counting.allocations(), 2);
    EXPECT_EQ(from_small_move(0), 1);
    EXPECT_EQ(from_large_move(0), 2);
    EXPECT_EQ(Sized<24>::live, 2);
    EXPECT_EQ(Sized<32>::live, 2);

    function<int(int)> empty;
    unique_function<int(int)> from_empty(empty);
    EXPECT_TRUE(from_empty.empty());
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
  EXPECT_EQ(Sized<24>::live, 0);
  EXPECT_EQ(Sized<32>::live, 0);
}

TEST(Function, AssignmentReleasesThePreviousCallable) {
  CountingAllocator counting;
  {
    function<int(int)> f(Sized<32>(1));
    function<int(int)> g(Sized<24>(2));
    f = g;  // heap callable replaced by an inline copy
    EXPECT_EQ(Sized<32>::live, 0);
    EXPECT_EQ(f(0), 2);
    g = function<int(int)>(Sized<32>(3));
    EXPECT_EQ(g(0), 3);
    f = std::move(g);
    EXPECT_EQ(f(0), 3);
    auto& alias = f;
    f = alias;  // self-assignment keeps the callable
    EXPECT_EQ(f(0), 3);
    f = nullptr;
    EXPECT_TRUE(f.empty());

    unique_function<int(int)> u(Sized<32>(4));
    u = unique_function<int(int)>(&Twice);
    EXPECT_EQ(u(2), 4);
    EXPECT_EQ(Sized<32>::live, 0);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(Function, MoveOnlyCallablesAndArgumentForwarding) {
  auto owned = std::make_unique<std::string>("abc");
  unique_function<std::size_t(std::string&, std::unique_ptr<int>)> f(
      [owned = std::move(owned)](std::string& out, std::unique_ptr<int> p) {
        out = *owned + std::to_string(*p);
        return out.size();
      });
  std::string out;
  EXPECT_EQ(f(out, std::make_unique<int>(42)), 5u);
  EXPECT_EQ(out, "abc42");

  // A void signature discards the callable's result.
  int calls = 0;
  function<void()> v([&calls] { return ++calls; });
  v();
  v();
  EXPECT_EQ(calls, 2);
}

struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(const ThrowingMove&) = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
  int operator()() const { return 9; }
};

// A small callable whose move may throw is kept on the heap, so moving a
// function can never throw or allocate.
TEST(Function, SmallCallableWithThrowingMoveIsKeptOnTheHeap) {
  CountingAllocator counting;
  {
    function<int()> f(ThrowingMove{});
    EXPECT_EQ(counting.allocations(), 1);
    function<int()> g(std::move(f));
    EXPECT_EQ(counting.allocations(), 1);
    EXPECT_EQ(g(), 9);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

struct CopyBomb {
  static inline int copies_left = 0;
  int value = 1;
  CopyBomb() = default;
  CopyBomb(const CopyBomb& o) : value(o.value) {
    if (copies_left-- == 0) throw std::runtime_error("copy failed");
  }
  CopyBomb(CopyBomb&&) noexcept = default;
  int operator()() const { return value; }
};

// A copy that throws, or a heap block that cannot be had, leaves the target
// empty and the source intact.
TEST(Function, FailedCopiesLeaveTargetEmptyAndSourceIntact) {
  CopyBomb::copies_left = 0;
  function<int()> source(CopyBomb{});
  EXPECT_THROW({ function<int()> copy(source); }, std::runtime_error);
  CopyBomb::copies_left = 0;
  EXPECT_THROW({ unique_function<int()> u(source); }, std::runtime_error);
  EXPECT_EQ(source(), 1);

  CountingAllocator counting;
  counting.FailNextAllocations(1);
  EXPECT_THROW({ function<int(int)> f(Sized<32>(1)); }, std::bad_alloc);
  EXPECT_EQ(Sized<32>::live, 0);
  function<int(int)> large(Sized<32>(1));
  counting.FailNextAllocations(1);
  EXPECT_THROW({ function<int(int)> copy(large); }, std::bad_alloc);
  EXPECT_EQ(large(1), 2);
  EXPECT_EQ(Sized<32>::live, 1);
}

TEST(Function, BufferIsThirtyTwoBytesAlignedToSixteen) {
  EXPECT_EQ(sizeof(function<void()>), 32u);
  EXPECT_EQ(alignof(function<void()>), 16u);
  EXPECT_EQ(sizeof(unique_function<int(int, int)>), 32u);
  EXPECT_EQ(alignof(unique_function<int(int, int)>), 16u);
}

}  // namespace
}  // namespace quendalith::qsl
