/*
 * Computes a diff by giving the shared snake wrapper a block finder to call. The finder sets aside
 * the common prefix and suffix, lets GreedyBlocks search the middle, and returns prefix, middle
 * blocks and suffix in that order. One scratch object lends its arrays to the whole run; the
 * overloads without one make their own for a single call.
 */
#include "shunt/negotiation/diff_heuristic_v1.h"

#include <algorithm>

#include "shunt/negotiation/diff_greedy_blocks.h"

namespace quendalith::diff::heuristic_v1 {

std::uint32_t RecommendOutputSize(std::uint32_t /*old_size*/, std::uint32_t new_size,
                                  double /*effort*/) {
  // A diff that fits this room is shorter than the new value itself; the zero case keeps the
  // unsigned subtraction from wrapping.
  return new_size == 0 ? 0 : new_size - 1;
}

Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                  const std::uint8_t* neu, std::uint32_t new_size,
                                  std::uint8_t* out, std::uint32_t capacity) {
  DiffScratch scratch;
  return ComputeDiff(old, old_size, neu, new_size, out, capacity, scratch);
}

Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                  const std::uint8_t* neu, std::uint32_t new_size,
                                  std::uint8_t* out, std::uint32_t capacity,
                                  DiffScratch& scratch) {
  const SnakeFinder finder = [&scratch](const std::uint8_t* a, std::uint32_t n,
                                        const std::uint8_t* b, std::uint32_t m,
                                        std::uint32_t min_match, std::uint32_t budget) {
    return detail::greedy_matching::ComputeSnakes(a, n, b, m, min_match, budget, scratch);
  };
  Result<std::uint32_t> written =
      ComputeDiffSnakeWrapper(finder, old, old_size, neu, new_size, out, capacity);
  // Only after the wrapper returns is the finder done with the arrays.
  scratch.Trim();
  return written;
}

namespace detail::greedy_matching {

std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t budget) {
  DiffScratch scratch;
  return ComputeSnakes(old, n, neu, m, min_match, budget, scratch);
}

std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t /*budget*/,
                                       DiffScratch& scratch) {
  SnakeList out;
  if (n == 0 || m == 0) return out;
  std::uint32_t prefix = CommonPrefix(old, neu, std::min(n, m));
  if (prefix > min_match) {
    out.push_back({0, 0, prefix});
    if (prefix == n || prefix == m) return out;
  } else {
    // Too short to be a block of its own, the prefix goes back into the middle, where its bytes
    // can still join another match.
    prefix = 0;
  }
  const std::uint8_t* a = old + prefix;
  const std::uint8_t* b = neu + prefix;
  std::uint32_t old_rest = n - prefix;
  std::uint32_t new_rest = m - prefix;
  // Measured only on what the prefix left, so the two never share a byte: with min_match 3, baaaac
  // and baaaaaac have a prefix of 5, one old byte remains, and the suffix stops at 1 instead of 5.
  std::uint32_t suffix = 0;
  const std::uint32_t shorter = std::min(old_rest, new_rest);
  while (suffix < shorter && a[old_rest - 1 - suffix] == b[new_rest - 1 - suffix]) ++suffix;
  std::optional<Snake<unsigned int>> tail;
  if (suffix > min_match) {
    old_rest -= suffix;
    new_rest -= suffix;
    // Already in whole-value positions, but held back so that it follows the middle blocks.
    tail = Snake<unsigned int>{prefix + old_rest, prefix + new_rest, suffix};
    if (old_rest == 0 || new_rest == 0) {
      out.push_back(*tail);
      return out;
    }
  }

  // A failed sort gives no blocks: the middle then travels as literals.
  for (const Snake<unsigned int>& s : GreedyBlocks(a, old_rest, b, new_rest, min_match, scratch)) {
    out.push_back({s.old_position + prefix, s.new_position + prefix, s.length});
  }
  if (tail) out.push_back(*tail);
  return out;
}

}  // namespace detail::greedy_matching

}  // namespace quendalith::diff::heuristic_v1
