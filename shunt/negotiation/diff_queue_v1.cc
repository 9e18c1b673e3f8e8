/*
 * Builds a diff for values that lose bytes at the front and gain them at the end. It finds the
 * longest suffix of old that is also a prefix of new, then writes at most two records: one
 * dropping the front of old, one keeping the overlap and adding the rest of new. No other
 * similarity is looked for.
 */
#include "shunt/negotiation/diff_queue_v1.h"

#include "shunt/negotiation/diff_snake.h"
#include "shunt/negotiation/diff_varint.h"

namespace quendalith::diff::queue_v1 {

std::uint32_t RecommendOutputSize(std::uint32_t /*old_size*/, std::uint32_t new_size,
                                  double /*effort*/) {
  return new_size == 0 ? 0 : new_size - 1;
}

namespace detail {

std::uint32_t ComputeMatchSize(const std::uint8_t* old, std::uint32_t old_size,
                               const std::uint8_t* neu, std::uint32_t new_size) {
  DiffScratch scratch;
  return ComputeMatchSize(old, old_size, neu, new_size, scratch);
}

// The last entry of the border (KMP failure) function of new + separator +
// old; the separator matches no byte, so a border never crosses it. Entry
// i >= 2 is written before it is read, from entries below it: only the
// first two are set beforehand.
std::uint32_t ComputeMatchSize(const std::uint8_t* old, std::uint32_t old_size,
                               const std::uint8_t* neu, std::uint32_t new_size,
                               DiffScratch& scratch) {
  const std::uint64_t total = static_cast<std::uint64_t>(new_size) + old_size + 1;
  auto* const border = static_cast<std::uint32_t*>(
      scratch.Reserve(DiffScratch::kLcp, sizeof(std::uint32_t) * (total + 1), 0));
  // Without memory, report no overlap: the diff then drops all of old and carries new whole.
  if (border == nullptr) return 0;
  border[0] = 0;
  border[1] = 0;
  for (std::uint64_t i = 2; i <= total; ++i) {
    if (i == static_cast<std::uint64_t>(new_size) + 1) {
      border[i] = 0;
      continue;
    }
    // With new_size 3, entry 4 is the separator and entry 5 reads old[0].
    const std::uint8_t c = i <= new_size ? neu[i - 1] : old[i - new_size - 2];
    std::uint32_t j = border[i - 1];
    for (;;) {
      if (j == 0) {
        border[i] = (new_size != 0 && c == neu[0]) ? 1 : 0;
        break;
      }
      // All of new is matched and the separator would come next, so fall back; this also keeps
      // neu[j] in bounds.
      if (j == new_size) {
        j = border[j];
        continue;
      }
      if (neu[j] == c) {
        border[i] = j + 1;
        break;
      }
      // Each fallback is strictly shorter, so the loop ends at zero at the latest.
      j = border[j];
    }
  }
  // For old abcab and new abx the last entry is 2, the shared ab.
  return border[total];
}

}  // namespace detail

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
  if (new_size == 0) return 0u;
  const std::uint32_t k = detail::ComputeMatchSize(old, old_size, neu, new_size, scratch);
  scratch.Trim();
  diff::detail::DiffWriter writer(out, capacity);
  // The kept length comes first in a record, so dropping the front needs a record of its own:
  // abcab to abx gives 0, 3, 0, then 2, 0, 1 and x.
  if (k != old_size) {
    if (!writer.PutVarint(0) || !writer.PutVarint(old_size - k) || !writer.PutVarint(0)) {
      return NotEnoughSpaceError();
    }
  }
  if (!writer.PutVarint(k) || !writer.PutVarint(0) || !writer.PutVarint(new_size - k) ||
      !writer.PutBytes(neu + k, new_size - k)) {
    return NotEnoughSpaceError();
  }
  return capacity - writer.room();
}

}  // namespace quendalith::diff::queue_v1
