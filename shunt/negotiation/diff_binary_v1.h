// binary_v1: the cheapest diff under a cost model that charges 1 per byte
// dropped or added and 2L per block of equal bytes (L = 3, the varints of a
// record), found by a divide-and-conquer search in the edit grid in linear
// memory (a form of Myers' linear-space algorithm). The search is bounded by
// the output room, so it gives up early when no diff can fit.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_BINARY_V1_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_BINARY_V1_H_

#include <cstdint>
#include <optional>

#include "foundations/result.h"
#include "shunt/negotiation/diff_snake.h"

namespace quendalith::diff::binary_v1 {

// Output budget from a work estimate of effort * 150000 grid cells.
std::uint32_t RecommendOutputSize(std::uint32_t old_size, std::uint32_t new_size, double effort);

[[nodiscard]] Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity);

namespace detail::modified_myers_linear {

// Where the cheapest path crosses the middle: kind 0 none, 1 deletion of the
// byte at x, 2 insertion of the byte at y, 3 a block of `length` at (x, y);
// with the edit bounds of the parts before and after.
template <typename T>
struct DivisionPoint {
  T kind;
  T x;
  T y;
  T length;
  T left_bound;
  T right_bound;
};

// Requires n <= m.
DivisionPoint<unsigned int> FindCentralSnakeImpl(const std::uint8_t* a, std::uint32_t n,
                                                 const std::uint8_t* b, std::uint32_t m,
                                                 std::uint32_t min_match, std::uint32_t bound);

// Blocks of a cheapest path of edit cost at most `bound`, or nothing.
std::optional<SnakeList> ComputeSnakesImpl(const std::uint8_t* old, std::uint32_t n,
                                           const std::uint8_t* neu, std::uint32_t m,
                                           std::uint32_t min_match, std::uint32_t bound);

// The block finder: bound = |n - m| + 2 * budget, saturating.
std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t budget);

}  // namespace detail::modified_myers_linear

}  // namespace quendalith::diff::binary_v1

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_BINARY_V1_H_
