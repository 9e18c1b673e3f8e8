/*
 * Runs diffs through a DiffScratch and checks that keeping memory between them changes neither the
 * result nor the allocation accounting. Diff is the common path: given a holder it calls the
 * overload that borrows arrays, given null the one without, and the null result serves as the
 * reference. The counting allocator watches the memory from outside, and its figures are compared
 * with what the holder reports about itself.
 */
#include "shunt/negotiation/diff_scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "shunt/negotiation/component_diff.h"
#include "shunt/negotiation/testing/component_records.h"
#include "shunt/negotiation/testing/diff.h"
#include "shunt/negotiation/testing/json_text.h"
#include "shunt/negotiation/testing/pinned_diff_cases.h"

namespace quendalith::diff {
namespace {

using shunt::ComponentDiffFormat;
using testing::Bytes;
using testing::Size;

// The name only labels failures; the two values are read by the diffs and never changed.
struct Case {
  std::string name;
  Bytes old_value;
  Bytes new_value;
};

// Inputs of every shape the block search meets, growing, shrinking and
// growing again, so that each diff meets arrays a larger or a different
// one left behind.
std::vector<Case> BackToBackCases() {
  std::vector<Case> cases;
  auto json = [&](std::size_t size, std::uint32_t seed) {
    auto [old, neu] = testing::JsonText(seed).Pair(size, 700);
    cases.push_back({"json/" + std::to_string(size), std::move(old), std::move(neu)});
  };
  auto records = [&](std::size_t size, std::uint32_t seed, testing::RecordEdits edits) {
    auto [old, neu] = testing::ComponentRecords(seed).Pair(size, edits, 700);
    cases.push_back({"records/" + std::to_string(size), std::move(old), std::move(neu)});
  };
  auto random = [&](std::size_t size, std::uint32_t seed, std::uint32_t alphabet) {
    testing::PinnedRandom r(seed);
    Bytes old = testing::PinnedRandomBytes(r, static_cast<std::uint32_t>(size), 'a', alphabet);
    Bytes neu = testing::PinnedEdits(old, r, 300, 'a', alphabet);
    cases.push_back({"random/" + std::to_string(size) + "/" + std::to_string(alphabet),
                     std::move(old), std::move(neu)});
  };
  json(200000, 1);
  records(150000, 2, testing::RecordEdits::kScattered);
  json(30000, 3);
  random(90000, 4, 256);
  random(50000, 5, 2);
  // With no old bytes there is nothing to copy from, so all eight new bytes have to travel as
  // literals.
  cases.push_back({"empty old", {}, testing::PinnedText("abcdefgh")});
  cases.push_back({"tiny", testing::PinnedText("abcdefgh"), testing::PinnedText("abcxdefgh")});
  // The largest size comes late, so growth is also met by a holder that has already served smaller
  // inputs.
  records(250000, 6, testing::RecordEdits::kClustered);
  json(120000, 7);
  random(40000, 8, 4);
  return cases;
}

// A diff as the send cache makes it, through the entry point.
Bytes Diff(ComponentDiffFormat format, const Case& c, DiffScratch* scratch) {
  // Nine new bytes give a capacity of 82, and an empty value would still get 64. Both overloads
  // must be given the same capacity: the block finder's budget is derived from it, so a different
  // one could change the diff.
  const std::uint32_t capacity = 2 * Size(c.new_value) + 64;
  Bytes out(capacity);
  Result<std::uint32_t> written =
      scratch != nullptr
          ? ComputeDiff(format, c.old_value.data(), Size(c.old_value), c.new_value.data(),
                        Size(c.new_value), out.data(), capacity, *scratch)
          : ComputeDiff(format, c.old_value.data(), Size(c.old_value), c.new_value.data(),
                        Size(c.new_value), out.data(), capacity);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
  // bytes. A failed diff therefore goes on and comes back empty.
  EXPECT_TRUE(written.ok()) << c.name;
  out.resize(written.ok() ? *written : 0);
  return out;
}

// Whatever a kept block holds must not matter: each slot is filled with a
// pattern between diffs (and the holder's arrays are never cleared).
void Scribble(DiffScratch& scratch, std::uint8_t pattern) {
  // Only slots are reached here, not the loose blocks lent to the suffix sort. The capacity is the
  // rounded block size, so bytes past what the last diff asked for are overwritten too.
  for (int slot = 0; slot < DiffScratch::kSlotCount; ++slot) {
    const auto s = static_cast<DiffScratch::Slot>(slot);
    if (scratch.data(s) != nullptr) std::memset(scratch.data(s), pattern, scratch.capacity(s));
  }
}

TEST(DiffScratch, DiffsBackToBackOnOneHolderEqualThoseOfAFreshOne) {
  const std::vector<Case> cases = BackToBackCases();
  // binary_v1 keeps no arrays between diffs.
  for (ComponentDiffFormat format :
       {ComponentDiffFormat::heuristic_v1, ComponentDiffFormat::queue_v1}) {
    // A new holder for each format, so neither starts from arrays the other left.
    DiffScratch shared;
    int round = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " format " + std::to_string(static_cast<int>(format)));
      const Bytes fresh = Diff(format, c, nullptr);
      EXPECT_EQ(Diff(format, c, &shared), fresh);
      // The first case gets 0xff, the second 0x00, and so on. Read as signed integers the first
      // pattern is -1 and the second a plausible 0, so stale reads meet both an impossible and a
      // valid-looking index. The next diff runs directly on these bytes.
      Scribble(shared, round++ % 2 == 0 ? 0xff : 0x00);
      EXPECT_EQ(Diff(format, c, &shared), fresh);
    }
  }
}

// Large blocks, as the host record sees them (every scratch call reaches it).
constexpr std::size_t kLarge = 64 * 1024;

TEST(DiffScratch, KeepsItsArraysForTheNextDiffAndGivesThemBackWhenDestroyed) {
  testing_support::CountingAllocator counting;
  counting.CountAllocationsAbove(kLarge);
  // Baseline for the last check, taken before the holder exists.
  const std::int64_t outstanding = counting.outstanding_bytes();
  auto [old, neu] = testing::JsonText(11).Pair(300000, 700);
  const Case c{"json", std::move(old), std::move(neu)};
  auto [smaller_old, smaller_new] = testing::JsonText(12).Pair(200000, 700);
  const Case smaller{"smaller json", std::move(smaller_old), std::move(smaller_new)};
  {
    DiffScratch scratch;
    const Bytes first = Diff(ComponentDiffFormat::heuristic_v1, c, &scratch);
    EXPECT_GT(counting.large_allocations(), 0);
    // For a new value of 300,000 bytes the floor is 6,000,000, well under the default bound of 64
    // MiB, so trimming has no reason to give anything back.
    EXPECT_GT(scratch.kept_bytes(), 20 * c.new_value.size());
    EXPECT_LE(scratch.kept_bytes(), scratch.bound());
    // The checks below compare against this count, so a single further large allocation by a later
    // diff shows up.
    const std::int64_t made = counting.large_allocations();
    EXPECT_EQ(Diff(ComponentDiffFormat::heuristic_v1, c, &scratch), first);
    EXPECT_EQ(counting.large_allocations(), made) << "the same diff again took fresh arrays";
    Diff(ComponentDiffFormat::heuristic_v1, smaller, &scratch);
    EXPECT_EQ(counting.large_allocations(), made) << "a smaller diff took fresh arrays";
    // Runs last, on slots already sized by the other format, so its table has to fit a block that
    // is there.
    Diff(ComponentDiffFormat::queue_v1, c, &scratch);
    EXPECT_EQ(counting.large_allocations(), made) << "queue_v1 took fresh arrays";
  }
  // The inner scope has ended, so the destructor has released slots and loose blocks alike.
  EXPECT_EQ(counting.outstanding_bytes(), outstanding);
}

TEST(DiffScratch, KeepsNoMoreThanItsBoundBetweenDiffs) {
  testing_support::CountingAllocator counting;
  counting.CountAllocationsAbove(kLarge);
  const std::int64_t outstanding = counting.outstanding_bytes();
  auto [old, neu] = testing::JsonText(13).Pair(200000, 700);
  const Case c{"json", std::move(old), std::move(neu)};
  const Bytes fresh = Diff(ComponentDiffFormat::heuristic_v1, c, nullptr);
  // With bound 0 trimming goes on until no block is left; the other two bounds, 1 MiB and 3 MiB,
  // let some blocks stay.
  for (std::size_t bound : {std::size_t{0}, std::size_t{1} << 20, std::size_t{3} << 20}) {
    SCOPED_TRACE(bound);
    DiffScratch scratch(bound);
    // The second round starts from whatever trimming left, possibly some slots filled and others
    // empty, and must still give the same bytes.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Diff(ComponentDiffFormat::heuristic_v1, c, &scratch), fresh);
      EXPECT_LE(scratch.kept_bytes(), bound);
      // Equality, not just a limit: it fails if the holder miscounts a block, or if a diff leaves
      // memory out that the holder does not know of.
      EXPECT_EQ(static_cast<std::size_t>(counting.outstanding_bytes() - outstanding),
                scratch.kept_bytes());
    }
  }
  EXPECT_EQ(counting.outstanding_bytes(), outstanding);
}

// A diff whose arrays cannot grow still comes out (the search gives up and
// the middle travels as literals) and applies back; the holder keeps what
// it had, and the next diff, with memory, is the usual one.
TEST(DiffScratch, ArraysThatCannotGrowLeaveAWorkingDiffAndHolder) {
  auto [old, neu] = testing::JsonText(14).Pair(150000, 700);
  const Case c{"json", std::move(old), std::move(neu)};
  auto [small_old, small_new] = testing::JsonText(15).Pair(20000, 700);
  const Case small{"small json", std::move(small_old), std::move(small_new)};
  const Bytes fresh = Diff(ComponentDiffFormat::heuristic_v1, c, nullptr);
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "after a smaller diff" : "fresh holder");
    // Declared before the holder so that it is destroyed after it and still sees the holder's
    // blocks go back.
    testing_support::CountingAllocator counting;
    DiffScratch scratch;
    // Leaves small arrays behind, so the failure below can hit a slot that must grow instead of an
    // empty one.
    if (warm) Diff(ComponentDiffFormat::heuristic_v1, small, &scratch);
    const std::size_t kept = scratch.kept_bytes();
    counting.FailNextAllocationOf(kLarge, /*or_larger=*/true);
    const Bytes diff = Diff(ComponentDiffFormat::heuristic_v1, c, &scratch);
    EXPECT_EQ(counting.failures(), 1);
    // Shows that the failed allocation really reached the search; an equal diff would mean the
    // fallback was not exercised.
    EXPECT_NE(diff, fresh);
    // Reserve allocates the larger block before freeing the old one, so a failure costs the slot
    // nothing.
    EXPECT_GE(scratch.kept_bytes(), kept);
    Result<std::uint32_t> size =
        ValidateDiffAndComputeSize(ComponentDiffFormat::heuristic_v1, c.old_value.data(),
                                   Size(c.old_value), diff.data(), Size(diff));
    // Must stop here on failure, since the buffer below is sized from this result.
    ASSERT_TRUE(size.ok());
    Bytes applied(*size);
    ASSERT_TRUE(ApplyDiff(ComponentDiffFormat::heuristic_v1, c.old_value.data(),
                          Size(c.old_value), diff.data(), Size(diff), applied.data())
                    .ok());
    EXPECT_EQ(applied, c.new_value);
    EXPECT_EQ(Diff(ComponentDiffFormat::heuristic_v1, c, &scratch), fresh);
    // The count reaches 0 only if each block's size was added and subtracted alike.
    scratch.Release();
    EXPECT_EQ(scratch.kept_bytes(), 0u);
  }
}

}  // namespace
}  // namespace quendalith::diff
