// queue_v1: for fields that behave like a queue (items leave at the front,
// arrive at the back). Keeps the longest tail of the old value that heads
// the new value, drops what precedes it, appends the rest as literals; at
// most two records, linear time.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_QUEUE_V1_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_QUEUE_V1_H_

#include <cstdint>

#include "foundations/result.h"
#include "shunt/negotiation/diff_scratch.h"

namespace quendalith::diff::queue_v1 {

// new_size - 1, or 0 for an empty new value: only diffs strictly shorter
// than the value are worth sending.
std::uint32_t RecommendOutputSize(std::uint32_t old_size, std::uint32_t new_size, double effort);

[[nodiscard]] Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity);
// The same with its table in `scratch`, kept there for the next diff
// within its bound.
[[nodiscard]] Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity,
                                                DiffScratch& scratch);

namespace detail {
// Largest k such that the last k old bytes equal the first k new bytes;
// 0 when its table cannot get its memory.
std::uint32_t ComputeMatchSize(const std::uint8_t* old, std::uint32_t old_size,
                               const std::uint8_t* neu, std::uint32_t new_size);
std::uint32_t ComputeMatchSize(const std::uint8_t* old, std::uint32_t old_size,
                               const std::uint8_t* neu, std::uint32_t new_size,
                               DiffScratch& scratch);
}  // namespace detail

}  // namespace quendalith::diff::queue_v1

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_QUEUE_V1_H_
