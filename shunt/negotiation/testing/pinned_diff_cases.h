// Old -> new pairs whose diffs are pinned: a hand-picked table, then seeded
// random pairs of every shape that steers the block finder differently
// (scattered edits, moved blocks, short periods full of equal-length ties,
// two-letter texts, runs of one byte, all equal, all different), from empty
// to 256 KB, then protobuf-like component records with scattered, clustered
// and sparse edits up to 1 MB, then JSON text with scattered edits up to
// 1 MB. The generator uses only std::mt19937's raw output, which the
// standard fixes, so the pairs are the same on every platform. Appending a
// case is fine; changing one invalidates its pinned row.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_TESTING_PINNED_DIFF_CASES_H_
#define QUENDALITH_SHUNT_NEGOTIATION_TESTING_PINNED_DIFF_CASES_H_

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shunt/negotiation/testing/component_records.h"
#include "shunt/negotiation/testing/json_text.h"

namespace quendalith::diff::testing {

// Named old and new byte strings, filled by position from braced lists, so the field order must
// stay as it is. The generated ones come from helpers that make random bytes, edit them or shuffle
// their blocks, and PinnedDiffCases collects the results in a fixed sequence. The helpers take the
// generator by reference and advance it, so a generated value depends on the draws made before it,
// and one extra draw changes what follows.
struct DiffCase {
  std::string name;
  std::vector<std::uint8_t> old_value;
  std::vector<std::uint8_t> new_value;
};

class PinnedRandom {
 public:
  explicit PinnedRandom(std::uint32_t seed) : engine_(seed) {}
  // Plain modulo rather than std::uniform_int_distribution, whose results differ between standard
  // libraries. A zero bound returns 0 without advancing the engine.
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : engine_() % n; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(engine_() >> 24); }

 private:
  std::mt19937 engine_;
};

using PinnedBytes = std::vector<std::uint8_t>;

inline PinnedBytes PinnedText(const char* text) {
  return PinnedBytes(text, text + std::char_traits<char>::length(text));
}

// Flips, insertions and deletions at random places, about one per `spacing`
// bytes; inserted bytes come from `alphabet` letters starting at `base`.
inline PinnedBytes PinnedEdits(PinnedBytes v, PinnedRandom& random, std::uint32_t spacing,
                               std::uint8_t base, std::uint32_t alphabet) {
  // The count is fixed from the starting size, and the added one gives even an empty value an
  // edit: 1000 bytes at spacing 500 get 3. The spacing must not be zero.
  const std::uint32_t edits = static_cast<std::uint32_t>(v.size()) / spacing + 1;
  for (std::uint32_t e = 0; e < edits; ++e) {
    // The position can equal the current size. There an insertion appends, while a flip or a
    // deletion changes nothing.
    const std::uint32_t at = random.Below(static_cast<std::uint32_t>(v.size()) + 1);
    // Drawn even for a flip, which does not use it; drawing it only where needed would shift the
    // later draws and change the pinned pairs.
    const std::uint32_t length = 1 + random.Below(16);
    switch (random.Below(3)) {
      case 0:
        if (at < v.size()) v[at] = static_cast<std::uint8_t>(base + random.Below(alphabet));
        break;
      case 1: {
        PinnedBytes inserted(length);
        for (auto& b : inserted) b = static_cast<std::uint8_t>(base + random.Below(alphabet));
        v.insert(v.begin() + at, inserted.begin(), inserted.end());
        break;
      }
      default:
        // The end is clamped to the value: with 10 bytes, position 8 and length 5, only bytes 8
        // and 9 go.
        v.erase(v.begin() + at, v.begin() + std::min<std::size_t>(v.size(), at + length));
        break;
    }
  }
  return v;
}

// An alphabet of 256 takes the top byte of each draw and ignores the base; smaller alphabets use
// the remainder plus the base, so base 128 with 128 letters gives 128 to 255.
inline PinnedBytes PinnedRandomBytes(PinnedRandom& random, std::uint32_t size, std::uint8_t base,
                                     std::uint32_t alphabet) {
  PinnedBytes v(size);
  for (auto& b : v)
    b = alphabet == 256 ? random.Byte() : static_cast<std::uint8_t>(base + random.Below(alphabet));
  return v;
}

// The old value cut into a few blocks put back in a shuffled order.
inline PinnedBytes PinnedMoves(const PinnedBytes& old, PinnedRandom& random) {
  const std::uint32_t n = static_cast<std::uint32_t>(old.size());
  // The two ends plus one to seven random cuts make two to eight blocks. Equal cuts are allowed
  // and give empty blocks.
  std::vector<std::uint32_t> cuts{0, n};
  for (std::uint32_t k = 0, count = 1 + random.Below(7); k < count; ++k)
    cuts.push_back(random.Below(n + 1));
  // Sorting makes each neighbouring pair of cuts a valid range, and together the ranges cover the
  // old value exactly once.
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::size_t> order(cuts.size() - 1);
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // A Fisher-Yates shuffle written out, because std::shuffle may use the engine differently in
  // each library. For "abcdef" with cuts 0, 2, 5, 6 and order 2, 0, 1 the result is "fabcde".
  for (std::size_t k = order.size(); k > 1; --k) {
    std::swap(order[k - 1], order[random.Below(static_cast<std::uint32_t>(k))]);
  }
  PinnedBytes v;
  for (std::size_t k : order) v.insert(v.end(), old.begin() + cuts[k], old.begin() + cuts[k + 1]);
  return v;
}

inline std::vector<DiffCase> PinnedDiffCases() {
  std::vector<DiffCase> cases = {
      {"empty to empty", {}, {}},
      {"empty to bytes", {}, PinnedText("abcdef")},
      {"bytes to empty", PinnedText("abcdef"), {}},
      {"one equal byte", PinnedText("a"), PinnedText("a")},
      {"one other byte", PinnedText("a"), PinnedText("b")},
      {"equal", PinnedText("abcdefgh"), PinnedText("abcdefgh")},
      {"appended", PinnedText("abcdefgh"), PinnedText("abcdefghij")},
      {"prefix dropped", PinnedText("xxabcdefgh"), PinnedText("abcdefgh")},
      {"halves swapped", PinnedText("wxyzabcd"), PinnedText("abcdwxyz")},
      {"three common bytes stay literal", PinnedText("xabcx"), PinnedText("yabcy")},
      {"four common bytes", PinnedText("xabcdx"), PinnedText("yabcdy")},
      {"period three", PinnedText("abcabcabcabc"), PinnedText("abcabcXabcabc")},
      {"run grows", PinnedText("aaaa"), PinnedText("aaaaa")},
      {"run shrinks", PinnedText("aaaaaaaaaa"), PinnedText("aaaaaaa")},
      {"equal-length ties", PinnedText("abcdZabcdYabcd"), PinnedText("QabcdRabcdSabcdT")},
      {"old twice", PinnedText("0123456789"), PinnedText("01234567890123456789")},
      {"reversed", PinnedText("0123456789abcdef"), PinnedText("fedcba9876543210")},
      {"words moved", PinnedText("hello world, hello there"),
       PinnedText("there world, hello hello")},
      {"nested repeats", PinnedText("abababcabababcababab"), PinnedText("ababcabababcabababab")},
  };
  const std::uint32_t sizes[] = {0, 1, 2, 3, 4, 5, 8, 17, 64, 255, 1000, 4096, 65536, 262144};
  // Runs on through all three generated groups: 38 rounds here, then two seeds per record size,
  // then one per JSON size. Another entry in an earlier size list would reseed everything after
  // it, so new cases belong at the very end.
  std::uint32_t seed = 1;
  for (std::uint32_t size : sizes) {
    const int seeds = size <= 4096 ? 3 : 1;
    for (int s = 0; s < seeds; ++s) {
      const std::string tag = "/" + std::to_string(size) + "/" + std::to_string(s);
      // One generator serves the whole round, so a shape added in the middle alters the random
      // shapes below it.
      PinnedRandom random(seed++);
      const PinnedBytes old = PinnedRandomBytes(random, size, 0, 256);
      cases.push_back({"equal" + tag, old, old});
      cases.push_back({"different" + tag, old, PinnedRandomBytes(random, size, 0, 256)});
      // Both values draw from the generator, and the braced list guarantees left-to-right
      // evaluation. Function arguments in parentheses would not.
      cases.push_back({"disjoint" + tag, PinnedRandomBytes(random, size, 0, 128),
                       PinnedRandomBytes(random, size + random.Below(9), 128, 128)});
      cases.push_back({"edits" + tag, old, PinnedEdits(old, random, 500, 0, 256)});
      cases.push_back({"dense edits" + tag, old, PinnedEdits(old, random, 20, 0, 256)});
      cases.push_back(
          {"moves" + tag, old, PinnedEdits(PinnedMoves(old, random), random, 2000, 0, 256)});
      // The period has at least one letter, so the loop below ends. It overshoots and is then
      // trimmed: a period of 5 for size 17 grows to 20 bytes first.
      PinnedBytes period = PinnedRandomBytes(random, 1 + random.Below(37), 'a', 4);
      PinnedBytes periodic;
      while (periodic.size() < size) periodic.insert(periodic.end(), period.begin(), period.end());
      periodic.resize(size);
      cases.push_back({"periodic" + tag, periodic, PinnedEdits(periodic, random, 300, 'a', 4)});
      const PinnedBytes two = PinnedRandomBytes(random, size, 'a', 2);
      cases.push_back({"two letters" + tag, two, PinnedEdits(two, random, 100, 'a', 2)});
      cases.push_back({"two letters moved" + tag, two, PinnedMoves(two, random)});
      PinnedBytes run(size, 'a');
      PinnedBytes longer_run(size + random.Below(40), 'a');
      // At size 0 the extra length may also be 0, leaving no byte to replace.
      if (!longer_run.empty())
        longer_run[random.Below(static_cast<std::uint32_t>(longer_run.size()))] = 'b';
      cases.push_back({"runs" + tag, run, longer_run});
      PinnedBytes grown = old;
      // At least one byte, so the grown value is longer even when the old one is empty.
      const PinnedBytes tail = PinnedRandomBytes(random, 1 + size / 10, 0, 256);
      grown.insert(grown.begin() + random.Below(size + 1), tail.begin(), tail.end());
      cases.push_back({"grown" + tag, old, grown});
      // The kept slice can be anything from nothing to the whole value: for size 8 and start 3 it
      // has 0 to 5 bytes.
      const std::uint32_t keep_from = random.Below(size + 1);
      cases.push_back({"shrunk" + tag, old,
                       PinnedBytes(old.begin() + keep_from,
                                   old.begin() + keep_from + random.Below(size - keep_from + 1))});
    }
  }
  const std::uint32_t record_sizes[] = {100, 1000, 10000, 65536, 262144, 1 << 20};
  for (std::uint32_t size : record_sizes) {
    const std::string tag = "/" + std::to_string(size);
    ComponentRecords records(seed++);
    for (RecordEdits edits : {RecordEdits::kScattered, RecordEdits::kClustered}) {
      auto [old, neu] = records.Pair(size, edits, 700);
      cases.push_back({std::string(edits == RecordEdits::kScattered ? "records scattered"
                                                                    : "records clustered") +
                           tag,
                       std::move(old), std::move(neu)});
    }
    PinnedRandom random(seed++);
    // Only the old value is used; the new one comes from byte-level edits, which ignore record
    // boundaries.
    const PinnedBytes old = records.Pair(size, RecordEdits::kScattered, 700).first;
    cases.push_back({"records sparse" + tag, old, PinnedEdits(old, random, 1000, 0, 256)});
  }
  const std::uint32_t json_sizes[] = {100, 1000, 10000, 65536, 262144, 1 << 20};
  for (std::uint32_t size : json_sizes) {
    // At spacing 700 about one object in four is touched (700 / 200 + 1 = 4). Size 100 holds a
    // single object, so its two values may well be equal.
    auto [old, neu] = JsonText(seed++).Pair(size, 700);
    cases.push_back({"json/" + std::to_string(size), std::move(old), std::move(neu)});
  }
  return cases;
}

}  // namespace quendalith::diff::testing

#endif  // QUENDALITH_SHUNT_NEGOTIATION_TESTING_PINNED_DIFF_CASES_H_
