#include "shunt/negotiation/induced_suffix_sort.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>
#include <limits>
#include <type_traits>

namespace quendalith::diff {
namespace {

// Substrings of the naming step are a few symbols long on most texts: word
// compares inline beat the call to memcmp. Reads stay inside both ranges
// (the last word overlaps the one before).
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool SameBytes(const std::uint8_t* x, const std::uint8_t* y, std::size_t size) {
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (Load64(x + i) != Load64(y + i)) return false;
    }
    return Load64(x + size - 8) == Load64(y + size - 8);
  }
  if (size >= 4) {
    return ((Load32(x) ^ Load32(y)) | (Load32(x + size - 4) ^ Load32(y + size - 4))) == 0;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

template <typename Symbol>
bool SameSymbols(const Symbol* x, const Symbol* y, std::int32_t length) {
  return SameBytes(reinterpret_cast<const std::uint8_t*>(x),
                   reinterpret_cast<const std::uint8_t*>(y),
                   sizeof(Symbol) * static_cast<std::size_t>(length));
}

// The top bits of the 16 bytes of `v`, as bits 0 to 15.
inline std::uint64_t MaskBits(__m128i v) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}

// A text of integer symbols: the reduced strings of the deeper levels,
// stored inside SA.
struct IntText {
  const std::int32_t* s;
  std::int32_t operator[](std::int32_t p) const { return s[p]; }
  // The symbols at p - 1 and p, p > 0.
  void Pair(std::int32_t p, std::int32_t* before, std::int32_t* at) const {
    *before = s[p - 1];
    *at = s[p];
  }
  void Prefetch(std::int32_t p) const { __builtin_prefetch(s + p); }
  bool Equal(std::int32_t p, std::int32_t q, std::int32_t length) const {
    return SameSymbols(s + p, s + q, length);
  }
  void Count(std::int32_t n, std::int32_t* counts) const {
    for (std::int32_t i = 0; i < n; ++i) ++counts[s[i]];
  }
  // Bits k of *less / *equal: s[low + k] < / == s[low + k + 1], k < 64.
  void CompareNext64(std::int32_t low, std::uint64_t* less, std::uint64_t* equal) const {
    std::uint64_t l = 0, e = 0;
    for (int k = 0; k < 64; k += 16) {
      __m128i lt[4], eq[4];
      for (int q = 0; q < 4; ++q) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + low + k + 4 * q));
        const __m128i d =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + low + k + 4 * q + 1));
        lt[q] = _mm_cmplt_epi32(c, d);
        eq[q] = _mm_cmpeq_epi32(c, d);
      }
      l |= MaskBits(_mm_packs_epi16(_mm_packs_epi32(lt[0], lt[1]),
                                    _mm_packs_epi32(lt[2], lt[3])))
           << k;
      e |= MaskBits(_mm_packs_epi16(_mm_packs_epi32(eq[0], eq[1]),
                                    _mm_packs_epi32(eq[2], eq[3])))
           << k;
    }
    *less = l;
    *equal = e;
  }
};

// Level 0: the two inputs copied side by side as bytes, a zero at the
// separator, read as byte + 1 and 0 at the separator. The copy is fresh
// memory on every call, paid for in page faults (one per 4 KiB), so it
// takes a byte per symbol, not a 16-bit symbol: the compare on each read
// costs less than the faults and the doubled span of the random reads.
// Reading the two inputs in place, choosing between them on each read,
// costs more than the copy does.
struct JoinedText {
  const std::uint8_t* s;
  std::int32_t a;

  std::int32_t operator[](std::int32_t p) const {
    return s[p] + static_cast<std::int32_t>(p != a);
  }
  // The symbols at p - 1 and p, p > 0. The induced scans read these for
  // every suffix: the pair that holds the separator comes up once a scan,
  // so its test is always predicted and the others skip the compares.
  void Pair(std::int32_t p, std::int32_t* before, std::int32_t* at) const {
    if (__builtin_expect(static_cast<std::uint32_t>(p - a) <= 1, 0)) {
      *before = (*this)[p - 1];
      *at = (*this)[p];
      return;
    }
    *before = s[p - 1] + 1;
    *at = s[p] + 1;
  }
  void Prefetch(std::int32_t p) const { __builtin_prefetch(s + p); }
  // The separator occurs once: two distinct substrings that hold it are
  // unequal, and elsewhere bytes compare as their symbols do.
  bool Equal(std::int32_t p, std::int32_t q, std::int32_t length) const {
    if ((p <= a && a < p + length) || (q <= a && a < q + length)) return false;
    return SameSymbols(s + p, s + q, length);
  }
  void Count(std::int32_t n, std::int32_t* counts) const {
    // Four tables: runs of one byte would otherwise wait on the store of
    // the same counter at every step.
    std::int32_t partial[4][256] = {};
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++partial[0][s[i]];
      ++partial[1][s[i + 1]];
      ++partial[2][s[i + 2]];
      ++partial[3][s[i + 3]];
    }
    for (; i < n; ++i) ++partial[0][s[i]];
    for (int c = 0; c < 256; ++c) {
      counts[c + 1] += partial[0][c] + partial[1][c] + partial[2][c] + partial[3][c];
    }
    --counts[1];
    ++counts[0];
  }
  // As IntText's, on the stored bytes (order as their symbols), then the
  // two pairs that hold the separator set right: the byte before it is
  // greater, the byte after it smaller.
  void CompareNext64(std::int32_t low, std::uint64_t* less, std::uint64_t* equal) const {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    std::uint64_t l = 0, e = 0;
    for (int k = 0; k < 64; k += 16) {
      const __m128i c =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + low + k)), flip);
      const __m128i d =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + low + k + 1)), flip);
      l |= MaskBits(_mm_cmplt_epi8(c, d)) << k;
      e |= MaskBits(_mm_cmpeq_epi8(c, d)) << k;
    }
    if (a >= low && a < low + 64) {
      l |= std::uint64_t{1} << (a - low);
      e &= ~(std::uint64_t{1} << (a - low));
    }
    if (a - 1 >= low && a - 1 < low + 64) {
      l &= ~(std::uint64_t{1} << (a - 1 - low));
      e &= ~(std::uint64_t{1} << (a - 1 - low));
    }
    *less = l;
    *equal = e;
  }
};

// How far ahead the scans of SA prefetch the text at the positions they
// will read: those reads land anywhere in the text, and on large inputs
// nearly every one misses the cache. Texts of a handful of symbols (periodic
// ones) walk the text nearly in order, where the hardware prefetcher does
// better and the extra loads only cost time; the induced scans skip the
// prefetch there.
constexpr std::int32_t kPrefetchMinSymbols = 16;
constexpr std::int32_t kPrefetchDistance = 32;
// Deeper levels have as many symbols as names, and a bucket table far
// beyond the caches: the scans also prefetch the bucket of the symbol they
// will read, once the prefetch of the text has brought that symbol in.
constexpr std::int32_t kPrefetchBucketsMinSymbols = 1 << 14;
constexpr std::int32_t kBucketPrefetchDistance = kPrefetchDistance / 2;

using Hooks = SuffixSortMemory;

// Memory from the hooks, returned on scope exit. Size 0 takes none.
class HookBlock {
 public:
  HookBlock(const Hooks& hooks, std::size_t size)
      : hooks_(hooks),
        size_(size),
        data_(size != 0 ? hooks.allocate(size, hooks.state) : nullptr) {}
  ~HookBlock() {
    if (data_ != nullptr) hooks_.deallocate(data_, size_, hooks_.state);
  }
  HookBlock(const HookBlock&) = delete;
  HookBlock& operator=(const HookBlock&) = delete;
  void* get() const { return data_; }

 private:
  Hooks hooks_;
  std::size_t size_;
  void* data_;
};

// A stretch of SA that holds nothing while a step runs. Working memory
// taken from it costs no page faults: a fresh block from the hooks costs
// one per 4 KiB touched, and the tables of the deeper levels are as large
// as their strings.
struct Spare {
  std::int32_t* data;
  std::size_t size;  // in int32 slots
};

// `bytes` of working memory aligned to 8, from `spare` when it holds them
// (taken off its front), else from the hooks; null without memory.
class Scratch {
 public:
  Scratch(const Hooks& hooks, Spare* spare, std::size_t bytes)
      : block_(hooks, Fits(*spare, bytes) ? 0 : bytes) {
    if (Fits(*spare, bytes)) {
      const std::size_t skip = Misalignment(*spare);
      data_ = spare->data + skip;
      const std::size_t slots = skip + (bytes + sizeof(std::int32_t) - 1) / sizeof(std::int32_t);
      spare->data += slots;
      spare->size -= slots;
    } else {
      data_ = block_.get();
    }
  }
  void* get() const { return data_; }
  std::int32_t* ints() const { return static_cast<std::int32_t*>(data_); }

 private:
  static std::size_t Misalignment(const Spare& spare) {
    return (reinterpret_cast<std::uintptr_t>(spare.data) & 7) != 0 ? 1 : 0;
  }
  static bool Fits(const Spare& spare, std::size_t bytes) {
    return spare.data != nullptr &&
           Misalignment(spare) + (bytes + sizeof(std::int32_t) - 1) / sizeof(std::int32_t) <=
               spare.size;
  }
  HookBlock block_;
  void* data_;
};

// Symbol counts of one level and the bucket pointers derived from them.
struct Buckets {
  const std::int32_t* counts;
  std::int32_t* bucket;
  std::int32_t k;

  void Heads() const {
    std::int32_t sum = 0;
    for (std::int32_t c = 0; c < k; ++c) {
      bucket[c] = sum;
      sum += counts[c];
    }
  }
  void Ends() const {
    std::int32_t sum = 0;
    for (std::int32_t c = 0; c < k; ++c) {
      sum += counts[c];
      bucket[c] = sum;
    }
  }
};

// One bit per position, set for S suffixes (smaller than the suffix that
// follows). The last suffix is L (the empty suffix after it is smaller than
// all), and i is S when t[i] < t[i + 1], or they are equal and i + 1 is S.
// Each word of 64 compares its symbols with their successors at once; the
// carry along runs of equal symbols (towards lower positions) is resolved
// by doubling steps, and from the word above by its lowest bit. Computed
// once per level; the LMS walks read the bits.
std::size_t TypeWords(std::int32_t n) { return (static_cast<std::size_t>(n) + 63) / 64; }

template <typename Text>
void ClassifyTypes(const Text& t, std::int32_t n, std::uint64_t* s_bits) {
  std::uint64_t carry = 0;  // whether the first position of the word above is S
  for (std::size_t w = TypeWords(n); w-- > 0;) {
    const auto low = static_cast<std::int32_t>(w * 64);
    std::uint64_t less = 0;
    std::uint64_t equal = 0;
    if (low + 64 < n) {
      t.CompareNext64(low, &less, &equal);
    } else {
      // The last word: position n - 1 stays L.
      for (std::int32_t i = low; i + 1 < n; ++i) {
        const std::int32_t c = t[i];
        const std::int32_t d = t[i + 1];
        less |= static_cast<std::uint64_t>(c < d) << (i - low);
        equal |= static_cast<std::uint64_t>(c == d) << (i - low);
      }
    }
    // s = less | (equal & s >> 1): bit i is S when some j >= i in the word
    // has less set and equal set on [i, j), or equal holds on [i, 64) and
    // the carry is S. Positions above the word propagate (ones shift in).
    std::uint64_t generate = less;
    std::uint64_t propagate = equal;
    for (int shift = 1; shift < 64; shift *= 2) {
      generate |= propagate & (generate >> shift);
      propagate &= (propagate >> shift) | (~std::uint64_t{0} << (64 - shift));
    }
    const std::uint64_t word = generate | (carry != 0 ? propagate : 0);
    s_bits[w] = word;
    carry = word & 1;
  }
}

// Calls f(p) for every LMS position p (an S suffix after an L suffix), from
// right to left, while f returns true (a void f runs to the end). Position
// 0 has no predecessor and is never LMS.
template <typename F>
void ForEachLmsRightToLeft(const std::uint64_t* s_bits, std::int32_t n, F&& f) {
  for (std::size_t w = TypeWords(n); w-- > 0;) {
    const std::uint64_t s = s_bits[w];
    const std::uint64_t before = w > 0 ? s_bits[w - 1] >> 63 : 1;
    std::uint64_t lms = s & ~((s << 1) | before);
    while (lms != 0) {
      const int bit = 63 - __builtin_clzll(lms);
      const auto p = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(bit));
      if constexpr (std::is_same_v<decltype(f(p)), bool>) {
        if (!f(p)) return;
      } else {
        f(p);
      }
      lms &= ~(std::uint64_t{1} << bit);
    }
  }
}

// Induced sorting without a type array. Left to right, every L suffix is
// placed from its successor: for a placed p (L, or an LMS seed), p - 1 is L
// exactly when t[p - 1] >= t[p] (for a seed that always holds). Right to
// left, S suffixes are placed marked (~p); p - 1 is S when t[p - 1] < t[p],
// or equal and p is S (marked). A mark is removed when its slot is scanned,
// which always happens after it was written. With `keep_lms` the LMS
// suffixes (S after L) keep their mark, so the caller can pick them out.
template <bool kPrefetch, bool kPrefetchBuckets, typename Text>
void Induce(const Text& t, std::int32_t* sa, std::int32_t n, const Buckets& buckets,
            bool keep_lms) {
  std::int32_t* bucket = buckets.bucket;
  buckets.Heads();
  sa[bucket[t[n - 1]]++] = n - 1;
  // The bucket of the last placement stays in a register: runs of one
  // symbol (periodic texts) skip the table.
  std::int32_t last = 0;
  std::int32_t head = bucket[0];
  for (std::int32_t i = 0; i < n; ++i) {
    if (kPrefetch && i + kPrefetchDistance < n) t.Prefetch(std::max(sa[i + kPrefetchDistance] - 1, 0));
    if (kPrefetchBuckets && i + kBucketPrefetchDistance < n) {
      const std::int32_t ahead = sa[i + kBucketPrefetchDistance];
      if (ahead > 0) __builtin_prefetch(bucket + t[ahead - 1]);
    }
    const std::int32_t p = sa[i];
    if (p > 0) {
      std::int32_t c, d;
      t.Pair(p, &c, &d);
      if (c >= d) {
        if (c != last) {
          bucket[last] = head;
          head = bucket[c];
          last = c;
        }
        sa[head++] = p - 1;
      }
    }
  }
  buckets.Ends();
  last = 0;
  head = bucket[0];
  for (std::int32_t i = n - 1; i >= 0; --i) {
    if (kPrefetch && i >= kPrefetchDistance) {
      const std::int32_t ahead = sa[i - kPrefetchDistance];
      t.Prefetch(std::max((ahead < 0 ? ~ahead : ahead) - 1, 0));
    }
    if (kPrefetchBuckets && i >= kBucketPrefetchDistance) {
      const std::int32_t ahead = sa[i - kBucketPrefetchDistance];
      const std::int32_t q = ahead < 0 ? ~ahead : ahead;
      if (q > 0) __builtin_prefetch(bucket + t[q - 1]);
    }
    const std::int32_t v = sa[i];
    const bool s = v < 0;
    const std::int32_t p = s ? ~v : v;
    if (p == 0) {
      sa[i] = 0;
      continue;
    }
    std::int32_t c, d;
    t.Pair(p, &c, &d);
    if (c < d || (c == d && s)) {
      if (c != last) {
        bucket[last] = head;
        head = bucket[c];
        last = c;
      }
      sa[--head] = ~(p - 1);
    }
    sa[i] = keep_lms && s && c > d ? v : p;
  }
}

// Texts with few distinct LMS substrings (periodic, Fibonacci-like) can be
// named without the first induced pass: each substring is looked up in a
// small hash table, the distinct ones are sorted by direct comparison and
// their ranks become the names. A text with more distinct substrings than
// the table holds gives up early and takes the induced pass.
constexpr std::int32_t kHashNamingMaxDistinct = 512;
constexpr std::int32_t kHashNamingSlots = 4 * kHashNamingMaxDistinct;
// Longer substrings make the comparisons cost more than the induced pass
// saves; seen in practice only when names run out anyway.
constexpr std::int32_t kHashNamingMaxLength = 256;

struct DistinctSubstring {
  std::int32_t position;
  std::int32_t length;  // up to and including the next LMS position
};

bool IsS(const std::uint64_t* s_bits, std::int32_t p) {
  return (s_bits[static_cast<std::size_t>(p) >> 6] >> (p & 63)) & 1;
}

// Orders two distinct LMS substrings as the induced pass would: by symbol,
// then by type (L before S) at the first difference; the end of the text
// is smaller than every symbol.
template <typename Text>
bool SubstringLess(const Text& t, const std::uint64_t* s_bits, std::int32_t n,
                   const DistinctSubstring& x, const DistinctSubstring& y) {
  for (std::int32_t i = 0;; ++i) {
    const std::int32_t p = x.position + i;
    const std::int32_t q = y.position + i;
    if (p >= n || q >= n) return p >= n && q < n;
    const std::int32_t c = t[p];
    const std::int32_t d = t[q];
    if (c != d) return c < d;
    const bool ps = IsS(s_bits, p);
    const bool qs = IsS(s_bits, q);
    if (ps != qs) return qs;
    if (i + 1 >= x.length || i + 1 >= y.length) return x.length < y.length;
  }
}

// Writes the name of every LMS substring, in text order, to s1[0, n1) and
// returns the number of names; -1 when the text has too many distinct
// substrings (s1 then holds garbage), -2 without memory.
template <typename Text>
std::int32_t NameByHash(const Text& t, const std::uint64_t* s_bits, std::int32_t n,
                        std::int32_t n1, std::int32_t* s1, const Hooks& hooks, Spare spare) {
  Scratch hashes_block(hooks, &spare, sizeof(std::uint64_t) * kHashNamingSlots);
  Scratch distinct_block(hooks, &spare, sizeof(DistinctSubstring) * (kHashNamingMaxDistinct + 1));
  Scratch slots_block(hooks, &spare, sizeof(std::int32_t) * kHashNamingSlots);
  Scratch order_block(hooks, &spare, sizeof(std::int32_t) * (kHashNamingMaxDistinct + 1));
  if (slots_block.get() == nullptr || hashes_block.get() == nullptr ||
      distinct_block.get() == nullptr || order_block.get() == nullptr) {
    return -2;
  }
  auto* slots = static_cast<std::int32_t*>(slots_block.get());
  auto* hashes = static_cast<std::uint64_t*>(hashes_block.get());
  auto* distinct = static_cast<DistinctSubstring*>(distinct_block.get());
  auto* order = static_cast<std::int32_t*>(order_block.get());
  std::fill(slots, slots + kHashNamingSlots, -1);
  std::int32_t count = 0;
  std::int32_t next_lms = n;
  std::int32_t j = n1;
  bool gave_up = false;
  // The substring before: periodic texts repeat it nearly every time, and
  // one compare then spares the hash.
  std::int32_t previous_position = -1;
  std::int32_t previous_length = 0;
  std::int32_t previous_id = 0;
  // Stops at the first sign of too many distinct substrings: random texts
  // find it within a few hundred.
  ForEachLmsRightToLeft(s_bits, n, [&](std::int32_t p) -> bool {
    const std::int32_t length = next_lms - p + 1;
    next_lms = p;
    --j;
    if (p + length > n) {
      // The last substring runs into the end of the text: unlike any other.
      distinct[count] = {p, length};
      s1[j] = count++;
      return true;
    }
    if (length == previous_length && t.Equal(p, previous_position, length)) {
      s1[j] = previous_id;
      return true;
    }
    if (length > kHashNamingMaxLength) {
      gave_up = true;
      return false;
    }
    previous_position = p;
    previous_length = length;
    std::uint64_t h = static_cast<std::uint64_t>(length) * 0x9e3779b97f4a7c15ull;
    for (std::int32_t i = 0; i < length; ++i) {
      h = (h ^ static_cast<std::uint64_t>(t[p + i])) * 0x100000001b3ull;
    }
    h ^= h >> 29;
    for (std::uint64_t slot = h & (kHashNamingSlots - 1);; slot = (slot + 1) & (kHashNamingSlots - 1)) {
      const std::int32_t id = slots[slot];
      if (id < 0) {
        if (count >= kHashNamingMaxDistinct) {
          gave_up = true;
          return false;
        }
        slots[slot] = count;
        hashes[slot] = h;
        distinct[count] = {p, length};
        previous_id = count;
        s1[j] = count++;
        return true;
      }
      if (hashes[slot] == h && distinct[id].length == length &&
          t.Equal(p, distinct[id].position, length)) {
        previous_id = id;
        s1[j] = id;
        return true;
      }
    }
  });
  if (gave_up) return -1;
  for (std::int32_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count, [&](std::int32_t x, std::int32_t y) {
    return SubstringLess(t, s_bits, n, distinct[x], distinct[y]);
  });
  // Rank by id, reusing the hash slots.
  for (std::int32_t r = 0; r < count; ++r) slots[order[r]] = r;
  for (std::int32_t i = 0; i < n1; ++i) s1[i] = slots[s1[i]];
  return count;
}

// Reduced strings whose names mostly occur a few times each are sorted
// without recursing: a counting sort by the first name, then each group of
// equal first names by insertion on the names that follow. The recursion
// would run four induced scans over a bucket table as large as the string.
// Groups are sorted from the right end of the string to the left, each when
// its leftmost member comes up, and every sorted suffix keeps its final
// place: two suffixes whose next names tie compare by the places of the
// suffixes after them once both are known. Where the string repeats a
// stretch (old and new values nearly alike), the group after each pair was
// sorted just before it, so a pair costs one lookup instead of a walk to
// the end of the repeat. Larger groups, or long ties with places still
// unknown (periodic texts), give up within a budget of compared names and
// leave the recursion to do it.
constexpr std::int32_t kDirectMaxGroup = 32;
constexpr std::int64_t kDirectComparesPerName = 4;
// Tried when there are at least n1 / 4 names: pairs of near-copies give
// about n1 / 2, few names mean large groups.
constexpr std::int32_t kDirectMinNamesShare = 4;

enum class DirectSort { kSorted, kGaveUp, kNoMemory };

// Writes the sorted suffixes of s1[0, n1) to sa[0, n1); s1 is left as it
// was. `spare` must not overlap either. The last name occurs once (its
// substring runs into the end of the text), so two suffixes always differ
// before either runs out.
DirectSort SortReducedDirectly(const std::int32_t* s1, std::int32_t n1, std::int32_t names,
                               std::int32_t* sa, const Hooks& hooks, Spare spare) {
  Scratch place_block(hooks, &spare, sizeof(std::int32_t) * static_cast<std::size_t>(n1));
  if (place_block.get() == nullptr) return DirectSort::kNoMemory;
  // place[p]: where suffix p ends up in sa once known, else ~(the start of
  // its group). The counts of the counting sort use the same memory first
  // (names <= n1).
  std::int32_t* place = place_block.ints();
  std::int32_t* starts = place;
  std::memset(starts, 0, sizeof(std::int32_t) * static_cast<std::size_t>(names));
  for (std::int32_t i = 0; i < n1; ++i) ++starts[s1[i]];
  std::int32_t sum = 0;
  for (std::int32_t c = 0; c < names; ++c) {
    const std::int32_t count = starts[c];
    if (count > kDirectMaxGroup) return DirectSort::kGaveUp;
    starts[c] = sum;
    sum += count;
  }
  for (std::int32_t i = 0; i < n1; ++i) {
    if (i + kPrefetchDistance < n1) __builtin_prefetch(starts + s1[i + kPrefetchDistance]);
    sa[starts[s1[i]]++] = i;
  }
  // starts[c] is now the end of group c, and every name occurs: mark the
  // first member of each group, so that the groups are known without the
  // counts.
  for (std::int32_t c = 0, begin = 0; c < names; begin = starts[c++]) sa[begin] = ~sa[begin];
  for (std::int32_t begin = 0; begin < n1;) {
    if (begin + kPrefetchDistance < n1) {
      const std::int32_t ahead = sa[begin + kPrefetchDistance];
      __builtin_prefetch(place + (ahead < 0 ? ~ahead : ahead), 1);
    }
    std::int32_t end = begin + 1;
    while (end < n1 && sa[end] >= 0) ++end;
    sa[begin] = ~sa[begin];
    if (end - begin == 1) {
      place[sa[begin]] = begin;
    } else {
      for (std::int32_t i = begin; i < end; ++i) place[sa[i]] = ~begin;
    }
    begin = end;
  }

  std::int64_t budget = kDirectComparesPerName * n1;
  const auto less = [&](std::int32_t x, std::int32_t y) {
    for (std::int32_t d = 1;; ++d) {
      if (x + d >= n1) return true;
      if (y + d >= n1) return false;
      const std::int32_t a = s1[x + d];
      const std::int32_t b = s1[y + d];
      if (a != b) return a < b;
      // Equal names and both places known: one group, already sorted.
      const std::int32_t px = place[x + d];
      const std::int32_t py = place[y + d];
      if ((px | py) >= 0) return px < py;
      // Out of budget: stop here; the caller gives up on the whole sort.
      if (--budget < 0) return false;
    }
  };
  for (std::int32_t p = n1 - 1; p >= 0; --p) {
    // The group ahead, then its second member's next name and place (in
    // near-copies, the other copy): each lands anywhere in the string.
    if (p >= kPrefetchDistance) {
      const std::int32_t ahead = place[p - kPrefetchDistance];
      if (ahead < 0) __builtin_prefetch(sa + ~ahead);
    }
    if (p >= kPrefetchDistance / 2) {
      const std::int32_t ahead = place[p - kPrefetchDistance / 2];
      if (ahead < 0 && ~ahead + 1 < n1) {
        const std::int32_t second = sa[~ahead + 1];
        if (second >= 0 && second + 1 < n1) {
          __builtin_prefetch(s1 + second + 1);
          __builtin_prefetch(place + second);
        }
      }
    }
    const std::int32_t mark = place[p];
    if (mark >= 0) continue;
    const std::int32_t begin = ~mark;
    // Members sit in increasing order until sorted: p is the leftmost.
    if (sa[begin] != p) continue;
    std::int32_t end = begin + 1;
    while (end < n1 && place[sa[end]] == mark) ++end;
    for (std::int32_t i = begin + 1; i < end; ++i) {
      const std::int32_t v = sa[i];
      std::int32_t j = i;
      while (j > begin && less(v, sa[j - 1])) {
        sa[j] = sa[j - 1];
        --j;
      }
      sa[j] = v;
      if (budget < 0) return DirectSort::kGaveUp;
    }
    for (std::int32_t i = begin; i < end; ++i) place[sa[i]] = i;
  }
  return DirectSort::kSorted;
}

template <typename Text>
int SaIs(const Text& t, std::int32_t* sa, std::int32_t n, std::int32_t k, const Hooks& hooks,
         Spare spare) {
  if (n == 1) {
    sa[0] = 0;
    return 0;
  }
  // The tables of a deeper level live in the free middle of the level
  // above's SA while they fit.
  Scratch types_block(hooks, &spare, sizeof(std::uint64_t) * TypeWords(n));
  Scratch bucket_block(hooks, &spare, sizeof(std::int32_t) * static_cast<std::size_t>(k));
  Scratch counts_block(hooks, &spare, sizeof(std::int32_t) * static_cast<std::size_t>(k));
  if (counts_block.get() == nullptr || bucket_block.get() == nullptr ||
      types_block.get() == nullptr) {
    return -2;
  }
  auto* s_bits = static_cast<std::uint64_t*>(types_block.get());
  ClassifyTypes(t, n, s_bits);
  auto* counts = static_cast<std::int32_t*>(counts_block.get());
  std::memset(counts, 0, sizeof(std::int32_t) * static_cast<std::size_t>(k));
  t.Count(n, counts);
  const Buckets buckets{counts, static_cast<std::int32_t*>(bucket_block.get()), k};
  std::int32_t* bucket = buckets.bucket;
  const bool prefetch = std::count_if(counts, counts + k, [](std::int32_t c) { return c != 0; }) >
                        kPrefetchMinSymbols;
  const auto induce = [&](bool keep_lms) {
    if (k >= kPrefetchBucketsMinSymbols) {
      Induce<true, true>(t, sa, n, buckets, keep_lms);
    } else if (prefetch) {
      Induce<true, false>(t, sa, n, buckets, keep_lms);
    } else {
      Induce<false, false>(t, sa, n, buckets, keep_lms);
    }
  };

  std::int32_t n1 = 0;
  for (std::size_t w = 0; w < TypeWords(n); ++w) {
    const std::uint64_t before = w > 0 ? s_bits[w - 1] >> 63 : 1;
    n1 += __builtin_popcountll(s_bits[w] & ~((s_bits[w] << 1) | before));
  }
  // Nothing in SA is in use yet but where the names go.
  std::int32_t name =
      NameByHash(t, s_bits, n, n1, sa + n - n1, hooks, Spare{sa, static_cast<std::size_t>(n - n1)});
  if (name == -2) return -2;
  if (name < 0) {
    // Stage 1: sort the LMS substrings by one induced pass from the LMS
    // positions at their bucket ends.
    std::fill(sa, sa + n, -1);
    buckets.Ends();
    ForEachLmsRightToLeft(s_bits, n, [&](std::int32_t p) { sa[--bucket[t[p]]] = p; });
    induce(true);
    std::int32_t m = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      // Branch-free on texts of many symbols, where the marked entries come
      // in no pattern; writing at m <= i only overwrites entries already
      // read. Few symbols (periodic texts) predict the branch and skip most
      // of the stores.
      const std::int32_t v = sa[i];
      if (prefetch) {
        sa[m] = ~v;
        m += static_cast<std::int32_t>(v < 0);
      } else if (v < 0) {
        sa[m++] = ~v;
      }
    }

    // Name the substrings. The length of each (up to and including the next
    // LMS position) goes to sa[n1 + p / 2] first (LMS positions are at least
    // two apart, so the slots are distinct); equal lengths and equal symbols
    // mean equal substrings. The last one runs into the end: its length
    // reaches past n, so it equals no other.
    std::fill(sa + n1, sa + n, -1);
    std::int32_t next_lms = n;
    ForEachLmsRightToLeft(s_bits, n, [&](std::int32_t p) {
      sa[n1 + (p >> 1)] = next_lms - p + 1;
      next_lms = p;
    });
    name = 0;
    std::int32_t prev = -1;
    std::int32_t prev_length = 0;
    for (std::int32_t i = 0; i < n1; ++i) {
      if (i + kPrefetchDistance < n1) {
        const std::int32_t ahead = sa[i + kPrefetchDistance];
        __builtin_prefetch(sa + n1 + (ahead >> 1));
        t.Prefetch(ahead);
      }
      const std::int32_t p = sa[i];
      const std::int32_t length = sa[n1 + (p >> 1)];
      const bool same = prev >= 0 && length == prev_length && p + length <= n &&
                        prev + length <= n && t.Equal(p, prev, length);
      if (!same) {
        ++name;
        prev = p;
        prev_length = length;
      }
      sa[n1 + (p >> 1)] = name - 1;
    }
    for (std::int32_t i = n - 1, j = n - 1; i >= n1; --i) {
      // As above; j >= i, so the write lands on a read slot.
      const std::int32_t v = sa[i];
      if (prefetch) {
        sa[j] = v;
        j -= static_cast<std::int32_t>(v >= 0);
      } else if (v >= 0) {
        sa[j--] = v;
      }
    }
  }

  // Stage 2: sort the reduced string, recursing while names repeat.
  std::int32_t* s1 = sa + n - n1;
  if (name < n1) {
    DirectSort direct = DirectSort::kGaveUp;
    // Between the reduced SA and the names: free until stage 3.
    const Spare middle{sa + n1, static_cast<std::size_t>(n - 2 * n1)};
    if (name >= n1 / kDirectMinNamesShare) {
      direct = SortReducedDirectly(s1, n1, name, sa, hooks, middle);
    }
    if (direct == DirectSort::kNoMemory) return -2;
    if (direct == DirectSort::kGaveUp) {
      int rc = SaIs(IntText{s1}, sa, n1, name, hooks, middle);
      if (rc != 0) return rc;
    }
  } else {
    for (std::int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;
  }

  // Stage 3: seed the buckets with the sorted LMS suffixes and induce.
  std::int32_t j = n1;
  ForEachLmsRightToLeft(s_bits, n, [&](std::int32_t p) { s1[--j] = p; });
  for (std::int32_t i = 0; i < n1; ++i) {
    if (i + kPrefetchDistance < n1) __builtin_prefetch(s1 + sa[i + kPrefetchDistance]);
    sa[i] = s1[sa[i]];
  }
  // The i-th smallest goes to slot e >= i, so the slots between it and the
  // one placed before are emptied as it goes: every slot written once.
  buckets.Ends();
  std::int32_t placed = n;
  for (std::int32_t i = n1 - 1; i >= 0; --i) {
    if (i >= kPrefetchDistance) t.Prefetch(sa[i - kPrefetchDistance]);
    const std::int32_t p = sa[i];
    const std::int32_t e = --bucket[t[p]];
    std::fill(sa + e + 1, sa + placed, -1);
    sa[e] = p;
    placed = e;
  }
  std::fill(sa, sa + placed, -1);
  induce(false);
  return 0;
}

}  // namespace

int divsufsort(const std::uint8_t* first, std::size_t a, const std::uint8_t* second,
               std::size_t b, std::int32_t* sa, SuffixAllocateHook allocate,
               SuffixDeallocateHook deallocate) {
  struct Plain {
    SuffixAllocateHook allocate;
    SuffixDeallocateHook deallocate;
  } plain{allocate, deallocate};
  const SuffixSortMemory memory{
      [](std::size_t size, void* state) { return static_cast<Plain*>(state)->allocate(size); },
      [](void* pointer, std::size_t size, void* state) {
        static_cast<Plain*>(state)->deallocate(pointer, size);
      },
      &plain};
  return divsufsort(first, a, second, b, sa, memory);
}

int divsufsort(const std::uint8_t* first, std::size_t a, const std::uint8_t* second,
               std::size_t b, std::int32_t* sa, const SuffixSortMemory& hooks) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (sa == nullptr || a >= kMax || b >= kMax - a) return -1;
  const auto n = static_cast<std::int32_t>(a + b + 1);
  HookBlock joined(hooks, static_cast<std::size_t>(n));
  if (joined.get() == nullptr) return -2;
  auto* bytes = static_cast<std::uint8_t*>(joined.get());
  if (a > 0) std::memcpy(bytes, first, a);
  bytes[a] = 0;
  if (b > 0) std::memcpy(bytes + a + 1, second, b);
  return SaIs(JoinedText{bytes, static_cast<std::int32_t>(a)}, sa, n, 257, hooks,
              Spare{nullptr, 0});
}

}  // namespace quendalith::diff
