// heuristic_v1's output bytes are pinned: peers and stored diffs may rely on
// them, and the block finder is tuned for speed without changing a byte. Each
// case (a hand-picked pair or a seeded random one, from empty to 256 KB)
// records the length and FNV-1a hash of the diff made by the unoptimised
// finder. A changed byte fails here; every diff must also apply back.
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
#include <string>
#include <vector>

#include "shunt/negotiation/component_diff.h"
#include "shunt/negotiation/testing/diff.h"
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
