// The diff entry points selected by format: binary_v1 (2), queue_v1 (3) and
// heuristic_v1 (4) share the record syntax of diff_apply.h and differ only
// in how the sender chooses records. Every other format, none (1) included,
// answers "Unrecognized diff format.".
//
// Receiver: validate against the cached old bytes, allocate exactly the
// returned length, apply. Sender: ask for the budget, provide that many
// bytes, compute. All are pure functions, callable from any thread; a sender
// that diffs one value after another passes its own DiffScratch, whose
// arrays the next diff then reuses (one thread at a time per holder).
#ifndef QUENDALITH_SHUNT_NEGOTIATION_COMPONENT_DIFF_H_
#define QUENDALITH_SHUNT_NEGOTIATION_COMPONENT_DIFF_H_

#include <cstdint>

#include "foundations/result.h"
#include "protocol/component_diff_format.h"
#include "shunt/negotiation/diff_apply.h"
#include "shunt/negotiation/diff_scratch.h"

namespace quendalith::diff {

[[nodiscard]] Result<std::uint32_t> ValidateDiffAndComputeSize(shunt::ComponentDiffFormat format,
                                                               const std::uint8_t* old,
                                                               std::uint32_t old_size,
                                                               const std::uint8_t* diff,
                                                               std::uint32_t diff_size);

[[nodiscard]] Result<> ApplyDiff(shunt::ComponentDiffFormat format, const std::uint8_t* old,
                                 std::uint32_t old_size, const std::uint8_t* diff,
                                 std::uint32_t diff_size, std::uint8_t* out);

[[nodiscard]] Result<std::uint32_t> RecommendOutputSize(shunt::ComponentDiffFormat format,
                                                        std::uint32_t old_size,
                                                        std::uint32_t new_size, double effort);

[[nodiscard]] Result<std::uint32_t> ComputeDiff(shunt::ComponentDiffFormat format,
                                                const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity);
[[nodiscard]] Result<std::uint32_t> ComputeDiff(shunt::ComponentDiffFormat format,
                                                const std::uint8_t* old, std::uint32_t old_size,
                                                const std::uint8_t* neu, std::uint32_t new_size,
                                                std::uint8_t* out, std::uint32_t capacity,
                                                DiffScratch& scratch);

}  // namespace quendalith::diff

#endif  // QUENDALITH_SHUNT_NEGOTIATION_COMPONENT_DIFF_H_
