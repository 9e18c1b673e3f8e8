// heuristic_v1: keeps a long enough common prefix and suffix, then takes the
// longest common substring of the old and new regions again and again,
// continuing on the parts to its left and right. Common substrings are read
// off the suffix and LCP arrays of old + separator + new, narrowed for each
// region. Never gives up early: the encoder enforces the room.
//
// The blocks chosen (ties included) are part of what peers and stored diffs
// see: a faster search must keep every byte (see diff_heuristic_v1_test.cc).
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_HEURISTIC_V1_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_HEURISTIC_V1_H_

#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/negotiation/diff_scratch.h"
#include "shunt/negotiation/diff_snake.h"

namespace quendalith::diff::heuristic_v1 {

// new_size - 1, or 0 for an empty new value.
std::uint32_t RecommendOutputSize(std::uint32_t old_size, std::uint32_t new_size, double effort);

[[nodiscard]] Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity);
// The same with the arrays of `scratch`, kept there for the next diff
// within its bound.
[[nodiscard]] Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity,
                                                DiffScratch& scratch);

namespace detail::greedy_matching {
// The block finder (budget unused; always returns a list).
std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t budget);
std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t budget,
                                       DiffScratch& scratch);
}  // namespace detail::greedy_matching

}  // namespace quendalith::diff::heuristic_v1

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_HEURISTIC_V1_H_
