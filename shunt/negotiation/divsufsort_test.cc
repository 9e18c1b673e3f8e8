#include "shunt/negotiation/divsufsort.h"

#include <gtest/gtest.h>
#include <x86_64-linux-gnu/divsufsort.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace quendalith::diff {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t g_live_bytes = 0;
int g_allocations = 0;
int g_fail_at = -1;

void* CountingAllocate(std::size_t size) {
  if (g_allocations++ == g_fail_at) return nullptr;
  g_live_bytes += size;
  return std::malloc(size);
}

void CountingDeallocate(void* p, std::size_t size) {
  g_live_bytes -= size;
  std::free(p);
}

std::vector<std::int32_t> Sort(const Bytes& a, const Bytes& b) {
  std::vector<std::int32_t> sa(a.size() + b.size() + 1, -7);
  g_allocations = 0;
  EXPECT_EQ(divsufsort(a.data(), a.size(), b.data(), b.size(), sa.data(), &CountingAllocate,
                       &CountingDeallocate),
            0);
  EXPECT_EQ(g_live_bytes, 0u);
  if (sa.size() > 1) {
    EXPECT_GT(g_allocations, 0);
  }
  return sa;
}

// Symbols byte + 1 with the separator 0, shorter suffix first.
std::vector<std::int32_t> NaiveSort(const Bytes& a, const Bytes& b) {
  std::vector<int> t;
  for (std::uint8_t c : a) t.push_back(c + 1);
  t.push_back(0);
  for (std::uint8_t c : b) t.push_back(c + 1);
  std::vector<std::int32_t> sa(t.size());
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](std::int32_t x, std::int32_t y) {
    return std::lexicographical_compare(t.begin() + x, t.end(), t.begin() + y, t.end());
  });
  return sa;
}

TEST(DivSufSort, SmallCasesFollowTheSuffixOrder) {
  struct Case {
    Bytes a, b;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {{}, {}, {0}},
      {{0x61}, {}, {1, 0}},
      {{}, {0x61}, {0, 1}},
      {{0x61, 0x62}, {0x61, 0x62}, {2, 3, 0, 4, 1}},
      {{0x00, 0xff}, {0xff, 0x00}, {2, 4, 0, 1, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(Sort(c.a, c.b), c.expected);
}

TEST(DivSufSort, EqualsLibdivsufsortOnZeroFreeInputs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int alphabet = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 255 : 3));
    Bytes a(rng() % 300), b(rng() % 300);
    for (auto& v : a) v = static_cast<std::uint8_t>(1 + rng() % alphabet);
    for (auto& v : b) v = static_cast<std::uint8_t>(1 + rng() % alphabet);
    if (round % 5 == 0) b = a;  // repeats across the separator
    Bytes joined = a;
    joined.push_back(0);
    joined.insert(joined.end(), b.begin(), b.end());
    std::vector<std::int32_t> reference(joined.size());
    ASSERT_EQ(::divsufsort(joined.data(), reference.data(), static_cast<saidx_t>(joined.size())), 0);
    ASSERT_EQ(Sort(a, b), reference) << round;
  }
}

// Long texts recurse over several levels: random bytes, small alphabets,
// periodic texts and a Fibonacci word, halves joined as the diff joins old
// and new values.
TEST(DivSufSort, EqualsLibdivsufsortOnLongTexts) {
  std::mt19937 rng(5);
  std::vector<Bytes> texts;
  for (int alphabet : {255, 4, 2}) {
    Bytes text(60000);
    for (auto& v : text) v = static_cast<std::uint8_t>(1 + rng() % alphabet);
    texts.push_back(text);
  }
  // Random texts with repeats: a block of 40 bytes copied all over (names
  // repeat, the names after them soon differ), and one long block three
  // times over (names repeat with long runs after them).
  {
    Bytes text(60000);
    for (auto& v : text) v = static_cast<std::uint8_t>(1 + rng() % 255);
    for (std::size_t at = 1000; at + 40 < text.size(); at += 997) {
      std::copy(text.begin(), text.begin() + 40, text.begin() + static_cast<std::ptrdiff_t>(at));
    }
    texts.push_back(text);
    Bytes block(20000);
    for (auto& v : block) v = static_cast<std::uint8_t>(1 + rng() % 255);
    Bytes thrice;
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), block.begin(), block.end());
    texts.push_back(thrice);
  }
  for (int period : {1, 7, 1000}) {
    Bytes text(50000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(1 + i % period % 200);
    texts.push_back(text);
  }
  std::string a = "a", b = "ab";
  while (b.size() < 70000) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  texts.emplace_back(b.begin(), b.end());
  for (const Bytes& text : texts) {
    const std::size_t half = text.size() / 3;
    Bytes first(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(half));
    Bytes second(text.begin() + static_cast<std::ptrdiff_t>(half), text.end());
    Bytes joined = first;
    joined.push_back(0);
    joined.insert(joined.end(), second.begin(), second.end());
    std::vector<std::int32_t> reference(joined.size());
    ASSERT_EQ(::divsufsort(joined.data(), reference.data(), static_cast<saidx_t>(joined.size())), 0);
    ASSERT_EQ(Sort(first, second), reference) << text.size();
  }
}

// Above 2^23 symbols the first level reads a byte copy of the joined
// text, where the separator and a 0x00 byte are both stored as 0. Inputs of
// bytes 0 to 3 hold many 0x00 bytes; libdivsufsort sorts the same symbol
// text written out as bytes (byte + 1, 0 for the separator). Equal halves
// repeat across the separator. The second input starts with 20 zero bytes
// and the first holds the only run of 21, followed by the same bytes for a
// while and then by smaller ones: the LMS substring at the separator and
// the one at that run hold the same stored bytes, and only the separator
// tells them apart (ours sorts before, the other's continuation is smaller).
TEST(DivSufSort, EqualsLibdivsufsortAboveTheWideTextSize) {
  std::mt19937 rng(3);
  Bytes first(4200000);
  for (auto& v : first) v = static_cast<std::uint8_t>(rng() % 4);
  const std::size_t run = 2000000;
  std::fill(first.begin(), first.begin() + 20, 0);
  first[20] = 2;
  first[30] = 3;
  first[run - 1] = 2;
  std::fill(first.begin() + run, first.begin() + run + 21, 0);
  std::copy(first.begin() + 20, first.begin() + 30, first.begin() + run + 21);
  first[run + 31] = 1;
  const Bytes& second = first;
  Bytes joined;
  for (std::uint8_t v : first) joined.push_back(static_cast<std::uint8_t>(v + 1));
  joined.push_back(0);
  for (std::uint8_t v : second) joined.push_back(static_cast<std::uint8_t>(v + 1));
  std::vector<std::int32_t> reference(joined.size());
  ASSERT_EQ(::divsufsort(joined.data(), reference.data(), static_cast<saidx_t>(joined.size())), 0);
  ASSERT_EQ(Sort(first, second), reference);
}

TEST(DivSufSort, EqualsNaiveSortWhenInputsHoldZeroBytes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Bytes a(rng() % 60), b(rng() % 60);
    for (auto& v : a) v = static_cast<std::uint8_t>(rng() % 2 ? 0 : 0xff);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng() % 2);
    ASSERT_EQ(Sort(a, b), NaiveSort(a, b)) << round;
  }
  // Periodic and single-symbol texts stress the recursion.
  Bytes periodic(2000), same(777, 0x00);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>("abaab"[i % 5]);
  EXPECT_EQ(Sort(periodic, periodic), NaiveSort(periodic, periodic));
  EXPECT_EQ(Sort(same, same), NaiveSort(same, same));
}

TEST(DivSufSort, ReportsMissingOutputAndFailedAllocation) {
  Bytes a = {1, 2, 3};
  EXPECT_EQ(divsufsort(a.data(), 3, a.data(), 3, nullptr, &CountingAllocate, &CountingDeallocate), -1);
  std::vector<std::int32_t> sa(7);
  for (int fail = 0; fail < 4; ++fail) {
    g_allocations = 0;
    g_fail_at = fail;
    EXPECT_EQ(divsufsort(a.data(), 3, a.data(), 3, sa.data(), &CountingAllocate, &CountingDeallocate), -2);
    EXPECT_EQ(g_live_bytes, 0u);
  }
  g_fail_at = -1;
}

}  // namespace
}  // namespace quendalith::diff
