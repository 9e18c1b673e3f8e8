/*
 * Checks how a byte sequence built from owned buffers and borrowed views keeps, joins and releases
 * its segments. Buffer identity is tested by comparing data addresses, and content by converting
 * results to std::vector through one helper. Segments are added first, then read back, and a
 * joining call on an rvalue comes last because it may consume the sequence.
 */
#include "foundations/flexible_sequence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundations/testing/counting_allocator.h"

namespace quendalith {
namespace {

using Sequence = FlexibleSequence<std::uint8_t>;
using Storage = Sequence::storage_t;

std::vector<std::uint8_t> ToStd(const Storage& s) { return {s.begin(), s.end()}; }

TEST(FlexibleSequence, OwnedSegmentsAreMovedNotCopied) {
  Storage a = {1, 2, 3};
  // Taken before the move, since `a` can't be relied on to report the address afterwards.
  const std::uint8_t* a_data = a.data();
  Sequence seq;
  seq.AddOwned(std::move(a));
  ASSERT_EQ(seq.segment_count(), 1u);
  EXPECT_EQ(seq.segments()[0].data(), a_data);
  EXPECT_TRUE(seq.IsOwned(0));

  // Growing the storage list must not invalidate earlier spans.
  for (int i = 0; i < 40; ++i) seq.AddOwned(Storage{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(seq.segments()[0].data(), a_data);
  // 3 bytes from the first segment plus 40 one-byte segments.
  EXPECT_EQ(seq.size(), 43u);

  Sequence moved(std::move(seq));
  EXPECT_EQ(moved.segments()[0].data(), a_data);
  // Segment 0 is {1, 2, 3}, so the loop's value i sits in segment i + 1, and the last one, 39, in
  // segment 40.
  EXPECT_EQ(moved.segments()[40][0], 39);
}

TEST(FlexibleSequence, JoinsOwnedAndViewedSegmentsInOrder) {
  const std::uint8_t outside[] = {10, 11};
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> owned;  // empty inner: a view of `outside`
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one owned", {{1, 2}}, {1, 2}},
      {"owned view owned", {{1}, {}, {2, 3}}, {1, 10, 11, 2, 3}},
      {"views only", {{}, {}}, {10, 11, 10, 11}},
  };
  for (const Case& c : cases) {
    Sequence seq;
    for (const auto& part : c.owned) {
      // An empty part selects the view, so this table can't describe an owned segment of length
      // zero.
      if (part.empty()) {
        seq.AddView(outside);
      } else {
        seq.AddOwned(Storage(part.begin(), part.end()));
      }
    }
    EXPECT_EQ(seq.has_segments(), !c.owned.empty()) << c.name;
    EXPECT_EQ(seq.size(), c.want.size()) << c.name;
    EXPECT_EQ(ToStd(seq.Joined()), c.want) << c.name;
    std::vector<std::uint8_t> out(seq.size());
    seq.CopyTo(out.data());
    EXPECT_EQ(out, c.want) << c.name;
    // Must stay the last use of `seq`: the checks above need its segments intact.
    EXPECT_EQ(ToStd(std::move(seq).Join()), c.want) << c.name;
  }
}

TEST(FlexibleSequence, JoinOfOneOwnedSegmentHandsItsBufferOver) {
  Storage a = {4, 5, 6};
  const std::uint8_t* a_data = a.data();
  Sequence seq;
  seq.AddOwned(std::move(a));
  Storage joined = std::move(seq).Join();
  EXPECT_EQ(joined.data(), a_data);
  EXPECT_FALSE(seq.has_segments());  // NOLINT(bugprone-use-after-move)
}

TEST(FlexibleSequence, ViewsAreNotOwned) {
  const std::uint8_t outside[] = {1};
  Sequence seq;
  seq.AddView(outside);
  seq.AddOwned(Storage{2});
  EXPECT_FALSE(seq.IsOwned(0));
  EXPECT_TRUE(seq.IsOwned(1));
  EXPECT_EQ(seq.segments()[0].data(), outside);
}

TEST(FlexibleSequence, FreesOwnedStorageThroughTheLibraryAllocator) {
  // Declared outside the block so that it still counts when `seq` is destroyed.
  testing_support::CountingAllocator counter;
  {
    Sequence seq;
    for (int i = 0; i < 10; ++i) seq.AddOwned(Storage(100, static_cast<std::uint8_t>(i)));
    // The ten payloads make exactly 1000 bytes, so the strict comparison also needs something
    // beyond them to be counted.
    EXPECT_GT(counter.outstanding_bytes(), 1000);
  }
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

}  // namespace
}  // namespace quendalith
