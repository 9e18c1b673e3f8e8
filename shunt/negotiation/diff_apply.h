// Component diffs: the one record syntax every diff format shares.
//
// A diff is zero or more records back to back, each
//   copy (varint)  bytes taken from the old value at the cursor
//   skip (varint)  further old bytes passed over
//   insert (varint) count of literal bytes that follow
//   literal bytes  appended as they stand
// Varints are unsigned 32-bit LEB128 (see diff_varint.h). The cursor starts
// at 0 and advances by copy + skip per record; old bytes past the cursor
// after the last record are dropped. Example: against "abcdef" the diff
// 02 01 02 'X' 'Y' 01 00 00 yields "abXYd".
//
// The receiver validates a diff against the old value, allocates exactly
// the validated length and applies. Both are pure functions.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_APPLY_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_APPLY_H_

#include <cstdint>

#include "foundations/result.h"

namespace quendalith::diff {

// Length of the result of applying `diff` to `old`, or an error naming the
// first malformed record. Reads only the diff bytes.
[[nodiscard]] Result<std::uint32_t> ValidateDiffAndComputeSize(const std::uint8_t* old,
                                                               std::uint32_t old_size,
                                                               const std::uint8_t* diff,
                                                               std::uint32_t diff_size);

// Writes the result into `out`. Only for a diff that passed validation
// against the same old bytes, with `out` of the validated length.
void ApplyDiff(const std::uint8_t* old, std::uint32_t old_size, const std::uint8_t* diff,
               std::uint32_t diff_size, std::uint8_t* out);

}  // namespace quendalith::diff

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_APPLY_H_
