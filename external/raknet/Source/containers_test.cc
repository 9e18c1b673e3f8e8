// The DataStructures containers against standard containers on seeded
// random operation sequences, plus their growth rules.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "external/raknet/Source/ds_heap.h"
#include "external/raknet/Source/ds_list.h"
#include "external/raknet/Source/ds_map.h"
#include "external/raknet/Source/ds_memory_pool.h"
#include "external/raknet/Source/ds_ordered_list.h"
#include "external/raknet/Source/ds_queue.h"
#include "external/raknet/Source/ds_range_list.h"
#include "external/raknet/Source/ds_threadsafe_allocating_queue.h"

namespace DataStructures {
namespace {

// Applies the same operations to the list and to a vector. The fixed seed makes a failure repeat
// exactly. Sizes are compared after each step, contents once at the end, where an earlier
// misplaced element would normally still show.
TEST(List, MatchesVectorOnRandomOperations) {
  std::mt19937 random(1);
  List<int> list;
  std::vector<int> reference;
  for (int step = 0; step < 20000; ++step) {
    const int op = random() % 4;
    // The index may equal the size, so insertion also covers appending and removal also covers the
    // index just past the end. On an empty list it is 0, which removal must ignore as well.
    const std::uint32_t at = reference.empty() ? 0 : random() % (reference.size() + 1);
    if (op == 0) {
      list.Insert(step);
      reference.push_back(step);
    } else if (op == 1) {
      list.Insert(step, at, "", 0);
      reference.insert(reference.begin() + std::min<std::size_t>(at, reference.size()), step);
    } else if (op == 2) {
      list.RemoveAtIndex(at);  // at == size does nothing
      if (at < reference.size()) reference.erase(reference.begin() + at);
    } else if (!reference.empty() && random() % 50 == 0) {
      // Runs in about one step of 200, so the list has time to grow between cuts. The count ranges
      // from zero to the whole list.
      const std::uint32_t n = random() % (reference.size() + 1);
      list.RemoveFront(n);
      reference.erase(reference.begin(), reference.begin() + n);
    }
    ASSERT_EQ(list.Size(), reference.size());
  }
  for (std::uint32_t i = 0; i < list.Size(); ++i) ASSERT_EQ(list[i], reference[i]);
}

TEST(List, GrowthAndPreallocation) {
  List<int> list;
  for (int i = 0; i < 16; ++i) list.Insert(i);
  EXPECT_EQ(list.AllocationSize(), 16u);
  list.Insert(16);
  EXPECT_EQ(list.AllocationSize(), 32u);
  struct Case {
    std::uint32_t count;
    std::uint32_t slots;
  } cases[] = {{128, 128}, {17, 32}, {16, 16}, {1, 16}, {1000, 1024}};
  // Preallocation rounds up to a power of two with a floor of 16: 17 needs 32 slots, 1000 needs
  // 1024, and a count of 1 still gets 16.
  for (const Case& c : cases) {
    List<int> empty;
    empty.Preallocate(c.count, "", 0);
    EXPECT_EQ(empty.AllocationSize(), c.slots) << c.count;
  }
  List<int> copy;
  copy = list;
  // Assignment sizes the copy to the 17 elements held, not to the 32 slots of the source.
  EXPECT_EQ(copy.AllocationSize(), 17u);
  EXPECT_EQ(copy[16], 16);
}

// Pushes take half of the steps, pops and removals together the other half, so the queue hovers
// near empty and its head and tail travel round the ring many times.
TEST(Queue, MatchesDequeOnRandomOperations) {
  std::mt19937 random(2);
  Queue<int> queue;
  std::deque<int> reference;
  for (int step = 0; step < 50000; ++step) {
    const int op = random() % 10;
    if (op < 5) {
      queue.Push(step);
      reference.push_back(step);
    } else if (op < 9) {
      if (!reference.empty()) {
        ASSERT_EQ(queue.Pop(), reference.front());
        reference.pop_front();
      }
    } else if (!reference.empty()) {
      const std::uint32_t at = random() % reference.size();
      queue.RemoveAtIndex(at);
      reference.erase(reference.begin() + at);
    }
    ASSERT_EQ(queue.Size(), reference.size());
    if (!reference.empty()) {
      // The front is checked by each pop; reading the last index checks the other end, which a
      // removal from the middle or a wrap could misplace.
      ASSERT_EQ(queue[static_cast<std::uint32_t>(reference.size() - 1)], reference.back());
    }
  }
}

TEST(Queue, WrappedQueueDoublesInOrderAndClearKeepsSmallArrays) {
  Queue<int> queue;
  for (int i = 0; i < 10; ++i) queue.Push(i);
  // Emptying the queue leaves the head at slot 10 of 16, so the next 15 pushes fill slots 10 to 15
  // and then 0 to 8.
  for (int i = 0; i < 10; ++i) queue.Pop();
  for (int i = 0; i < 15; ++i) queue.Push(100 + i);  // wraps: tail below head
  // A 16-slot ring holds 15 elements before it grows; the 16th push doubles it, and the pops below
  // prove that the wrapped part was copied in order.
  EXPECT_EQ(queue.AllocationSize(), 16u);
  queue.Push(115);  // full: doubles
  EXPECT_EQ(queue.AllocationSize(), 32u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(queue.Pop(), 100 + i);
  for (int i = 0; i < 20; ++i) queue.Push(i);
  // Clear keeps an array of 32 slots but gives back one of 64, after which the next push starts
  // again at 16.
  queue.Clear();
  EXPECT_EQ(queue.AllocationSize(), 32u);
  for (int i = 0; i < 40; ++i) queue.Push(i);
  EXPECT_EQ(queue.AllocationSize(), 64u);
  queue.Clear();
  EXPECT_EQ(queue.AllocationSize(), 0u);
  queue.Push(1);
  EXPECT_EQ(queue.AllocationSize(), 16u);
}

// Payload for the pool and queue tests. The pool test writes one stamp into both halves, so an
// overwrite of either half shows.
struct Block {
  std::uint64_t a;
  std::uint64_t b;
};

TEST(MemoryPool, BlocksAreDistinctAndRecycled) {
  std::mt19937 random(3);
  MemoryPool<Block> pool;
  // Pages of seven blocks are small enough that the random steps keep filling and emptying whole
  // pages.
  pool.SetPageSize(static_cast<int>(sizeof(MemoryPool<Block>::MemoryWithPage)) * 7);
  std::map<Block*, std::uint64_t> live;
  for (int step = 0; step < 20000; ++step) {
    if (random() % 2 == 0 || live.empty()) {
      Block* block = pool.Allocate("", 0);
      ASSERT_NE(block, nullptr);
      // An address still in the live map must not be handed out again; one that was released may
      // be.
      ASSERT_EQ(live.count(block), 0u);
      block->a = block->b = static_cast<std::uint64_t>(step);
      live[block] = static_cast<std::uint64_t>(step);
    } else {
      auto it = live.begin();
      std::advance(it, random() % live.size());
      ASSERT_EQ(it->first->a, it->second);  // nobody else wrote it
      ASSERT_EQ(it->first->b, it->second);
      pool.Release(it->first, "", 0);
      live.erase(it);
    }
  }
  for (auto& [block, value] : live) pool.Release(block, "", 0);
  EXPECT_LE(pool.AvailablePagesSize(), 4);
  EXPECT_EQ(pool.UnavailablePagesSize(), 0);
}

TEST(MemoryPool, KeepsThreeFreePagesInReserve) {
  MemoryPool<Block> pool;
  pool.SetPageSize(static_cast<int>(sizeof(MemoryPool<Block>::MemoryWithPage)) * 2);
  std::vector<Block*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(pool.Allocate("", 0));  // 5 full pages
  EXPECT_EQ(pool.UnavailablePagesSize(), 5);
  // With two blocks to a page, the first release makes a page available and the second makes it
  // wholly free. Pages one to three are kept. The fourth raises the count to 4, so it is freed
  // when its second block returns, and the fifth goes the same way, leaving 3.
  for (Block* b : blocks) pool.Release(b, "", 0);
  // Pages become available one by one; a wholly free page is freed only
  // while more than 3 are available.
  EXPECT_EQ(pool.AvailablePagesSize(), 3);
  EXPECT_EQ(pool.UnavailablePagesSize(), 0);
}

TEST(OrderedList, MatchesSetAndRefusesExistingKeys) {
  std::mt19937 random(4);
  OrderedList<int, int> list;
  constexpr std::uint32_t kNotInserted = OrderedList<int, int>::kNotInserted;
  std::set<int> reference;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(random() % 2000);
    if (random() % 3 != 0) {
      const std::uint32_t at = list.Insert(key, key);
      // The set reports whether the key was new. With 2000 possible keys over 20000 steps, refused
      // repeats are common.
      if (reference.insert(key).second) {
        ASSERT_NE(at, kNotInserted);
      } else {
        ASSERT_EQ(at, kNotInserted);
      }
    } else {
      bool found;
      // The index is used for removal only when the key was found.
      const std::uint32_t at = list.GetIndexFromKey(key, &found);
      ASSERT_EQ(found, reference.count(key) == 1);
      if (found) {
        list.RemoveAtIndex(at);
        reference.erase(key);
      }
    }
    ASSERT_EQ(list.Size(), reference.size());
  }
  std::uint32_t i = 0;
  for (int key : reference) ASSERT_EQ(list[i++], key);
}

// Set either adds a key or replaces its value, and Delete reports whether the key was there. Keys
// stay below 300, so the final lookup of 1000 must yield null.
TEST(Map, MatchesStdMap) {
  std::mt19937 random(5);
  Map<int, int> map;
  std::map<int, int> reference;
  for (int step = 0; step < 5000; ++step) {
    const int key = static_cast<int>(random() % 300);
    if (random() % 4 == 0) {
      EXPECT_EQ(map.Delete(key), reference.erase(key) == 1);
    } else {
      map.Set(key, step);
      reference[key] = step;
    }
  }
  ASSERT_EQ(map.Size(), reference.size());
  for (auto& [key, value] : reference) {
    ASSERT_NE(map.Get(key), nullptr);
    EXPECT_EQ(*map.Get(key), value);
  }
  EXPECT_EQ(map.Get(1000), nullptr);
}

// Only weights are compared, because 500 possible weights give many ties and the multiset says
// nothing about which tied item leaves first.
TEST(Heap, PopsInWeightOrderLikeAMultiset) {
  std::mt19937 random(6);
  Heap<std::uint64_t, int> heap;
  std::multiset<std::uint64_t> reference;
  for (int step = 0; step < 20000; ++step) {
    if (random() % 3 != 0 || reference.empty()) {
      const std::uint64_t weight = random() % 500;
      heap.Push(weight, step);
      reference.insert(weight);
    } else {
      ASSERT_EQ(heap.PeekWeight(), *reference.begin());
      heap.Pop(0);
      reference.erase(reference.begin());
    }
    ASSERT_EQ(heap.Size(), reference.size());
  }
  Heap<std::uint64_t, int> one;
  one.Push(5, 9);
  EXPECT_EQ(one.Pop(0), 9);
  EXPECT_TRUE(one.IsEmpty());
}

// Two items of weight 0 are pushed around one of weight 3; they leave first, and in the order they
// were pushed.
TEST(Heap, EqualWeightsLeaveInPushOrderWhenPushedTogether) {
  Heap<std::uint64_t, int> heap;
  heap.Push(0, 1);
  heap.Push(3, 2);
  heap.Push(0, 3);
  EXPECT_EQ(heap.Pop(0), 1);
  EXPECT_EQ(heap.Pop(0), 3);
  EXPECT_EQ(heap.Pop(0), 2);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Ranges(const RangeList& list) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < list.Size(); ++i) out.emplace_back(list[i].minIndex, list[i].maxIndex);
  return out;
}

// The model for RangeList: walks the ascending set and extends the last range while values are
// consecutive. 0xFFFFFF and 0 stay apart, since the sum is not cut to 24 bits.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Merge(const std::set<std::uint32_t>& values) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t v : values) {
    if (!out.empty() && out.back().second + 1 == v) {
      out.back().second = v;
    } else {
      out.emplace_back(v, v);
    }
  }
  return out;
}

TEST(RangeList, MatchesMergedSetOnRandomInsertions) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    RangeList list;
    std::set<std::uint32_t> reference;
    const std::uint32_t span = seed % 2 == 0 ? 200 : 60;
    // Every third seed straddles the wrap. With a span of 60 the values run from 0xFFFFE1 to
    // 0xFFFFFF and then from 0 to 28. A span of 60 also gives many duplicates and merges over 300
    // steps, while 200 leaves more gaps.
    const std::uint32_t base = seed % 3 == 0 ? 0xFFFFFF - span / 2 : 1000;
    for (int step = 0; step < 300; ++step) {
      const std::uint32_t v = (base + random() % span) & 0xFFFFFF;
      list.Insert(RakNet::uint24_t(v));
      reference.insert(v);
      ASSERT_EQ(Ranges(list), Merge(reference)) << "seed " << seed << " step " << step;
    }
  }
}

TEST(RangeList, Examples) {
  RangeList list;
  list.Insert(5);
  list.Insert(7);
  // 6 touches both neighbours, so two ranges collapse into 5..7. Later 3 stays alone because 4 is
  // missing, and the second 6 changes nothing.
  list.Insert(6);
  EXPECT_EQ(Ranges(list), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 7}}));
  list.Insert(3);
  list.Insert(6);
  EXPECT_EQ(Ranges(list), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 3}, {5, 7}}));
  // Ranges do not join across the wrap and are kept in plain numeric order, so 0 comes first
  // although it was inserted last.
  RangeList wrap;
  wrap.Insert(0xFFFFFF);
  wrap.Insert(0);
  EXPECT_EQ(Ranges(wrap),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0xFFFFFF, 0xFFFFFF}}));
}

// Blocks come from the queue's own pool and travel as pointers. A popped block is still allocated
// until it is handed to Deallocate, and popping an empty queue yields null.
TEST(ThreadsafeAllocatingQueue, AllocatesPushesAndPops) {
  ThreadsafeAllocatingQueue<Block> queue;
  queue.SetPageSize(static_cast<int>(sizeof(Block)) * 16);
  EXPECT_EQ(queue.Pop(), nullptr);
  Block* a = queue.Allocate("", 0);
  Block* b = queue.Allocate("", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, b);
  a->a = 1;
  queue.Push(a);
  queue.Push(b);
  EXPECT_EQ(queue.Pop(), a);
  queue.Deallocate(a, "", 0);
  // b stays queued: Clear (and the destructor) return it.
}

}  // namespace
}  // namespace DataStructures
