/*
 * Reads the records that make up a diff: three varints, for bytes to copy, skip and insert,
 * followed by the inserted bytes. Validation walks the counts against what remains of both inputs
 * and adds up the output length without writing. Application repeats the walk without those
 * checks, so it must follow a successful validation of the same diff and old length.
 */
#include "shunt/negotiation/diff_apply.h"

#include <cstring>

#include "shunt/negotiation/diff_varint.h"

namespace quendalith::diff {

Result<std::uint32_t> ValidateDiffAndComputeSize(const std::uint8_t* /*old*/,
                                                 std::uint32_t old_size,
                                                 const std::uint8_t* diff,
                                                 std::uint32_t diff_size) {
  // Keeps the running total below within 32 bits.
  if (~old_size < diff_size) return MakeError("Abandoned due to potential overflow");
  std::uint32_t remaining_old = old_size;
  std::uint32_t remaining_diff = diff_size;
  std::uint32_t total = 0;
  const std::uint8_t* cursor = diff;
  // An empty diff skips the loop and yields length 0. With 16 old bytes, 08 02 02 58 58 06 00 00
  // gives 8 + 2, leaves 6 old bytes, then copies those for a total of 16.
  while (remaining_diff != 0) {
    std::uint32_t copy = 0, skip = 0, insert = 0;
    std::uint32_t used = detail::ReadVarint(cursor, remaining_diff, &copy);
    if (used == 0) return MakeError("Bad diff: truncated or corrupt varint for bytes to copy.");
    cursor += used;
    remaining_diff -= used;
    if (copy > remaining_old) return MakeError("Bad diff: attempt to copy beyond end of input.");
    remaining_old -= copy;

    used = detail::ReadVarint(cursor, remaining_diff, &skip);
    if (used == 0) return MakeError("Bad diff: truncated or corrupt varint for bytes to skip.");
    cursor += used;
    remaining_diff -= used;
    if (skip > remaining_old) return MakeError("Bad diff: attempt to skip beyond end of input.");
    remaining_old -= skip;

    used = detail::ReadVarint(cursor, remaining_diff, &insert);
    if (used == 0) return MakeError("Bad diff: truncated or corrupt varint for bytes to insert.");
    cursor += used;
    remaining_diff -= used;
    // Compared after the three counts are consumed, so only bytes that really follow them can be
    // inserted.
    if (insert > remaining_diff) return MakeError("Bad diff: attempt to read beyond end of diff.");
    // copy <= old_size and insert <= diff_size, so the sum stays in range.
    total += copy + insert;
    cursor += insert;
    remaining_diff -= insert;
  }
  return total;
}

void ApplyDiff(const std::uint8_t* old, std::uint32_t /*old_size*/, const std::uint8_t* diff,
               std::uint32_t diff_size, std::uint8_t* out) {
  // The caller provides out with exactly the length validation returned; nothing here limits the
  // writes.
  const std::uint8_t* cursor = diff;
  const std::uint8_t* end = diff + diff_size;
  std::uint32_t old_pos = 0;
  while (cursor != end) {
    std::uint32_t copy = 0, skip = 0, insert = 0;
    cursor += detail::ReadVarint(cursor, static_cast<std::uint32_t>(end - cursor), &copy);
    cursor += detail::ReadVarint(cursor, static_cast<std::uint32_t>(end - cursor), &skip);
    cursor += detail::ReadVarint(cursor, static_cast<std::uint32_t>(end - cursor), &insert);
    // Zero lengths are skipped because an empty value may have a null pointer, which memcpy must
    // not be given.
    if (copy != 0) std::memcpy(out, old + old_pos, copy);
    out += copy;
    old_pos += copy + skip;
    if (insert != 0) std::memcpy(out, cursor, insert);
    out += insert;
    cursor += insert;
  }
}

}  // namespace quendalith::diff
