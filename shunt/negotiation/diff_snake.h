// The record encoder shared by the block-finding diff formats: it strips the
// common prefix, asks a block finder for the matching blocks of the rest and
// writes the records of diff_apply.h straight into the caller's buffer,
// never past its capacity.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_SNAKE_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_SNAKE_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith::diff {

// One matching block: `length` equal bytes at old_position in the old bytes
// and new_position in the new bytes given to the finder.
template <typename T>
struct Snake {
  T old_position;
  T new_position;
  T length;
  friend bool operator==(const Snake&, const Snake&) = default;
};

using SnakeList = qsl::vector<Snake<unsigned int>>;

// (old, old length, new, new length, minimum match length, budget). Returns
// ordered, non-overlapping blocks of equal bytes, or nothing when no diff
// fits the budget (the smaller of bytes dropped and bytes added).
using SnakeFinder = qsl::function<std::optional<SnakeList>(
    const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t,
    std::uint32_t)>;

// The one failure of every encoder: "Not enough space in output buffer.".
const ErrorT<>& NotEnoughSpaceError();

// Encodes old -> new into out[0, capacity) using `finder`; the count of
// bytes written, or NotEnoughSpaceError() (the buffer is then meaningless).
[[nodiscard]] Result<std::uint32_t> ComputeDiffSnakeWrapper(
    const SnakeFinder& finder, const std::uint8_t* old, std::uint32_t old_size,
    const std::uint8_t* neu, std::uint32_t new_size, std::uint8_t* out, std::uint32_t capacity);

// Length of the common prefix of a and b, up to `limit` bytes.
std::uint32_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit);

}  // namespace quendalith::diff

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_SNAKE_H_
