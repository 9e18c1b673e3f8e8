// heuristic_v1: keeps a long enough common prefix and suffix, then takes the
// longest common substring of the old and new regions again and again,
// continuing on the parts to its left and right. Common substrings are read
// off the suffix and LCP arrays of old + separator + new, narrowed for each
// region. Never gives up early: the encoder enforces the room.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_HEURISTIC_V1_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_HEURISTIC_V1_H_

#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/negotiation/diff_snake.h"

namespace quendalith::diff::heuristic_v1 {

// new_size - 1, or 0 for an empty new value.
std::uint32_t RecommendOutputSize(std::uint32_t old_size, std::uint32_t new_size, double effort);

[[nodiscard]] Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity);

// A half-open range [low, high) of positions in old + separator + new.
struct Range {
  std::uint32_t low;
  std::uint32_t high;
};

// Longest common substring of the two ranges on (narrowed) arrays whose
// entry 0 stands for the separator; nothing when there is none.
std::optional<Snake<unsigned int>> ComputeLcsubstrOnCompressedArrays(
    std::uint32_t separator, const qsl::vector<std::uint32_t>& sa,
    const qsl::vector<std::uint32_t>& lcp, Range old_range, Range new_range);

// Fills sa_out/lcp_out (sized p + q + 1, zeroed) with the entries of the
// two ranges in parent order.
void CompressSaAndLcp(std::uint32_t separator, const qsl::vector<std::uint32_t>& sa,
                      const qsl::vector<std::uint32_t>& lcp, Range old_range, Range new_range,
                      qsl::vector<std::uint32_t>& sa_out, qsl::vector<std::uint32_t>& lcp_out);

// Suffix array and its inverse; both empty when the sort fails.
void BuildSuffixArrayWithInverse(const std::uint8_t* old, std::uint32_t n,
                                 const std::uint8_t* neu, std::uint32_t m,
                                 qsl::vector<std::uint32_t>& sa, qsl::vector<std::uint32_t>& isa);

// LCP of each suffix with its predecessor in SA; comparisons stop at the
// separator and the end.
qsl::vector<std::uint32_t> BuildLcpArray(const std::uint8_t* old, std::uint32_t n,
                                         const std::uint8_t* neu, std::uint32_t m,
                                         const qsl::vector<std::uint32_t>& sa,
                                         const qsl::vector<std::uint32_t>& isa);

namespace detail::greedy_matching {
// The block finder (budget unused; always returns a list).
std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t budget);
}  // namespace detail::greedy_matching

}  // namespace quendalith::diff::heuristic_v1

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_HEURISTIC_V1_H_
