#include "shunt/negotiation/diff_heuristic_v1.h"

#include <algorithm>

#include "shunt/negotiation/divsufsort.h"

namespace quendalith::diff::heuristic_v1 {

std::uint32_t RecommendOutputSize(std::uint32_t /*old_size*/, std::uint32_t new_size,
                                  double /*effort*/) {
  return new_size == 0 ? 0 : new_size - 1;
}

Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                  const std::uint8_t* neu, std::uint32_t new_size,
                                  std::uint8_t* out, std::uint32_t capacity) {
  return ComputeDiffSnakeWrapper(SnakeFinder(&detail::greedy_matching::ComputeSnakes), old,
                                 old_size, neu, new_size, out, capacity);
}

std::optional<Snake<unsigned int>> ComputeLcsubstrOnCompressedArrays(
    std::uint32_t separator, const qsl::vector<std::uint32_t>& sa,
    const qsl::vector<std::uint32_t>& lcp, Range old_range, Range new_range) {
  const std::size_t count = sa.size();
  if (count <= 1) return std::nullopt;
  // Latest suffix of each side, with how far it may still match the other.
  std::uint32_t old_pos = 0, old_reach = 0, new_pos = 0, new_reach = 0;
  std::uint32_t best = 0, best_old = 0, best_new = 0;
  for (std::size_t k = 1; k < count; ++k) {
    const std::uint32_t r = sa[k];
    std::uint32_t w;
    if (r < separator) {
      const std::uint32_t t = old_range.high - r;
      w = std::min(t, new_reach);
      if (w > best) {
        best = w;
        best_old = r;
        best_new = new_pos;
      }
      if (t >= old_reach) {
        old_pos = r;
        old_reach = t;
      }
    } else {
      const std::uint32_t t = new_range.high - r;
      w = std::min(t, old_reach);
      if (w > best) {
        best = w;
        best_old = old_pos;
        best_new = r;
      }
      if (t >= new_reach) {
        new_pos = r;
        new_reach = t;
      }
    }
    if (k + 1 < count) {
      old_reach = std::min(old_reach, lcp[k + 1]);
      new_reach = std::min(new_reach, lcp[k + 1]);
    }
  }
  if (best == 0) return std::nullopt;
  return Snake<unsigned int>{best_old, best_new, best};
}

void CompressSaAndLcp(std::uint32_t separator, const qsl::vector<std::uint32_t>& sa,
                      const qsl::vector<std::uint32_t>& lcp, Range old_range, Range new_range,
                      qsl::vector<std::uint32_t>& sa_out, qsl::vector<std::uint32_t>& lcp_out) {
  const std::size_t count = sa_out.size();
  sa_out[0] = separator;
  if (count <= 1) return;
  lcp_out[1] = 0;
  std::size_t i = 1;
  for (std::size_t j = 1; j < sa.size(); ++j) {
    const std::uint32_t p = sa[j];
    const bool inside = (p >= old_range.low && p < old_range.high) ||
                        (p >= new_range.low && p < new_range.high);
    if (inside) {
      sa_out[i++] = p;
      if (i == count) return;
      lcp_out[i] = lcp[j + 1];
    } else {
      lcp_out[i] = std::min(lcp_out[i], lcp[j + 1]);
    }
  }
}

void BuildSuffixArrayWithInverse(const std::uint8_t* old, std::uint32_t n,
                                 const std::uint8_t* neu, std::uint32_t m,
                                 qsl::vector<std::uint32_t>& sa, qsl::vector<std::uint32_t>& isa) {
  sa = detail::BuildSuffixArrayDivSufSort(old, n, neu, m);
  isa.assign(sa.size(), 0);
  for (std::size_t k = 0; k < sa.size(); ++k) isa[sa[k]] = static_cast<std::uint32_t>(k);
}

qsl::vector<std::uint32_t> BuildLcpArray(const std::uint8_t* old, std::uint32_t n,
                                         const std::uint8_t* neu, std::uint32_t m,
                                         const qsl::vector<std::uint32_t>& sa,
                                         const qsl::vector<std::uint32_t>& isa) {
  const std::uint32_t total = n + m + 1;
  qsl::vector<std::uint32_t> lcp(total, 0);
  auto at = [&](std::uint32_t p) { return p < n ? old[p] : neu[p - n - 1]; };
  std::uint32_t h = 0;
  for (std::uint32_t q = 0; q < total; ++q) {
    if (q == n) continue;
    const std::uint32_t rank = isa[q];
    if (rank + 1 == total) {
      // No successor: the carried bound says nothing about the next suffix.
      h = 0;
      continue;
    }
    const std::uint32_t other = sa[rank + 1];
    while (q + h < total && other + h < total && q + h != n && other + h != n &&
           at(q + h) == at(other + h)) {
      ++h;
    }
    lcp[rank + 1] = h;
    if (h > 0) --h;
  }
  return lcp;
}

namespace detail::greedy_matching {
namespace {

struct Work {
  // Either a block to emit (arrays empty, emit set) or a region to search.
  bool emit;
  Snake<unsigned int> block;
  Range old_range;
  Range new_range;
  qsl::vector<std::uint32_t> sa;
  qsl::vector<std::uint32_t> lcp;
};

Work Narrow(std::uint32_t separator, const Work& parent, Range old_range, Range new_range) {
  const std::size_t count =
      static_cast<std::size_t>(old_range.high - old_range.low) + (new_range.high - new_range.low) + 1;
  Work child{false, {}, old_range, new_range, qsl::vector<std::uint32_t>(count, 0),
             qsl::vector<std::uint32_t>(count, 0)};
  CompressSaAndLcp(separator, parent.sa, parent.lcp, old_range, new_range, child.sa, child.lcp);
  return child;
}

// The greedy recursion (left region, block, right region), run from an
// explicit stack: each pending region owns only its own narrowed arrays and
// pending regions are disjoint, so memory and stack depth stay linear
// whatever the shape of the matches.
void GreedyMatch(std::uint32_t separator, Work root, std::uint32_t min_match, SnakeList& out) {
  qsl::vector<Work> stack;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    if (work.emit) {
      out.push_back(work.block);
      continue;
    }
    std::optional<Snake<unsigned int>> best = ComputeLcsubstrOnCompressedArrays(
        separator, work.sa, work.lcp, work.old_range, work.new_range);
    if (!best || best->length <= min_match) continue;
    const std::uint32_t old_end = best->old_position + best->length;
    const std::uint32_t new_end = best->new_position + best->length;
    std::optional<Work> left, right;
    if (best->old_position > work.old_range.low && best->new_position > work.new_range.low) {
      left = Narrow(separator, work, {work.old_range.low, best->old_position},
                    {work.new_range.low, best->new_position});
    }
    if (old_end < work.old_range.high && new_end < work.new_range.high) {
      right = Narrow(separator, work, {old_end, work.old_range.high},
                     {new_end, work.new_range.high});
    }
    work.sa = {};
    work.lcp = {};
    if (right) stack.push_back(std::move(*right));
    stack.push_back(Work{true, *best, {}, {}, {}, {}});
    if (left) stack.push_back(std::move(*left));
  }
}

}  // namespace

std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t /*budget*/) {
  SnakeList out;
  if (n == 0 || m == 0) return out;
  std::uint32_t prefix = CommonPrefix(old, neu, std::min(n, m));
  if (prefix > min_match) {
    out.push_back({0, 0, prefix});
    if (prefix == n || prefix == m) return out;
  } else {
    prefix = 0;
  }
  const std::uint8_t* a = old + prefix;
  const std::uint8_t* b = neu + prefix;
  std::uint32_t old_rest = n - prefix;
  std::uint32_t new_rest = m - prefix;
  std::uint32_t suffix = 0;
  const std::uint32_t shorter = std::min(old_rest, new_rest);
  while (suffix < shorter && a[old_rest - 1 - suffix] == b[new_rest - 1 - suffix]) ++suffix;
  std::optional<Snake<unsigned int>> tail;
  if (suffix > min_match) {
    old_rest -= suffix;
    new_rest -= suffix;
    tail = Snake<unsigned int>{prefix + old_rest, prefix + new_rest, suffix};
    if (old_rest == 0 || new_rest == 0) {
      out.push_back(*tail);
      return out;
    }
  }

  Work root{false, {}, {0, old_rest}, {old_rest + 1, old_rest + new_rest + 1}, {}, {}};
  qsl::vector<std::uint32_t> isa;
  BuildSuffixArrayWithInverse(a, old_rest, b, new_rest, root.sa, isa);
  // A failed sort gives no blocks: the middle then travels as literals.
  if (!root.sa.empty()) {
    root.lcp = BuildLcpArray(a, old_rest, b, new_rest, root.sa, isa);
    isa = {};
    SnakeList middle;
    GreedyMatch(old_rest, std::move(root), min_match, middle);
    for (const Snake<unsigned int>& s : middle) {
      out.push_back({s.old_position + prefix, s.new_position - (old_rest + 1) + prefix, s.length});
    }
  }
  if (tail) out.push_back(*tail);
  return out;
}

}  // namespace detail::greedy_matching

}  // namespace quendalith::diff::heuristic_v1
