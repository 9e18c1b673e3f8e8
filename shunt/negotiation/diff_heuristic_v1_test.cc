// heuristic_v1's output bytes are pinned: peers and stored diffs may rely on
// them, and the block finder is tuned for speed without changing a byte. Each
// case (a hand-picked pair, a seeded random one from empty to 256 KB, or
// protobuf-like component records up to 1 MB) records the length and FNV-1a
// hash of the diff made by the unoptimised finder. A changed byte fails here; every diff must also apply back.
//
// To regenerate after a deliberate change of output (which breaks peers):
//   QW_PRINT_PINNED_DIFFS=1
//   build/asan/shunt/negotiation/shunt_negotiation_tests
//     --gtest_filter='HeuristicV1Pinned.*'
// and put the printed rows in testing/heuristic_v1_pinned.inc.
#include "shunt/negotiation/diff_heuristic_v1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <iterator>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "shunt/negotiation/component_diff.h"
#include "shunt/negotiation/diff_greedy_blocks.h"
#include "shunt/negotiation/testing/component_records.h"
#include "shunt/negotiation/testing/diff.h"
#include "shunt/negotiation/testing/greedy_blocks_reference.h"
#include "shunt/negotiation/testing/pinned_diff_cases.h"

namespace quendalith::diff {
namespace {

using testing::Bytes;
using testing::Size;

struct Pinned {
  const char* name;
  std::uint32_t length;
  std::uint64_t hash;
};

const std::vector<Pinned> kPinned = {
#include "shunt/negotiation/testing/heuristic_v1_pinned.inc"
};

// Built once: the large pairs take a while under the sanitizers.
const std::vector<testing::DiffCase>& Cases() {
  static const std::vector<testing::DiffCase> cases = testing::PinnedDiffCases();
  return cases;
}

std::uint64_t Fnv1a(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Room for any diff: every byte a literal plus the record varints.
Bytes Diff(const Bytes& old, const Bytes& neu) {
  const std::uint32_t capacity = 2 * Size(neu) + 64;
  Bytes out(capacity);
  Result<std::uint32_t> written =
      heuristic_v1::ComputeDiff(old.data(), Size(old), neu.data(), Size(neu), out.data(), capacity);
  EXPECT_TRUE(written.ok());
  out.resize(written.ok() ? *written : 0);
  return out;
}

TEST(HeuristicV1Pinned, DiffBytesMatchTheRecordedOutput) {
  const std::vector<testing::DiffCase>& cases = Cases();
  const bool print = std::getenv("QW_PRINT_PINNED_DIFFS") != nullptr;
  if (!print) {
    ASSERT_EQ(cases.size(), kPinned.size());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const testing::DiffCase& c = cases[i];
    const Bytes diff = Diff(c.old_value, c.new_value);
    if (print) {
      std::printf("    {\"%s\", %zu, 0x%016llxull},\n", c.name.c_str(), diff.size(),
                  static_cast<unsigned long long>(Fnv1a(diff)));
      continue;
    }
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name, kPinned[i].name);
    EXPECT_EQ(diff.size(), kPinned[i].length);
    EXPECT_EQ(Fnv1a(diff), kPinned[i].hash);
  }
}

// Pairs whose first block is followed, in old and in new, by common runs
// that start one byte before the block ends (so they begin at the first old
// and the first new position of what is left to its right), of equal or
// different lengths, with or without a common prefix and a common tail.
std::vector<std::pair<Bytes, Bytes>> CrossingCases() {
  std::mt19937 random(7);
  auto bytes = [&](std::size_t size) {
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  };
  auto append = [](Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); };
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (int c = 0; c < 24; ++c) {
    const Bytes block = bytes(60 + random() % 80);
    const Bytes u = bytes(20 + random() % 50);
    const Bytes v = bytes(c % 2 == 1 ? u.size() : 20 + random() % 50);
    const Bytes old_gap = bytes(random() % 30);
    const Bytes new_gap = bytes(random() % 30);
    Bytes old = bytes(c % 3 == 0 ? 0 : 5 + random() % 20);
    Bytes neu = old;
    if (!neu.empty()) neu[0] ^= 1;
    const std::uint8_t last = block.back();
    append(old, block);
    append(old, u);
    append(old, old_gap);
    old.push_back(last);
    append(old, v);
    append(neu, block);
    append(neu, v);
    append(neu, new_gap);
    neu.push_back(last);
    append(neu, u);
    if (c % 4 == 1) {
      const Bytes tail = bytes(7);
      append(old, tail);
      append(neu, tail);
      neu.back() ^= 3;
    }
    cases.emplace_back(std::move(old), std::move(neu));
  }
  return cases;
}

// Recorded from the unoptimised finder, as the pinned table.
const std::pair<std::uint32_t, std::uint64_t> kCrossingPinned[] = {
    {71, 0x6cff67200e47e329ull},
    {73, 0x9326e2d3ebf77531ull},
    {53, 0x48e53e4766907375ull},
    {33, 0x4196e07f42effb25ull},
    {70, 0xb5654a417a282736ull},
    {52, 0x185a9a7ba17b2b40ull},
    {36, 0xd0cd7bb0883a8169ull},
    {74, 0xe8a9722cb226b717ull},
    {76, 0xfbda3eec5443a150ull},
    {79, 0xde505807aa4e9f80ull},
    {48, 0x54c698e721300ecbull},
    {92, 0x7bde9ec371c56df3ull},
    {84, 0x29412864e10d3e21ull},
    {90, 0x6e90ec91e723d230ull},
    {61, 0x529180390c86ee56ull},
    {49, 0x3e892081de4bb74eull},
    {66, 0x1f92cdfc63478dfdull},
    {71, 0xc3f09a7a72cc5d08ull},
    {61, 0xc998aa59118beb63ull},
    {102, 0xb8b9aedc6b4f1f7dull},
    {78, 0xf7f81f56569e54b5ull},
    {101, 0x049be79c300a9147ull},
    {73, 0xdfbec2848909587aull},
    {68, 0xc91a1ac7bbbe7c6full},
};

// The first block splits each pair; what is left to its right starts with
// two runs that the search holds back while the block's own run goes on
// past its end, and must take up again in their place in suffix order
// (their lengths tie in every other case).
TEST(HeuristicV1Pinned, RunsStartingAtTheBlockEndKeepTheRecordedOutput) {
  const std::vector<std::pair<Bytes, Bytes>> cases = CrossingCases();
  ASSERT_EQ(cases.size(), std::size(kCrossingPinned));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes diff = Diff(cases[i].first, cases[i].second);
    EXPECT_EQ(diff.size(), kCrossingPinned[i].first);
    EXPECT_EQ(Fnv1a(diff), kCrossingPinned[i].second);
  }
}

// Every allocation of a diff fails in turn, then all of them: the call
// reports an error, throws std::bad_alloc from a container, or gives a diff
// that applies back (a failed search sends literals); nothing leaks. Also
// for an old value much longer than the new, whose pair tables take a
// block of their own.
TEST(HeuristicV1, SurvivesEachAllocationFailing) {
  std::mt19937 random(11);
  Bytes long_old(3000);
  for (auto& b : long_old) b = static_cast<std::uint8_t>(random());
  Bytes slice(long_old.begin() + 1000, long_old.begin() + 1400);
  slice[200] ^= 0x5a;
  const std::pair<Bytes, Bytes> pairs[] = {CrossingCases()[5], {long_old, slice}};
  for (const auto& [old, neu] : pairs) {
    SCOPED_TRACE(old.size());
    const std::uint32_t capacity = 2 * Size(neu) + 64;
    Bytes out(capacity);
    std::int64_t allocations = 0;
    {
      testing_support::CountingAllocator counting;
      ASSERT_TRUE(heuristic_v1::ComputeDiff(old.data(), Size(old), neu.data(), Size(neu),
                                            out.data(), capacity)
                      .ok());
      allocations = counting.allocations();
    }
    ASSERT_GT(allocations, 3);
    for (std::int64_t failing = 0; failing <= allocations; ++failing) {
      SCOPED_TRACE(failing);
      testing_support::CountingAllocator counting;
      const std::int64_t before = counting.outstanding_bytes();
      if (failing == 0) {
        counting.FailNextAllocations(1 << 30);
      } else {
        counting.FailAllocationNumber(failing);
      }
      try {
        Result<std::uint32_t> written = heuristic_v1::ComputeDiff(
            old.data(), Size(old), neu.data(), Size(neu), out.data(), capacity);
        if (written.ok()) {
          const Bytes diff(out.begin(), out.begin() + *written);
          Result<std::uint32_t> size =
              ValidateDiffAndComputeSize(old.data(), Size(old), diff.data(), Size(diff));
          ASSERT_TRUE(size.ok());
          Bytes restored(*size);
          ApplyDiff(old.data(), Size(old), diff.data(), Size(diff), restored.data());
          EXPECT_EQ(restored, neu);
        }
      } catch (const std::bad_alloc&) {
      }
      EXPECT_EQ(counting.outstanding_bytes(), before);
    }
  }
}

// Pairs beyond the pinned ones, small enough for the earlier search:
// records with edits at other spacings, and bytes where runs of 20 to 60
// bytes recur many times (around the length the search looks for first),
// few-letter texts and short periods, so that regions' best blocks fall on
// either side of that length, tie, and cross groups of every size.
std::vector<std::pair<Bytes, Bytes>> SearchCases() {
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    testing::ComponentRecords records(100 + seed);
    const std::size_t size = 2000 + seed * 1300;
    const std::uint32_t spacing = 200 + 90 * seed;
    cases.push_back(records.Pair(size, testing::RecordEdits::kScattered, spacing));
    cases.push_back(records.Pair(size, testing::RecordEdits::kClustered, spacing));
  }
  for (std::uint32_t seed = 0; seed < 48; ++seed) {
    testing::PinnedRandom random(1000 + seed);
    const std::uint32_t size = 500 + random.Below(12000);
    const std::uint32_t alphabet = seed % 4 == 0 ? 2 + random.Below(3) : 256;
    Bytes old = testing::PinnedRandomBytes(random, size, 'a', alphabet);
    // A few chunks copied over several places of old.
    for (std::uint32_t c = 0, chunks = 1 + random.Below(6); c < chunks; ++c) {
      const std::uint32_t length = 20 + random.Below(41);
      const std::uint32_t from = random.Below(size - length);
      for (std::uint32_t copies = 2 + random.Below(8); copies > 0; --copies) {
        const std::uint32_t to = random.Below(size - length);
        std::copy_n(old.begin() + from, length, old.begin() + to);
      }
    }
    Bytes neu = testing::PinnedEdits(old, random, 50 + random.Below(800), 'a', alphabet);
    if (seed % 3 == 1) neu = testing::PinnedMoves(neu, random);
    cases.emplace_back(std::move(old), std::move(neu));
  }
  // Dense edits and moves: many regions whose longest match is cut by
  // their ends.
  for (std::uint32_t seed = 0; seed < 32; ++seed) {
    testing::PinnedRandom random(3000 + seed);
    const std::uint32_t alphabet = seed % 2 == 0 ? 4 : 256;
    const Bytes old = testing::PinnedRandomBytes(random, 1000 + random.Below(7000), 'a', alphabet);
    const Bytes moved = seed % 4 < 2 ? testing::PinnedMoves(old, random) : old;
    cases.emplace_back(old, testing::PinnedEdits(moved, random, 30 + random.Below(60), 'a', alphabet));
  }
  // Two letters: every region holds long runs of short equal substrings.
  for (std::uint32_t seed = 0; seed < 6; ++seed) {
    testing::PinnedRandom random(4000 + seed);
    const Bytes old = testing::PinnedRandomBytes(random, 8000 + 8000 * seed, 'a', 2);
    cases.emplace_back(old, testing::PinnedEdits(old, random, 60 + 20 * seed, 'a', 2));
  }
  // One letter in ten a 'b': chance repeats of 25 to 45 bytes throughout,
  // so groups of 32 or more reach over the ends of small regions, whose
  // best block there is cut short while a longer one below 32 lies inside.
  for (std::uint32_t seed = 0; seed < 8; ++seed) {
    testing::PinnedRandom random(5000 + seed);
    Bytes old(3000 + 1500 * seed);
    for (auto& b : old) b = random.Below(10) == 0 ? 'b' : 'a';
    cases.emplace_back(old, testing::PinnedEdits(old, random, 100, 'a', 2));
  }
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    testing::PinnedRandom random(2000 + seed);
    const Bytes period = testing::PinnedRandomBytes(random, 1 + random.Below(45), 'a', 3);
    Bytes old;
    while (old.size() < 3000 + 400 * seed) old.insert(old.end(), period.begin(), period.end());
    cases.emplace_back(old, testing::PinnedEdits(old, random, 100 + random.Below(400), 'a', 3));
  }
  return cases;
}

// Over every case, and each case's halves swapped in, the faster search
// finds the blocks the earlier one found, in the same order.
TEST(HeuristicV1Search, FindsTheBlocksOfTheEarlierSearch) {
  std::size_t compared = 0;
  for (const auto& [old, neu] : SearchCases()) {
    for (const bool swap : {false, true}) {
      const Bytes& a = swap ? neu : old;
      const Bytes& b = swap ? old : neu;
      if (a.empty() || b.empty()) continue;
      SCOPED_TRACE(testing::Size(a));
      SCOPED_TRACE(compared);
      const SnakeList found =
          heuristic_v1::detail::GreedyBlocks(a.data(), Size(a), b.data(), Size(b), 3);
      const SnakeList expected =
          testing::reference::GreedyBlocks(a.data(), Size(a), b.data(), Size(b), 3);
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(found.size(), expected.size());
      for (std::size_t k = 0; k < found.size(); ++k) {
        ASSERT_EQ(found[k], expected[k]) << "block " << k;
      }
      ++compared;
    }
  }
  EXPECT_GE(compared, 220u);
}

TEST(HeuristicV1Pinned, EveryPinnedDiffAppliesBack) {
  for (const testing::DiffCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes diff = Diff(c.old_value, c.new_value);
    Result<std::uint32_t> size =
        ValidateDiffAndComputeSize(c.old_value.data(), Size(c.old_value), diff.data(), Size(diff));
    ASSERT_TRUE(size.ok()) << size.error().message;
    ASSERT_EQ(*size, c.new_value.size());
    Bytes restored(*size);
    ApplyDiff(c.old_value.data(), Size(c.old_value), diff.data(), Size(diff), restored.data());
    EXPECT_EQ(restored, c.new_value);
  }
}

}  // namespace
}  // namespace quendalith::diff
