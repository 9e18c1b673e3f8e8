/*
 * Checks the linear-time array against a direct byte-by-byte comparison on 300 random pairs of
 * texts. A round sorts the suffixes with divsufsort, builds the array from that order, then
 * compares the entry at sa[k] with the naive prefix length of the suffixes ranked k - 1 and k. The
 * fixed seed makes a failing round repeatable.
 */
#include "shunt/negotiation/lcp_array.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundations/allocator.h"
#include "shunt/negotiation/induced_suffix_sort.h"

namespace quendalith::diff {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Common prefix of two suffixes of old + separator + new, by definition.
std::uint32_t NaiveLcp(const Bytes& joined, std::uint32_t separator, std::uint32_t x,
                       std::uint32_t y) {
  std::uint32_t h = 0;
  while (x + h < joined.size() && y + h < joined.size() && x + h != separator &&
         y + h != separator && joined[x + h] == joined[y + h]) {
    ++h;
  }
  return h;
}

TEST(PermutedLcpArray, HoldsTheCommonPrefixWithThePreviousSuffix) {
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 1 + random() % 60;
    const std::uint32_t m = 1 + random() % 60;
    // One to four letters keep the repeats long; with one letter, both texts are a single repeated
    // byte.
    const std::uint32_t alphabet = 1 + random() % 4;
    Bytes old(n), neu(m);
    for (auto& b : old) b = static_cast<std::uint8_t>('a' + random() % alphabet);
    for (auto& b : neu) b = static_cast<std::uint8_t>('a' + random() % alphabet);
    Bytes joined = old;
    // Only holds the separator's place: NaiveLcp stops there by position, not by value.
    joined.push_back(0);
    joined.insert(joined.end(), neu.begin(), neu.end());
    std::vector<std::uint32_t> sa(n + m + 1);
    ASSERT_EQ(divsufsort(old.data(), n, neu.data(), m, reinterpret_cast<std::int32_t*>(sa.data()),
                         &Allocator::Allocate, &Allocator::Deallocate),
              0);
    // No common prefix here can exceed 60, so an entry left unwritten at 12345 fails the
    // comparison.
    std::vector<std::uint32_t> plcp(sa.size(), 12345);
    BuildPermutedLcpArray(old.data(), n, neu.data(), m, sa.data(), plcp.data());
    EXPECT_EQ(plcp[sa[0]], 0u);
    for (std::size_t k = 1; k < sa.size(); ++k) {
      ASSERT_EQ(plcp[sa[k]], NaiveLcp(joined, n, sa[k - 1], sa[k]))
          << "round " << round << " rank " << k;
    }
  }
}

}  // namespace
}  // namespace quendalith::diff
