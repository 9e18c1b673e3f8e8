/*
 * Pins down the growth arithmetic of small_devector as well as its results: the tests compare
 * offsets, capacity, allocation counts and contents after calls on a buffer of known layout.
 * Placed puts bytes at a chosen offset of a heap buffer, Iota supplies the same bytes as the
 * expected result, and Contents copies a vector out for comparison. A CountingAllocator created
 * after the placement counts only the calls under test; one created before it counts the setup
 * too. The expected numbers follow from the header's growth by half plus 5, its minimum of 5 and
 * its one-third limit, so they must change together with those.
 */
#include "foundations/small_devector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::qsl {
namespace {

using Bytes = small_devector<std::uint8_t>;
using InlineBytes = small_devector<std::uint8_t, 64>;
using testing_support::CountingAllocator;

// Values are bytes and wrap to 0 after 255, so longer runs would repeat; the tests ask for at most
// 100.
std::vector<std::uint8_t> Iota(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

std::vector<std::uint8_t> Contents(const auto& v) { return {v.begin(), v.end()}; }

// A vector whose content sits at [begin, begin + size) of a heap buffer of
// `capacity` bytes, filled with 1, 2, 3...
Bytes Placed(std::size_t capacity, std::size_t begin, std::size_t size) {
  // Front and back room add up to exactly `capacity`. The append then fits without moving anything
  // as long as begin + size <= capacity; a larger size would grow the buffer and lose the
  // requested layout.
  Bytes v(begin, capacity - begin, initial_capacity_tag{});
  auto content = Iota(size);
  v.append(content.data(), content.size());
  return v;
}

TEST(SmallDevector, DefaultIsEmptyWithoutBuffer) {
  Bytes v;
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.begin_offset(), 0u);
  EXPECT_EQ(v.end_offset(), 0u);
}

// An empty vector has capacity 0, so the growth formula gives 0 + 0 + 5 = 5. A request of 7 or 100
// does not fit in that and gets end + n instead, which is the request itself.
TEST(SmallDevector, FirstAppendAllocatesAtLeastFive) {
  struct Case {
    std::size_t append;
    std::size_t capacity;
  };
  for (const Case c : {Case{1, 5}, Case{3, 5}, Case{5, 5}, Case{7, 7}, Case{100, 100}}) {
    CountingAllocator counter;
    Bytes v;
    auto content = Iota(c.append);
    v.append(content.data(), content.size());
    EXPECT_EQ(v.capacity(), c.capacity) << c.append;
    EXPECT_EQ(counter.allocations(), 1) << c.append;
    EXPECT_EQ(counter.last_allocation_size(), c.capacity) << c.append;
    EXPECT_EQ(Contents(v), content);
  }
}

TEST(SmallDevector, RangeConstructionAllocatesMaxOfLengthAndFive) {
  struct Case {
    std::size_t length;
    std::size_t capacity;
  };
  // Length 0 returns before allocating, so the minimum of 5 applies only from the first element
  // on.
  for (const Case c : {Case{0, 0}, Case{2, 5}, Case{9, 9}}) {
    auto content = Iota(c.length);
    Bytes v(content.data(), content.size());
    EXPECT_EQ(v.capacity(), c.capacity);
    EXPECT_EQ(v.begin_offset(), 0u);
    EXPECT_EQ(Contents(v), content);
  }
}

TEST(SmallDevector, InitialCapacityTagReservesExactRoom) {
  CountingAllocator counter;
  // The minimum of 5 plays no part here: the buffer is the plain sum, 12 + 30 = 42, and a sum of 0
  // makes no allocation, which is why the count below is still 1.
  Bytes v(12, 30, initial_capacity_tag{});
  EXPECT_EQ(v.capacity(), 42u);
  EXPECT_EQ(v.front_room(), 12u);
  EXPECT_EQ(v.back_room(), 30u);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(counter.last_allocation_size(), 42u);
  Bytes none(0, 0, initial_capacity_tag{});
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_EQ(counter.allocations(), 1);
}

// The back-room rule: recentre when content plus request fill less than a
// third of the buffer, else grow by half plus 5 keeping the front room.
TEST(SmallDevector, BackRoomRecentresOrGrows) {
  struct Case {
    const char* name;
    std::size_t capacity, begin, size, need;
    std::size_t want_capacity, want_begin;
    bool allocates;
  };
  // Content at 80 with size 10 ends at 90. A need of 20 gives 3 * (10 + 20) = 90 < 100, so the
  // content moves to (100 - 10) / 2 = 45. A need of 30 grows to 100 + 50 + 5 = 155, leaving 65
  // behind the content; 200 exceeds those 65, so the capacity becomes 90 + 200 = 290.
  const Case cases[] = {
      {"fits", 100, 80, 10, 10, 100, 80, false},
      {"recentre", 100, 80, 10, 20, 100, 45, false},
      {"third is not enough", 100, 80, 10, 24, 155, 80, true},  // 3 * 34 = 102
      {"grow", 100, 80, 10, 30, 155, 80, true},
      {"grow to fit", 100, 80, 10, 200, 290, 80, true},
      {"full buffer", 10, 0, 10, 1, 20, 0, true},
  };
  for (const Case& c : cases) {
    Bytes v = Placed(c.capacity, c.begin, c.size);
    // Created after Placed, so that the setup's own allocation is not counted.
    CountingAllocator counter;
    v.ensure_remaining_capacity_back_internal(c.need);
    EXPECT_EQ(v.capacity(), c.want_capacity) << c.name;
    EXPECT_EQ(v.begin_offset(), c.want_begin) << c.name;
    EXPECT_EQ(v.size(), c.size) << c.name;
    EXPECT_GE(v.back_room(), c.need) << c.name;
    EXPECT_EQ(counter.allocations(), c.allocates ? 1 : 0) << c.name;
    EXPECT_EQ(Contents(v), Iota(c.size)) << c.name;
  }
}

TEST(SmallDevector, FrontRoomRecentresOrGrowsTowardsTheFront) {
  struct Case {
    const char* name;
    std::size_t capacity, begin, size, need;
    std::size_t want_capacity, want_begin;  // before the prepend moves begin
  };
  // Growth adds its room in front: from begin 0 and capacity 100 the new begin is 0 + 50 + 5 = 55.
  // When that is below the need, begin becomes the need itself and the capacity is n + cap -
  // begin, as in 90 + 100 - 2 = 188.
  const Case cases[] = {
      {"fits", 100, 20, 10, 8, 100, 20},
      {"recentre", 100, 0, 10, 8, 100, 45},
      {"grow", 100, 0, 100, 8, 155, 55},
      {"grow to fit", 100, 0, 100, 80, 180, 80},  // old back room kept (0)
      {"grow keeps back room", 100, 2, 60, 90, 188, 90},
      {"empty", 0, 0, 0, 3, 5, 5},
  };
  for (const Case& c : cases) {
    Bytes v = c.capacity == 0 ? Bytes() : Placed(c.capacity, c.begin, c.size);
    const std::size_t old_back_room = v.back_room();
    v.ensure_remaining_capacity_front_internal(c.need);
    EXPECT_EQ(v.capacity(), c.want_capacity) << c.name;
    EXPECT_EQ(v.begin_offset(), c.want_begin) << c.name;
    EXPECT_GE(v.front_room(), c.need) << c.name;
    // Picks the rows that grew to an exact fit, where the room behind the content must survive:
    // 100 - 62 = 38 before and 188 - 150 = 38 after.
    if (c.want_capacity != c.capacity && c.want_begin == c.need && c.capacity > 0) {
      EXPECT_EQ(v.back_room(), old_back_room) << c.name;
    }
    EXPECT_EQ(Contents(v), Iota(c.size)) << c.name;
  }
}

// Growing first puts the content at 55 in a buffer of 155; the 8 header bytes then lower begin to
// 47 and the payload follows at index 8.
TEST(SmallDevector, PrependToFullBufferLeavesBeginAt47) {
  Bytes v = Placed(100, 0, 100);
  const std::uint8_t header[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
  v.prepend(header, 8);
  EXPECT_EQ(v.capacity(), 155u);
  EXPECT_EQ(v.begin_offset(), 47u);
  EXPECT_EQ(v.size(), 108u);
  EXPECT_EQ(v[0], 0xa0);
  EXPECT_EQ(v[7], 0xa7);
  EXPECT_EQ(v[8], 1);
  EXPECT_EQ(v[107], 100);
}

TEST(SmallDevector, HeadersOnAndOffWithoutMovingThePayload) {
  Bytes v(16, 64, initial_capacity_tag{});
  auto payload = Iota(40);
  v.append(payload.data(), payload.size());
  // This pointer stays comparable only because nothing below reallocates or recentres: the two
  // headers need 6 of the 16 bytes of front room.
  const std::uint8_t* payload_at = v.data();
  const std::uint8_t a[4] = {9, 9, 9, 9};
  const std::uint8_t b[2] = {7, 7};
  v.prepend(a, 4);
  v.prepend(b, 2);
  EXPECT_EQ(v.data() + 6, payload_at);
  EXPECT_EQ(v.size(), 46u);
  v.consume_front(6);
  EXPECT_EQ(v.data(), payload_at);
  EXPECT_EQ(v.front_room(), 16u);
  EXPECT_EQ(Contents(v), payload);
}

TEST(SmallDevector, CopyDropsRoomAndMoveEmptiesSource) {
  Bytes v = Placed(50, 20, 7);
  Bytes copy(v);
  EXPECT_EQ(copy.begin_offset(), 0u);
  EXPECT_EQ(copy.capacity(), 7u);
  EXPECT_EQ(Contents(copy), Contents(v));

  // Two elements are below the minimum allocation, so this copy gets capacity 5, while the copy of
  // 7 above got exactly 7.
  Bytes small = Placed(50, 20, 2);
  Bytes small_copy(small);
  EXPECT_EQ(small_copy.capacity(), 5u);

  const std::uint8_t* buffer = v.data();
  // A heap buffer changes hands with its offsets, so the address and the front room of 20 survive
  // and the source falls back to no buffer at all.
  Bytes moved(std::move(v));
  EXPECT_EQ(moved.data(), buffer);
  EXPECT_EQ(moved.begin_offset(), 20u);
  EXPECT_EQ(v.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.data(), nullptr);

  Bytes assigned;
  assigned = moved;
  EXPECT_EQ(Contents(assigned), Iota(7));
  // Move assignment gives back the target's old buffer before adopting the new one. A begin of 20
  // shows that the buffer was taken over, since a copy would start at 0.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.begin_offset(), 20u);
  EXPECT_EQ(moved.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(SmallDevector, EraseBack) {
  struct Case {
    const char* name;
    std::size_t first, last;
    std::vector<std::uint8_t> want;
  };
  // The content lies at [6, 11). Erasing [1, 3) moves 4 and 5 down by two and lowers the end to 9.
  // Erasing from the start also shifts the tail down instead of advancing begin, hence the fixed
  // offset of 6.
  const Case cases[] = {
      {"at the end", 3, 5, {1, 2, 3}},
      {"middle", 1, 3, {1, 4, 5}},
      {"from the start", 0, 2, {3, 4, 5}},
      {"nothing", 2, 2, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Bytes v = Placed(20, 6, 5);
    v.erase_back(v.begin() + c.first, v.begin() + c.last);
    EXPECT_EQ(v.begin_offset(), 6u) << c.name;
    EXPECT_EQ(Contents(v), c.want) << c.name;
  }
}

TEST(SmallDevector, BuffersGoBackWithTheirCapacity) {
  CountingAllocator counter;
  {
    // The inner scope destroys the vector before the totals are compared, so its last buffer is
    // included. Values wrap modulo 256, and the last byte pushed at either end is 999 - 768 = 231.
    Bytes v;
    for (int i = 0; i < 1000; ++i) v.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 1000; ++i) v.push_front(static_cast<std::uint8_t>(i));
    EXPECT_EQ(v.size(), 2000u);
    EXPECT_EQ(v[0], static_cast<std::uint8_t>(999));
    EXPECT_EQ(v[1999], static_cast<std::uint8_t>(999));
  }
  EXPECT_EQ(counter.allocations(), counter.deallocations());
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

// Capacity goes 30, 50, 80, 125 in the first three rounds. From then on an append of 30 to the
// emptied buffer satisfies 3 * 30 = 90 < 125, so a lack of back room is met by recentring to 62,
// and the capacity stays at 125.
TEST(SmallDevector, RecyclingOneBufferStopsGrowing) {
  Bytes v;
  auto payload = Iota(30);
  std::size_t capacity_after_warmup = 0;
  for (int round = 0; round < 200; ++round) {
    v.append(payload.data(), payload.size());
    const std::uint8_t header[3] = {1, 2, 3};
    v.prepend(header, 3);
    v.consume_front(33);
    if (round == 10) capacity_after_warmup = v.capacity();
  }
  EXPECT_EQ(v.capacity(), capacity_after_warmup);
}

TEST(SmallDevector, ClearToFrontRoomReusesTheBlockWithoutAllocating) {
  CountingAllocator counter;
  Bytes v = Placed(64, 0, 64);
  const std::uint8_t* const block = v.data();
  // The counter already includes the placement, so later checks compare with this snapshot.
  const auto allocations = counter.allocations();
  // 100 exceeds the capacity and is cut to 64, which leaves no back room.
  const std::size_t fronts[] = {16, 0, 64, 100};
  for (const std::size_t front : fronts) {
    SCOPED_TRACE(front);
    v.clear_to_front_room(front);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.front_room(), std::min<std::size_t>(front, 64));
    EXPECT_EQ(v.data(), block + v.front_room());
  }
  // With 16 in front, the 48 appended bytes fill the back exactly and the 16 prepended ones use up
  // the front, so all 64 bytes are reused without growth.
  v.clear_to_front_room(16);
  auto payload = Iota(48);
  v.append(payload.data(), payload.size());
  v.prepend(payload.data(), 16);
  EXPECT_EQ(v.data(), block);
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(counter.allocations(), allocations);
}

TEST(SmallDevector, MoveToFrontPutsAllTheRoomAtTheBack) {
  CountingAllocator counter;
  const struct {
    std::size_t begin, size;
  } cases[] = {{40, 10}, {40, 0}, {0, 10}, {10, 54}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    Bytes v = Placed(64, c.begin, c.size);
    // data() points at the content, so the front room is subtracted to get the start of the
    // buffer.
    const std::uint8_t* const block = v.data() - v.front_room();
    const auto allocations = counter.allocations();
    v.move_to_front();
    EXPECT_EQ(v.front_room(), 0u);
    EXPECT_EQ(v.back_room(), 64 - c.size);
    EXPECT_EQ(Contents(v), Iota(c.size));
    if (c.size != 0) {
      EXPECT_EQ(v.data(), block);
    }
    EXPECT_EQ(counter.allocations(), allocations);
  }
}

// The buffer is full, so push_back must allocate. The new block is requested before the old buffer
// or the offsets are touched, which is what leaves the ten bytes intact when the allocation fails.
TEST(SmallDevector, AllocationFailureThrowsAndKeepsContent) {
  Bytes v = Placed(10, 0, 10);
  CountingAllocator counter;
  counter.FailNextAllocations(1);
  EXPECT_THROW(v.push_back(1), std::bad_alloc);
  EXPECT_EQ(Contents(v), Iota(10));
}

// Requests so large that the growth arithmetic would wrap (3 x size, or
// end + n) must be refused before any buffer is touched, not turned into a
// small allocation that is then written far past its end.
TEST(SmallDevector, OversizedRequestsAreRefusedAndChangeNothing) {
  constexpr std::size_t kMax = SIZE_MAX;
  struct Case {
    const char* name;
    bool front;
    std::size_t n;
  };
  // With n = kMax / 3 + 1, 3 * (10 + n) would wrap to 32, pass as sparse and recentre without
  // making the room. With n = kMax - 50, end + n = 90 + n would wrap to a capacity of 39.
  const Case cases[] = {
      {"back, 3 x n wraps to below the capacity", false, kMax / 3 + 1},
      {"back, end + n wraps", false, kMax - 50},
      {"back, largest request", false, kMax},
      {"back, one past max_size", false, Bytes::max_size() + 1},
      {"front, 3 x n wraps to below the capacity", true, kMax / 3 + 1},
      {"front, n + capacity wraps", true, kMax - 50},
      {"front, largest request", true, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes v = Placed(100, 80, 10);
    CountingAllocator counter;
    if (c.front) {
      // The exception must come before begin is lowered by n, or the offsets checked below would
      // already be wrong.
      EXPECT_THROW(v.extend_front(c.n), std::length_error);
    } else {
      EXPECT_THROW(v.extend_back(c.n), std::length_error);
    }
    EXPECT_EQ(counter.allocations(), 0);
    EXPECT_EQ(v.capacity(), 100u);
    EXPECT_EQ(v.begin_offset(), 80u);
    EXPECT_EQ(Contents(v), Iota(10));
  }
  // kMax - 1 + 2 wraps to 0, which would reserve nothing and still set begin to kMax - 1.
  EXPECT_THROW(Bytes(kMax - 1, 2, initial_capacity_tag{}), std::length_error);
  // Here the element count does not wrap but its size in bytes would: with 8-byte pointers, (kMax
  // / 4 + 3) * 8 comes to 16.
  EXPECT_THROW((small_devector<void*, 3>(3, kMax / 4, initial_capacity_tag{})),
               std::length_error);
}

// Regression: a range of the vector's own content, appended or prepended
// while the buffer grows or recentres, was read after it was freed or moved.
TEST(SmallDevector, AppendAndPrependOfItsOwnContent) {
  struct Case {
    const char* name;
    std::size_t capacity, begin, size;  // placement before the call
    bool prepend;
    std::size_t from, count;  // the range of its own content
  };
  const Case cases[] = {
      {"append all, grows", 10, 0, 10, false, 0, 10},
      {"append tail, grows", 12, 2, 10, false, 6, 4},
      {"append all, recentres", 100, 80, 20, false, 0, 20},
      {"prepend all, grows", 10, 0, 10, true, 0, 10},
      {"prepend head, grows", 12, 0, 10, true, 0, 3},
      {"prepend all, recentres", 100, 0, 20, true, 0, 20},
      {"append one, fits", 20, 0, 10, false, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllocator counter;  // frees poison nothing; the sanitizer does
    Bytes v = Placed(c.capacity, c.begin, c.size);
    std::vector<std::uint8_t> want = Contents(v);
    // Copied out before the call, because the call may free the buffer it describes, and separate
    // from `want`, because std::vector::insert must not be given iterators into the vector it
    // changes.
    const std::vector<std::uint8_t> range(want.begin() + c.from, want.begin() + c.from + c.count);
    if (c.prepend) {
      v.prepend(v.data() + c.from, c.count);
      want.insert(want.begin(), range.begin(), range.end());
    } else {
      v.append(v.data() + c.from, c.count);
      want.insert(want.end(), range.begin(), range.end());
    }
    EXPECT_EQ(Contents(v), want);
  }
  InlineBytes inline_bytes{1, 2, 3};
  // Six doublings turn 3 elements into 192. The step from 48 to 96 leaves the inline buffer for
  // the heap, so self-appending is tried from both kinds of storage.
  for (int i = 0; i < 6; ++i) inline_bytes.append(inline_bytes.data(), inline_bytes.size());
  ASSERT_EQ(inline_bytes.size(), 3u * 64u);
  // The pattern repeats every 3 elements: 190 % 3 = 1 holds a 2 and 191 % 3 = 2 holds a 3.
  EXPECT_EQ(inline_bytes[190], 2);
  // The last append left a full buffer of 192 with begin at 0, so this growth frees the very
  // buffer that the argument refers to.
  inline_bytes.push_front(inline_bytes[191]);
  EXPECT_EQ(inline_bytes[0], 3);
}

// Fitting in 64 bytes is not enough to stay inline when the front has no room: 50 bytes go to the
// heap because they fill more than a third of the buffer, while 21 bytes are recentred in place.
TEST(SmallDevectorInline, SmallContentStaysInline) {
  CountingAllocator counter;
  InlineBytes v;
  EXPECT_EQ(v.capacity(), 64u);
  EXPECT_TRUE(v.is_inline());
  auto content = Iota(40);
  v.append(content.data(), content.size());
  const std::uint8_t header[10] = {};
  v.prepend(header, 10);  // 3 * 50 >= 64: moves to the heap
  EXPECT_EQ(v.size(), 50u);
  EXPECT_EQ(std::vector<std::uint8_t>(v.begin() + 10, v.end()), content);

  InlineBytes w;
  w.append(content.data(), 20);
  w.push_front(0xee);  // 3 * 21 < 64: recentred, no allocation
  EXPECT_TRUE(w.is_inline());
  // Recentring puts the 20 bytes at 22, and the pushed byte takes the slot before them, 21.
  EXPECT_EQ(w.begin_offset(), (64u - 20u) / 2 - 1);
  EXPECT_EQ(w[0], 0xee);
}

TEST(SmallDevectorInline, FirstGrowthMovesToTheHeap) {
  CountingAllocator counter;
  InlineBytes v;
  auto content = Iota(64);
  v.append(content.data(), content.size());
  EXPECT_TRUE(v.is_inline());
  EXPECT_EQ(counter.allocations(), 0);
  // The inline buffer is exactly full, so one more byte forces the move to the heap; the inline
  // storage is part of the object and is not passed to Deallocate.
  v.push_back(65);
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v.capacity(), 64u + 32u + 5u);
  EXPECT_EQ(counter.last_allocation_size(), 101u);
  content.push_back(65);
  EXPECT_EQ(Contents(v), content);

  InlineBytes moved(std::move(v));
  EXPECT_EQ(Contents(moved), content);
  // The heap buffer went to `moved`, and the source points at its own inline storage again, ready
  // for use.
  EXPECT_TRUE(v.is_inline());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(v.size(), 0u);

  InlineBytes small{1, 2, 3};
  // Inline content cannot be handed over by pointer, as it lives inside the source object; the
  // bytes are copied and the new vector points at its own storage.
  InlineBytes moved_small(std::move(small));
  EXPECT_TRUE(moved_small.is_inline());
  EXPECT_EQ(Contents(moved_small), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quendalith::qsl
