#include "shunt/negotiation/induced_suffix_sort.h"

#include <gtest/gtest.h>
#include <divsufsort.h>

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
int g_fail_from = -1;  // every allocation from this one on fails

std::size_t g_peak_bytes = 0;

void* CountingAllocate(std::size_t size) {
  const int at = g_allocations++;
  if (at == g_fail_at || (g_fail_from >= 0 && at >= g_fail_from)) return nullptr;
  g_live_bytes += size;
  g_peak_bytes = std::max(g_peak_bytes, g_live_bytes);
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

// libdivsufsort's order of the same symbol text: bytes up to 0xfe, each
// raised by one, 0 at the separator.
std::vector<std::int32_t> ReferenceSort(const Bytes& a, const Bytes& b) {
  Bytes joined;
  for (std::uint8_t c : a) joined.push_back(static_cast<std::uint8_t>(c + 1));
  joined.push_back(0);
  for (std::uint8_t c : b) joined.push_back(static_cast<std::uint8_t>(c + 1));
  std::vector<std::int32_t> reference(joined.size());
  EXPECT_EQ(::divsufsort(joined.data(), reference.data(), static_cast<saidx_t>(joined.size())), 0);
  return reference;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t size, int alphabet) {
  Bytes v(size);
  for (auto& c : v) c = static_cast<std::uint8_t>(rng() % alphabet);
  return v;
}

// `old` with a symbol changed every `gap` bytes or so, a block inserted and
// one erased: what the diff sorts, two halves alike but for a few places.
Bytes Edited(std::mt19937& rng, Bytes v, std::size_t gap, int alphabet) {
  if (v.empty()) return v;
  for (std::size_t i = 0; i < v.size() / gap; ++i) {
    std::uint8_t& c = v[rng() % v.size()];
    c = static_cast<std::uint8_t>((c + 1 + rng() % (alphabet - 1)) % alphabet);
  }
  const Bytes inserted = RandomBytes(rng, 16, alphabet);
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(rng() % v.size()), inserted.begin(),
           inserted.end());
  const std::size_t erase_at = rng() % (v.size() - 16);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(erase_at),
          v.begin() + static_cast<std::ptrdiff_t>(erase_at + 16));
  return v;
}

TEST(InducedSuffixSort, SmallCasesFollowTheSuffixOrder) {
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

TEST(InducedSuffixSort, EqualsLibdivsufsortOnZeroFreeInputs) {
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
TEST(InducedSuffixSort, EqualsLibdivsufsortOnLongTexts) {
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

// The first level reads a byte copy of the joined text, where the
// separator and a 0x00 byte are both stored as 0; above 2^23 symbols too. Inputs of
// bytes 0 to 3 hold many 0x00 bytes; libdivsufsort sorts the same symbol
// text written out as bytes (byte + 1, 0 for the separator). Equal halves
// repeat across the separator. The second input starts with 20 zero bytes
// and the first holds the only run of 21, followed by the same bytes for a
// while and then by smaller ones: the LMS substring at the separator and
// the one at that run hold the same stored bytes, and only the separator
// tells them apart (ours sorts before, the other's continuation is smaller).
TEST(InducedSuffixSort, EqualsLibdivsufsortAboveTheWideTextSize) {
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

TEST(InducedSuffixSort, EqualsNaiveSortWhenInputsHoldZeroBytes) {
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

// Old and new values nearly alike sort their reduced strings by groups
// of two whose order comes from the pair after them; alike but for edits
// every few bytes up to identical, over many symbols and over four, from
// tiny to several levels deep.
TEST(InducedSuffixSort, EqualsLibdivsufsortOnNearCopies) {
  std::mt19937 rng(13);
  for (std::size_t size : {1u, 2u, 17u, 300u, 5000u, 70000u}) {
    for (int alphabet : {255, 4}) {
      for (std::size_t gap : {std::size_t{30}, std::size_t{1000}, std::size_t{1} << 30}) {
        const Bytes old = RandomBytes(rng, size, alphabet);
        const Bytes neu = gap > size ? old : Edited(rng, old, gap, alphabet);
        ASSERT_EQ(Sort(old, neu), ReferenceSort(old, neu)) << size << " " << alphabet << " " << gap;
      }
    }
  }
  // Three copies and a copy shifted by a byte.
  const Bytes block = RandomBytes(rng, 20000, 255);
  Bytes twice = block;
  twice.insert(twice.end(), block.begin(), block.end());
  ASSERT_EQ(Sort(block, twice), ReferenceSort(block, twice));
  const Bytes shifted(block.begin() + 1, block.end());
  ASSERT_EQ(Sort(block, shifted), ReferenceSort(block, shifted));
}

// Texts whose reduced string fills half of SA (a high symbol between
// random low ones makes every other position LMS): the direct sort's
// table then comes from the hooks. Groups of repeated first names just
// within and just beyond the direct sort's limit of 32, and of equal names
// whose followers tie for long (period 2 and 3 inside random text).
TEST(InducedSuffixSort, EqualsLibdivsufsortAroundTheDirectSortLimits) {
  std::mt19937 rng(17);
  std::vector<Bytes> texts;
  for (std::size_t size : {2000u, 80000u}) {
    Bytes alternating(size);
    for (std::size_t i = 0; i < size; ++i) {
      alternating[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 0xfe : rng() % 200);
    }
    texts.push_back(alternating);
  }
  for (int copies : {32, 33, 64}) {
    Bytes text = RandomBytes(rng, 40000, 255);
    const Bytes word = RandomBytes(rng, 12, 255);
    for (int i = 0; i < copies; ++i) {
      std::copy(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(500 * i + 7));
    }
    texts.push_back(text);
  }
  for (int period : {2, 3}) {
    Bytes text = RandomBytes(rng, 30000, 255);
    for (std::size_t i = 10000; i < 14000; ++i) text[i] = static_cast<std::uint8_t>(40 + i % period);
    texts.push_back(text);
  }
  for (const Bytes& text : texts) {
    const std::size_t half = text.size() / 2;
    const Bytes first(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(half));
    const Bytes second(text.begin() + static_cast<std::ptrdiff_t>(half), text.end());
    ASSERT_EQ(Sort(first, second), ReferenceSort(first, second)) << text.size();
  }
}

// Every input of up to two bytes a side over 0x00, 0x01 and 0xff.
TEST(InducedSuffixSort, EqualsNaiveSortOnAllTinyInputs) {
  std::vector<Bytes> inputs = {{}};
  for (std::uint8_t x : {0x00, 0x01, 0xff}) {
    inputs.push_back({x});
    for (std::uint8_t y : {0x00, 0x01, 0xff}) inputs.push_back({x, y});
  }
  for (const Bytes& a : inputs) {
    for (const Bytes& b : inputs) ASSERT_EQ(Sort(a, b), NaiveSort(a, b));
  }
}

// Memory from the hooks is fresh on every call, a page fault per 4 KiB
// first touched: beside SA the sort takes a byte copy of the joined text,
// its type bits and small tables, whatever the depth of the recursion (the
// deeper levels' tables sit in free parts of SA).
TEST(InducedSuffixSort, TakesLittleMemoryBesideTheSuffixArray) {
  std::mt19937 rng(23);
  const Bytes random = RandomBytes(rng, 200000, 255);
  const Bytes four = RandomBytes(rng, 200000, 4);
  Bytes periodic(200000);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>(i % 7);
  const std::pair<Bytes, Bytes> cases[] = {
      {random, Edited(rng, random, 1000, 255)},
      {random, RandomBytes(rng, 200000, 255)},
      {four, RandomBytes(rng, 200000, 4)},
      {periodic, periodic},
  };
  for (const auto& [a, b] : cases) {
    const std::size_t n = a.size() + b.size() + 1;
    g_peak_bytes = 0;
    ASSERT_EQ(Sort(a, b), ReferenceSort(a, b));
    EXPECT_LE(g_peak_bytes, n + n / 8 + (64 << 10)) << n;
  }
}

// Each allocation failing in turn, and all of them failing from there on,
// on inputs that take each path: the hashed naming, the direct sort with
// its table from SA or from the hooks, and the deeper levels.
TEST(InducedSuffixSort, ReportsFailedAllocationOnEveryPathWithoutLeaks) {
  std::mt19937 rng(19);
  const Bytes random = RandomBytes(rng, 3000, 255);
  Bytes alternating(4000);
  for (std::size_t i = 0; i < alternating.size(); ++i) {
    alternating[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 0xfe : rng() % 200);
  }
  Bytes periodic(3000);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>(i % 7);
  const Bytes four = RandomBytes(rng, 3000, 4);
  const std::pair<Bytes, Bytes> cases[] = {
      {random, Edited(rng, random, 1000, 255)},
      {random, RandomBytes(rng, 3000, 255)},
      {alternating, alternating},
      {periodic, periodic},
      {four, Edited(rng, four, 100, 4)},
  };
  for (const auto& [a, b] : cases) {
    std::vector<std::int32_t> sa(a.size() + b.size() + 1);
    for (int* knob : {&g_fail_at, &g_fail_from}) {
      for (int fail = 0;; ++fail) {
        ASSERT_LT(fail, 1000);
        g_allocations = 0;
        *knob = fail;
        const int rc = divsufsort(a.data(), a.size(), b.data(), b.size(), sa.data(),
                                  &CountingAllocate, &CountingDeallocate);
        *knob = -1;
        ASSERT_EQ(g_live_bytes, 0u);
        if (rc == 0) {
          ASSERT_EQ(sa, ReferenceSort(a, b));
          break;
        }
        ASSERT_EQ(rc, -2) << fail;
      }
    }
  }
}

TEST(InducedSuffixSort, ReportsMissingOutputAndFailedAllocation) {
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
