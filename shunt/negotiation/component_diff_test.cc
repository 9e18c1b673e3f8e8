/*
 * Checks the diff formats from both ends: exact expected bytes for small inputs, exact failure at
 * short capacities, and round trips over randomly edited values up to about 1 MB. The wrapper that
 * turns a finder's blocks into records is tested with stub finders, and binary_v1's finder is
 * compared with a slow exhaustive cost computation. Diff and Apply carry the round trips: one
 * sizes the buffer to the capacity and trims it, the other validates before it allocates and
 * applies. Random tests use fixed seeds, so a failing round comes back on the next run.
 */
#include "shunt/negotiation/component_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "shunt/negotiation/diff_binary_v1.h"
#include "shunt/negotiation/diff_heuristic_v1.h"
#include "shunt/negotiation/diff_queue_v1.h"
#include "shunt/negotiation/diff_snake.h"
#include "shunt/negotiation/testing/diff.h"

namespace quendalith::diff {
namespace {

using shunt::ComponentDiffFormat;
using testing::Bytes;
using testing::Hex;
using testing::Size;
using testing::ToHex;

constexpr ComponentDiffFormat kBinary = ComponentDiffFormat::binary_v1;
constexpr ComponentDiffFormat kQueue = ComponentDiffFormat::queue_v1;
constexpr ComponentDiffFormat kHeuristic = ComponentDiffFormat::heuristic_v1;

// The buffer holds exactly the capacity under test and is cut to the written length on success. A
// failure is handed back rather than asserted, because several tests expect one.
Result<Bytes> Diff(ComponentDiffFormat format, const Bytes& old, const Bytes& neu,
                   std::uint32_t capacity) {
  Bytes out(capacity);
  Result<std::uint32_t> written =
      ComputeDiff(format, old.data(), Size(old), neu.data(), Size(neu), out.data(), capacity);
  if (!written.ok()) return written.error();
  out.resize(*written);
  return out;
}

// Applies diffs of all three formats under kBinary. That works because the format is only checked
// for being known and the records are read identically for each.
Bytes Apply(const Bytes& old, const Bytes& diff) {
  Result<std::uint32_t> size =
      ValidateDiffAndComputeSize(kBinary, old.data(), Size(old), diff.data(), Size(diff));
  EXPECT_TRUE(size.ok()) << size.error().message;
  // EXPECT_TRUE does not stop the function, so this return keeps the size of a rejected diff from
  // being read.
  if (!size.ok()) return {};
  Bytes out(*size);
  EXPECT_TRUE(ApplyDiff(kBinary, old.data(), Size(old), diff.data(), Size(diff), out.data()).ok());
  return out;
}

struct GoldenCase {
  ComponentDiffFormat format;
  const char* old_hex;
  const char* new_hex;
  const char* diff_hex;
};

constexpr const char* kDigitsLetters = "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66";
// The value above with two bytes put in front and one behind; the 16 bytes between are unchanged,
// so a diff can copy them as one block (10 hex).
constexpr const char* kDigitsLettersWrapped =
    "58 59 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 5a";
constexpr const char* kHalves = "30 31 32 33 34 35 36 37 41 42 43 44 45 46 47 48";
// The two eight-byte halves in the opposite order. Copies only move forward through the old value,
// so a diff can keep one half and must insert the other.
constexpr const char* kHalvesSwapped = "41 42 43 44 45 46 47 48 30 31 32 33 34 35 36 37";
constexpr const char* kSixteen = "61 62 63 64 65 66 67 68 31 32 33 34 35 36 37 38";
constexpr const char* kSixteenXX = "61 62 63 64 65 66 67 68 58 58 33 34 35 36 37 38";
constexpr const char* kHello = "68 65 6c 6c 6f 20 77 6f 72 6c 64";
constexpr const char* kWorldHello = "77 6f 72 6c 64 2c 20 68 65 6c 6c 6f";
constexpr const char* kQuad = "61 62 63 64 58 59 5a 57 61 62 63 64";
// Keeps only the middle four bytes of kQuad, with a new pair on each side.
constexpr const char* kQuadNew = "71 71 58 59 5a 57 71 71";

// Compares exact bytes, so a change in which records a format picks fails here even if the diff
// still applies. Each record is copy, skip and insert counts, then the inserted bytes. In the
// first case 00 02 00 skips two old bytes, and 02 00 01 63 copies the next two and adds 63. Old
// bytes left after the last record are simply dropped, as in the kQuad cases, whose last four are
// never mentioned.
TEST(ComponentDiff, EachFormatReproducesTheGoldenDiffs) {
  // The six- and eight-byte pairs show where a new record starts to pay. A record takes at least
  // three bytes, so a matching tail of three is inserted as literals (02 00 04 58 64 65 66), while
  // a matching tail of five is copied by a second record (05 00 00).
  const GoldenCase cases[] = {
      {kQueue, "78 78 61 62", "61 62 63", "00 02 00 02 00 01 63"},
      {kQueue, "", "61 62", "00 00 02 61 62"},
      {kQueue, "61 62", "61 62 63", "02 00 01 63"},
      {kQueue, "61 62 63 61 62", "61 62", "00 03 00 02 00 00"},
      {kQueue, "61 61 61", "61 61 61 61", "03 00 01 61"},
      {kQueue, "61", "62 63", "00 01 00 00 00 02 62 63"},
      {kHeuristic, "61 62 63 64 65 66", "61 62 58 64 65 66", "02 00 04 58 64 65 66"},
      {kHeuristic, "61 62 63 64 65 66 67 68", "61 62 58 64 65 66 67 68", "02 01 01 58 05 00 00"},
      {kHeuristic, kDigitsLetters, kDigitsLettersWrapped, "00 00 02 58 59 10 00 01 5a"},
      {kHeuristic, kSixteen, kSixteenXX, "08 02 02 58 58 06 00 00"},
      {kHeuristic, kHalves, kHalvesSwapped, "00 00 08 41 42 43 44 45 46 47 48 08 00 00"},
      {kHeuristic, kHello, kWorldHello, "00 00 07 77 6f 72 6c 64 2c 20 05 00 00"},
      {kHeuristic, kQuad, kQuadNew, "00 04 02 71 71 04 00 02 71 71"},
      {kBinary, kDigitsLetters, kDigitsLettersWrapped, "00 00 02 58 59 10 00 01 5a"},
      {kBinary, kSixteen, kSixteenXX, "08 02 02 58 58 06 00 00"},
      {kBinary, "61 62 63 64 65 66", "61 62 58 64 65 66", "02 00 04 58 64 65 66"},
      {kBinary, "61 62 63 64 65 66 67 68", "61 62 58 64 65 66 67 68", "02 01 01 58 05 00 00"},
      {kBinary, kHalves, kHalvesSwapped, "00 08 00 08 00 08 30 31 32 33 34 35 36 37"},
      {kBinary, kHello, kWorldHello, "00 06 00 05 00 07 2c 20 68 65 6c 6c 6f"},
      {kBinary, kQuad, kQuadNew, "00 04 02 71 71 04 00 02 71 71"},
  };
  for (const GoldenCase& c : cases) {
    // The leading :: picks GoogleTest's namespace; a plain testing would find the diff helpers'
    // namespace first.
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << ": " << c.old_hex << " -> "
                                      << c.new_hex);
    Bytes old = Hex(c.old_hex), neu = Hex(c.new_hex);
    Result<Bytes> diff = Diff(c.format, old, neu, 1000);
    ASSERT_TRUE(diff.ok()) << diff.error().message;
    // The expected text goes through Hex and back, so both sides are spelled the same way.
    EXPECT_EQ(ToHex(*diff), ToHex(Hex(c.diff_hex)));
    EXPECT_EQ(Apply(old, *diff), neu);
  }
}

TEST(ComponentDiff, CapacityIsNeverExceeded) {
  // The 9-byte binary_v1 diff needs capacity 9; every format fails below
  // its exact size and succeeds at it.
  Bytes old = Hex(kDigitsLetters), neu = Hex(kDigitsLettersWrapped);
  for (ComponentDiffFormat format : {kBinary, kQueue, kHeuristic}) {
    SCOPED_TRACE(static_cast<int>(format));
    Result<Bytes> full = Diff(format, old, neu, 1000);
    ASSERT_TRUE(full.ok());
    const auto exact = static_cast<std::uint32_t>(full->size());
    EXPECT_TRUE(Diff(format, old, neu, exact).ok());
    // Tries every smaller capacity, not just one less, so that running out of room is noticed at
    // any point in the records.
    for (std::uint32_t capacity = 0; capacity < exact; ++capacity) {
      Result<Bytes> short_diff = Diff(format, old, neu, capacity);
      ASSERT_FALSE(short_diff.ok()) << capacity;
      EXPECT_EQ(short_diff.error().message, "Not enough space in output buffer.");
    }
  }
}

// Stub finder that succeeds without finding a block: the wrapper must then insert everything after
// the common prefix.
std::optional<SnakeList> NoBlocks(const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                                  std::uint32_t, std::uint32_t, std::uint32_t) {
  return SnakeList{};
}

// Stub finder that reports failure. An absent list differs from the empty one above and must
// surface as an error.
std::optional<SnakeList> GiveUp(const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                                std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::nullopt;
}

// Pins down the record the wrapper writes for the common prefix. With an empty block list, a
// shared prefix of two and two new bytes give 02 00 02 41 42. The empty new value passes even with
// GiveUp and no capacity, so its diff is zero bytes long and does not depend on the finder.
TEST(DiffSnakeWrapper, EncodesPrefixAndFinderBlocks) {
  struct Case {
    const char* name;
    SnakeFinder finder;
    Bytes old;
    Bytes neu;
    std::uint32_t capacity;
    const char* expected;  // nullptr: fails for lack of room
  };
  Bytes six = Hex("61 62 63 64 65 66");
  // 128 is the smallest length whose varint takes two bytes (80 01), so the whole record needs
  // four bytes, exactly the capacity of the passing case.
  Bytes long_prefix(128, 7);
  const Case cases[] = {
      {"equal values", &NoBlocks, six, six, 100, "06 00 00"},
      {"equal values, capacity 2", &NoBlocks, six, six, 2, nullptr},
      {"old empty", &NoBlocks, {}, Hex("78 79 7a"), 100, "00 00 03 78 79 7a"},
      {"new a prefix of old", &NoBlocks, six, Hex("61 62 63"), 100, "03 00 00"},
      {"new empty, capacity 0", &GiveUp, six, {}, 0, ""},
      {"capacity 0", &NoBlocks, six, Hex("41"), 0, nullptr},
      {"two-byte prefix varint, capacity 1", &NoBlocks, long_prefix, long_prefix, 1, nullptr},
      {"two-byte prefix varint", &NoBlocks, long_prefix, long_prefix, 4, "80 01 00 00"},
      {"finder gives up", &GiveUp, six, Hex("41 42"), 100, nullptr},
      {"empty block list", &NoBlocks, six, Hex("61 62 41 42"), 100, "02 00 02 41 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.capacity);
    Result<std::uint32_t> written = ComputeDiffSnakeWrapper(
        c.finder, c.old.data(), Size(c.old), c.neu.data(), Size(c.neu), out.data(), c.capacity);
    // A null pointer means failure, while an empty string means success with nothing written; the
    // two must stay distinct.
    if (c.expected == nullptr) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().message, "Not enough space in output buffer.");
      continue;
    }
    ASSERT_TRUE(written.ok());
    out.resize(*written);
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.expected)));
  }
}

TEST(DiffSnakeWrapper, FailsAtOnceWhenTheAddedBytesCannotFit) {
  // new rest exceeds old rest by more than the room: the budget would wrap.
  static int calls = 0;
  // Captures nothing, so the unary plus below can turn it into a plain function pointer; the
  // counter is static for that reason.
  auto counting = [](const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                     std::uint32_t, std::uint32_t) -> std::optional<SnakeList> {
    ++calls;
    return SnakeList{};
  };
  Bytes old = Hex("41"), neu(100, 0x42);
  Bytes out(10);
  Result<std::uint32_t> r = ComputeDiffSnakeWrapper(SnakeFinder(+counting), old.data(), 1,
                                                    neu.data(), 100, out.data(), 10);
  ASSERT_FALSE(r.ok());
  // The values share no prefix, and 100 new bytes against one old byte leave at least 99 to insert
  // into 10. The refusal must come before the finder is called at all.
  EXPECT_EQ(calls, 0);
}

// In each case listed the budget stays within new_size, and zero effort yields zero. The last two
// checks cover the other formats: a new size of 0 must give 0 rather than wrap around, and 9 gives
// 8.
TEST(BinaryV1, RecommendOutputSizeFollowsTheWorkEstimate) {
  struct Case {
    std::uint32_t old_size, new_size;
    double effort;
    std::uint32_t expected;
  };
  const Case cases[] = {{10000, 10000, 5.0, 612}, {10000, 12000, 5.0, 1612},
                        {12000, 10000, 5.0, 0},   {0, 50, 5.0, 50},
                        {100, 100, 5.0, 100},     {1000, 100000, 5.0, 50125},
                        {100, 100, 0.0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(binary_v1::RecommendOutputSize(c.old_size, c.new_size, c.effort), c.expected)
        << c.old_size << " " << c.new_size;
  }
  EXPECT_EQ(queue_v1::RecommendOutputSize(5, 0, 1.0), 0u);
  EXPECT_EQ(heuristic_v1::RecommendOutputSize(5, 9, 1.0), 8u);
}

// Cheapest cost of turning a into b: 1 per byte dropped or added, 6 per
// block of one or more equal bytes taken as one move.
std::uint32_t OracleCost(const Bytes& a, const Bytes& b) {
  // Entry c[x][y] is the cheapest cost of turning the first x bytes of a into the first y bytes of
  // b, built from smaller prefixes. The origin stays 0.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::uint32_t>> c(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t x = 0; x <= n; ++x) {
    for (std::size_t y = 0; y <= m; ++y) {
      if (x == 0 && y == 0) continue;
      std::uint32_t best = UINT32_MAX;
      if (x > 0) best = std::min(best, c[x - 1][y] + 1);
      if (y > 0) best = std::min(best, c[x][y - 1] + 1);
      // Tries every equal block ending at this point, stopping at the first mismatch. The min
      // bound is tested first, so the indices cannot go below zero. Three equal bytes break even:
      // a block costs 6, as do three drops and three adds.
      for (std::size_t k = 1; k <= std::min(x, y) && a[x - k] == b[y - k]; ++k) {
        best = std::min(best, c[x - k][y - k] + 6);
      }
      c[x][y] = best;
    }
  }
  return c[n][m];
}

// Prices a finder's result by the oracle's rules while checking that it is usable: blocks are
// non-empty, ordered and non-overlapping in both values, and equal byte for byte.
std::uint32_t PathCost(const Bytes& a, const Bytes& b, const SnakeList& snakes) {
  std::uint32_t covered = 0;
  std::uint32_t old_end = 0, new_end = 0;
  for (const Snake<unsigned int>& s : snakes) {
    EXPECT_GE(s.old_position, old_end);
    EXPECT_GE(s.new_position, new_end);
    EXPECT_GE(s.length, 1u);
    for (std::uint32_t k = 0; k < s.length; ++k) {
      EXPECT_EQ(a[s.old_position + k], b[s.new_position + k]);
    }
    old_end = s.old_position + s.length;
    new_end = s.new_position + s.length;
    covered += s.length;
  }
  // Uncovered bytes of a are dropped and those of b are added, at 1 each, plus 6 per block. The
  // temporary Bytes only serves to pass the block count through Size.
  return Size(a) - covered + Size(b) - covered + 6 * Size(Bytes(snakes.size()));
}

// Compares costs rather than block lists, since different lists can be equally cheap. A small
// alphabet of two to four letters makes competing matches frequent.
TEST(BinaryV1, FinderCostEqualsBruteForceMinimum) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t alphabet = 2 + rng() % 3;
    Bytes a(4 + rng() % 20), b(4 + rng() % 20);
    for (auto& v : a) v = static_cast<std::uint8_t>('a' + rng() % alphabet);
    // About half the rounds edit a copy of a, which gives long matches; the others use unrelated
    // content.
    if (rng() % 2) {
      b = a;
      for (int e = 0; e < 3; ++e) {
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>('a' + rng() % alphabet);
      }
      // The inserted letter lies outside the alphabet, so it can never match and must be paid for
      // as an added byte.
      if (rng() % 2) b.insert(b.begin() + rng() % b.size(), 'z');
    } else {
      for (auto& v : b) v = static_cast<std::uint8_t>('a' + rng() % alphabet);
    }
    SCOPED_TRACE(ToHex(a) + " -> " + ToHex(b));
    // Both values have at most 23 bytes, so replacing everything costs at most 46; the bound of
    // 1000 never makes the finder give up.
    std::optional<SnakeList> snakes = binary_v1::detail::modified_myers_linear::ComputeSnakesImpl(
        a.data(), Size(a), b.data(), Size(b), 3, 1000);
    ASSERT_TRUE(snakes.has_value());
    EXPECT_EQ(PathCost(a, b, *snakes), OracleCost(a, b));
  }
}

// Keeping one eight-byte half costs 6 for the block, 8 dropped and 8 added, so the cheapest cost
// is 22. The bound is inclusive: 22 succeeds and 21 does not.
TEST(BinaryV1, GivesUpWhenTheBoundIsBelowTheCheapestCost) {
  Bytes a = Hex(kHalves), b = Hex(kHalvesSwapped);
  const std::uint32_t cheapest = OracleCost(a, b);
  using binary_v1::detail::modified_myers_linear::ComputeSnakesImpl;
  EXPECT_TRUE(ComputeSnakesImpl(a.data(), 16, b.data(), 16, 3, cheapest).has_value());
  EXPECT_FALSE(ComputeSnakesImpl(a.data(), 16, b.data(), 16, 3, cheapest - 1).has_value());
}

enum class Edit { kRandom, kAppend, kShift, kSwap, kReplace };

// Returns an edited copy of old and must cope with an empty one. Some edits can leave the value
// unchanged, for example a swap of fewer than two bytes.
Bytes Mutate(const Bytes& old, Edit edit, std::mt19937& rng) {
  Bytes neu = old;
  const std::size_t n = old.size();
  switch (edit) {
    case Edit::kRandom:
      // The limit is drawn anew on each pass, so there is at least one edit and at most eight,
      // with low counts more likely.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k) {
        // The position comes from the old length, but earlier edits may have shortened the copy;
        // hence the checks against neu.size() below.
        const std::size_t at = n ? rng() % n : 0;
        switch (rng() % 3) {
          case 0:
            if (at < neu.size()) neu[at] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            neu.insert(neu.begin() + std::min(at, neu.size()), static_cast<std::uint8_t>(rng()));
            break;
          default:
            if (at < neu.size()) neu.erase(neu.begin() + at);
        }
      }
      break;
    case Edit::kAppend:
      for (int k = 0; k < 1 + static_cast<int>(rng() % 40); ++k) neu.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case Edit::kShift: {
      // Drops up to a quarter from the front, 0 to 25 bytes for a length of 100, and adds as many
      // at the end, so the length stays the same while the rest moves.
      const std::size_t drop = n ? rng() % (n / 4 + 1) : 0;
      neu.erase(neu.begin(), neu.begin() + drop);
      for (std::size_t k = 0; k < drop; ++k) neu.push_back(static_cast<std::uint8_t>(rng()));
      break;
    }
    case Edit::kSwap:
      if (n >= 2) {
        // Lies between 1 and n - 1, so both parts are non-empty and the rotation really moves
        // bytes.
        const std::size_t mid = 1 + rng() % (n - 1);
        std::rotate(neu.begin(), neu.begin() + mid, neu.end());
      }
      break;
    case Edit::kReplace:
      for (auto& v : neu) v = static_cast<std::uint8_t>(rng());
      // The new length runs from 0 to n + 1, which covers an empty result and one longer than the
      // old value; a byte gained here is zero.
      neu.resize(rng() % (n + 2));
      break;
  }
  return neu;
}

// Round trip for each size, edit and format. With generous room a diff must succeed; with the
// recommended budget it may fail, but one that is produced must restore the value too.
TEST(ComponentDiff, AppliedDiffRestoresTheNewValue) {
  std::mt19937 rng(99);
  const std::uint32_t sizes[] = {0, 1, 2, 5, 17, 100, 1000, 10000, 100000, 1u << 20};
  for (std::uint32_t size : sizes) {
    for (Edit edit : {Edit::kRandom, Edit::kAppend, Edit::kShift, Edit::kSwap, Edit::kReplace}) {
      // Large values once, and 1 MB for scattered edits only: keeps the
      // sanitizer run short.
      if (size > 100000 && edit != Edit::kRandom) continue;
      const int rounds = size >= 100000 ? 1 : 6;
      for (int round = 0; round < rounds; ++round) {
        Bytes old(size);
        // Low-entropy content so that blocks repeat and the finders work.
        for (auto& v : old) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3);
        Bytes neu = Mutate(old, edit, rng);
        for (ComponentDiffFormat format : {kBinary, kQueue, kHeuristic}) {
          SCOPED_TRACE(::testing::Message() << "size " << size << " edit " << static_cast<int>(edit)
                                            << " format " << static_cast<int>(format));
          // Capacity of the new value plus record overhead: every format fits.
          // binary_v1's search grows with the room, so large values get the
          // recommended budget only.
          if (format != kBinary || size <= 1000) {
            // heuristic_v1 is not cost-aware: small blocks may cost more than
            // they save, so give it room beyond the value's size.
            Result<Bytes> diff = Diff(format, old, neu, 4 * Size(neu) + 64);
            ASSERT_TRUE(diff.ok()) << diff.error().message;
            ASSERT_EQ(Apply(old, *diff), neu);
          }
          // With the recommended budget a diff, when made, is shorter.
          Result<std::uint32_t> budget = RecommendOutputSize(format, Size(old), Size(neu), 5.0);
          ASSERT_TRUE(budget.ok());
          Result<Bytes> small = Diff(format, old, neu, *budget);
          if (small.ok()) {
            // An empty new value has an empty diff; raising the limit to 1 lets 0 bytes pass the
            // strict comparison.
            EXPECT_LT(small->size(), std::max<std::size_t>(neu.size(), 1));
            ASSERT_EQ(Apply(old, *small), neu);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quendalith::diff
