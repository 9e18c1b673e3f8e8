#include "shunt/negotiation/divsufsort.h"

#include <cstring>
#include <limits>

#include "foundations/allocator.h"

namespace quendalith::diff {
namespace {

// Level 0 reads the two inputs through the position mapping.
struct JoinedText {
  const std::uint8_t* first;
  std::int32_t a;
  const std::uint8_t* second;
  std::int32_t operator[](std::int32_t p) const {
    if (p < a) return first[p] + 1;
    if (p == a) return 0;
    return second[p - a - 1] + 1;
  }
};

// Deeper levels read the reduced string stored inside SA.
struct IntText {
  const std::int32_t* s;
  std::int32_t operator[](std::int32_t p) const { return s[p]; }
};

struct Hooks {
  SuffixAllocateHook allocate;
  SuffixDeallocateHook deallocate;
};

// Memory from the hooks, returned on scope exit.
class HookBlock {
 public:
  HookBlock(const Hooks& hooks, std::size_t size)
      : hooks_(hooks), size_(size), data_(hooks.allocate(size)) {}
  ~HookBlock() {
    if (data_ != nullptr) hooks_.deallocate(data_, size_);
  }
  HookBlock(const HookBlock&) = delete;
  HookBlock& operator=(const HookBlock&) = delete;
  void* get() const { return data_; }

 private:
  Hooks hooks_;
  std::size_t size_;
  void* data_;
};

class TypeBits {
 public:
  explicit TypeBits(std::uint8_t* bits) : bits_(bits) {}
  bool S(std::int32_t i) const { return (bits_[i >> 3] >> (i & 7)) & 1; }
  void Set(std::int32_t i, bool s) {
    if (s) {
      bits_[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    } else {
      bits_[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
    }
  }
  bool Lms(std::int32_t i) const { return i > 0 && S(i) && !S(i - 1); }

 private:
  std::uint8_t* bits_;
};

template <typename Text>
void BucketBounds(const Text& t, std::int32_t n, std::int32_t* bucket, std::int32_t k, bool end) {
  std::memset(bucket, 0, sizeof(std::int32_t) * static_cast<std::size_t>(k));
  for (std::int32_t i = 0; i < n; ++i) ++bucket[t[i]];
  std::int32_t sum = 0;
  for (std::int32_t c = 0; c < k; ++c) {
    sum += bucket[c];
    bucket[c] = end ? sum : sum - bucket[c];
  }
}

// Places L suffixes from the sorted seeds (left to right), then S suffixes
// (right to left). The empty suffix after the end is smaller than all, so
// the last suffix (always of type L) is placed first.
template <typename Text>
void Induce(const Text& t, std::int32_t* sa, std::int32_t n, std::int32_t* bucket, std::int32_t k,
            const TypeBits& types) {
  BucketBounds(t, n, bucket, k, false);
  sa[bucket[t[n - 1]]++] = n - 1;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t j = sa[i] - 1;
    if (sa[i] > 0 && !types.S(j)) sa[bucket[t[j]]++] = j;
  }
  BucketBounds(t, n, bucket, k, true);
  for (std::int32_t i = n - 1; i >= 0; --i) {
    std::int32_t j = sa[i] - 1;
    if (sa[i] > 0 && types.S(j)) sa[--bucket[t[j]]] = j;
  }
}

template <typename Text>
int SaIs(const Text& t, std::int32_t* sa, std::int32_t n, std::int32_t k, const Hooks& hooks) {
  if (n == 1) {
    sa[0] = 0;
    return 0;
  }
  HookBlock bits_block(hooks, (static_cast<std::size_t>(n) + 7) / 8);
  HookBlock bucket_block(hooks, sizeof(std::int32_t) * static_cast<std::size_t>(k));
  if (bits_block.get() == nullptr || bucket_block.get() == nullptr) return -2;
  TypeBits types(static_cast<std::uint8_t*>(bits_block.get()));
  auto* bucket = static_cast<std::int32_t*>(bucket_block.get());

  types.Set(n - 1, false);
  for (std::int32_t i = n - 2; i >= 0; --i) {
    const std::int32_t c = t[i], d = t[i + 1];
    types.Set(i, c < d || (c == d && types.S(i + 1)));
  }

  // Stage 1: sort the LMS substrings by one induced pass.
  BucketBounds(t, n, bucket, k, true);
  for (std::int32_t i = 0; i < n; ++i) sa[i] = -1;
  for (std::int32_t i = 1; i < n; ++i) {
    if (types.Lms(i)) sa[--bucket[t[i]]] = i;
  }
  Induce(t, sa, n, bucket, k, types);

  std::int32_t n1 = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (types.Lms(sa[i])) sa[n1++] = sa[i];
  }
  // Name the substrings; names go to sa[n1 + pos / 2] (LMS positions are
  // at least two apart, so the slots are distinct).
  for (std::int32_t i = n1; i < n; ++i) sa[i] = -1;
  std::int32_t name = 0;
  std::int32_t prev = -1;
  for (std::int32_t i = 0; i < n1; ++i) {
    const std::int32_t pos = sa[i];
    bool differ = prev < 0;
    for (std::int32_t d = 0; !differ; ++d) {
      if (pos + d == n || prev + d == n || t[pos + d] != t[prev + d] ||
          types.S(pos + d) != types.S(prev + d)) {
        differ = true;
      } else if (d > 0 && (types.Lms(pos + d) || types.Lms(prev + d))) {
        break;
      }
    }
    if (differ) {
      ++name;
      prev = pos;
    }
    sa[n1 + pos / 2] = name - 1;
  }
  for (std::int32_t i = n - 1, j = n - 1; i >= n1; --i) {
    if (sa[i] >= 0) sa[j--] = sa[i];
  }

  // Stage 2: sort the reduced string, recursing while names repeat.
  std::int32_t* s1 = sa + n - n1;
  if (name < n1) {
    int rc = SaIs(IntText{s1}, sa, n1, name, hooks);
    if (rc != 0) return rc;
  } else {
    for (std::int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;
  }

  // Stage 3: seed the buckets with the sorted LMS suffixes and induce.
  for (std::int32_t i = 1, j = 0; i < n; ++i) {
    if (types.Lms(i)) s1[j++] = i;
  }
  for (std::int32_t i = 0; i < n1; ++i) sa[i] = s1[sa[i]];
  for (std::int32_t i = n1; i < n; ++i) sa[i] = -1;
  BucketBounds(t, n, bucket, k, true);
  for (std::int32_t i = n1 - 1; i >= 0; --i) {
    const std::int32_t j = sa[i];
    sa[i] = -1;
    sa[--bucket[t[j]]] = j;
  }
  Induce(t, sa, n, bucket, k, types);
  return 0;
}

}  // namespace

int divsufsort(const std::uint8_t* first, std::size_t a, const std::uint8_t* second,
               std::size_t b, std::int32_t* sa, SuffixAllocateHook allocate,
               SuffixDeallocateHook deallocate) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (sa == nullptr || a >= kMax || b >= kMax - a) return -1;
  const auto n = static_cast<std::int32_t>(a + b + 1);
  JoinedText text{first, static_cast<std::int32_t>(a), second};
  return SaIs(text, sa, n, 257, Hooks{allocate, deallocate});
}

namespace heuristic_v1::detail {

qsl::vector<std::uint32_t> BuildSuffixArrayDivSufSort(const std::uint8_t* old, std::uint32_t a,
                                                     const std::uint8_t* neu, std::uint32_t b) {
  qsl::vector<std::uint32_t> sa(static_cast<std::size_t>(a) + b + 1, 0);
  // A failed sort leaves garbage that would drive later lookups out of
  // range: report it as no array at all.
  int rc = divsufsort(old, a, neu, b, reinterpret_cast<std::int32_t*>(sa.data()),
                      &Allocator::Allocate, &Allocator::Deallocate);
  if (rc != 0) sa.clear();
  return sa;
}

}  // namespace heuristic_v1::detail

}  // namespace quendalith::diff
