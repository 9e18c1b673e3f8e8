/*
 * Routes diff validation, application, budgeting and computation by format. Validating and
 * applying go to one shared implementation once the format proves to be one of the three, since
 * their diffs all read the same way; budgeting and computing switch to the format's own namespace.
 * An unknown format is refused before any diff or output byte is touched.
 */
#include "shunt/negotiation/component_diff.h"

#include "shunt/negotiation/diff_binary_v1.h"
#include "shunt/negotiation/diff_heuristic_v1.h"
#include "shunt/negotiation/diff_queue_v1.h"

namespace quendalith::diff {
namespace {

using shunt::ComponentDiffFormat;

// Must name the same formats as the two switches below: one missing here could be computed but
// neither validated nor applied.
bool Known(ComponentDiffFormat format) {
  return format == ComponentDiffFormat::binary_v1 || format == ComponentDiffFormat::queue_v1 ||
         format == ComponentDiffFormat::heuristic_v1;
}

ErrorT<> Unrecognized() { return MakeError("Unrecognized diff format."); }

}  // namespace

Result<std::uint32_t> ValidateDiffAndComputeSize(ComponentDiffFormat format,
                                                 const std::uint8_t* old, std::uint32_t old_size,
                                                 const std::uint8_t* diff,
                                                 std::uint32_t diff_size) {
  if (!Known(format)) return Unrecognized();
  // The overload without a format does the work; its own errors, such as a truncated varint, pass
  // through unchanged.
  return ValidateDiffAndComputeSize(old, old_size, diff, diff_size);
}

Result<> ApplyDiff(ComponentDiffFormat format, const std::uint8_t* old, std::uint32_t old_size,
                   const std::uint8_t* diff, std::uint32_t diff_size, std::uint8_t* out) {
  if (!Known(format)) return Unrecognized();
  // This overload reports nothing, so success here means only that the format was known. The diff
  // must already have passed validation against the same old bytes.
  ApplyDiff(old, old_size, diff, diff_size, out);
  return {};
}

Result<std::uint32_t> RecommendOutputSize(ComponentDiffFormat format, std::uint32_t old_size,
                                          std::uint32_t new_size, double effort) {
  switch (format) {
    case ComponentDiffFormat::binary_v1:
      return binary_v1::RecommendOutputSize(old_size, new_size, effort);
    case ComponentDiffFormat::queue_v1:
      return queue_v1::RecommendOutputSize(old_size, new_size, effort);
    case ComponentDiffFormat::heuristic_v1:
      return heuristic_v1::RecommendOutputSize(old_size, new_size, effort);
    default:
      return Unrecognized();
  }
}

Result<std::uint32_t> ComputeDiff(ComponentDiffFormat format, const std::uint8_t* old,
                                  std::uint32_t old_size, const std::uint8_t* neu,
                                  std::uint32_t new_size, std::uint8_t* out,
                                  std::uint32_t capacity) {
  DiffScratch scratch;
  return ComputeDiff(format, old, old_size, neu, new_size, out, capacity, scratch);
}

Result<std::uint32_t> ComputeDiff(ComponentDiffFormat format, const std::uint8_t* old,
                                  std::uint32_t old_size, const std::uint8_t* neu,
                                  std::uint32_t new_size, std::uint8_t* out,
                                  std::uint32_t capacity, DiffScratch& scratch) {
  switch (format) {
    case ComponentDiffFormat::binary_v1:
      // Alone among the three, binary_v1 takes no scratch, so the caller's holder goes unused.
      return binary_v1::ComputeDiff(old, old_size, neu, new_size, out, capacity);
    case ComponentDiffFormat::queue_v1:
      return queue_v1::ComputeDiff(old, old_size, neu, new_size, out, capacity, scratch);
    case ComponentDiffFormat::heuristic_v1:
      return heuristic_v1::ComputeDiff(old, old_size, neu, new_size, out, capacity, scratch);
    default:
      return Unrecognized();
  }
}

}  // namespace quendalith::diff
