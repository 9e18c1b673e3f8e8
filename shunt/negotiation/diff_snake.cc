/*
 * Turns the blocks a finder reports into a diff written directly to the output buffer. The common
 * prefix is removed first, and the finder sees only the remaining tails, so its positions are
 * relative to the end of that prefix. Running out of room at any write ends the encoding with the
 * shared error.
 */
#include "shunt/negotiation/diff_snake.h"

#include <algorithm>

#include "shunt/negotiation/diff_varint.h"

namespace quendalith::diff {

const ErrorT<>& NotEnoughSpaceError() {
  static const ErrorT<> error = MakeError("Not enough space in output buffer.");
  return error;
}

// The limit must not exceed the length of either input; it is the only bound on the reads.
std::uint32_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) {
  std::uint32_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

Result<std::uint32_t> ComputeDiffSnakeWrapper(const SnakeFinder& finder, const std::uint8_t* old,
                                              std::uint32_t old_size, const std::uint8_t* neu,
                                              std::uint32_t new_size, std::uint8_t* out,
                                              std::uint32_t capacity) {
  if (new_size == 0) return 0u;
  const std::uint32_t prefix = CommonPrefix(old, neu, std::min(old_size, new_size));
  detail::DiffWriter writer(out, capacity);
  if (!writer.PutVarint(prefix)) return NotEnoughSpaceError();
  const std::uint32_t old_rest = old_size - prefix;
  const std::uint32_t new_rest = new_size - prefix;
  const std::uint32_t room = writer.room();
  // Copies come from the old value, so at least new_rest - old_rest bytes
  // travel as literals: when that exceeds the room no diff can fit. Failing
  // here also keeps the budget from wrapping around in 32 bits.
  if (new_rest > old_rest && new_rest - old_rest > room) return NotEnoughSpaceError();
  // With room 50, 10 old and 30 new bytes left, the budget is 30: additions exceed drops by 20, so
  // 50 added means 30 dropped.
  const std::uint32_t budget = old_rest >= new_rest ? room : room + old_rest - new_rest;

  const std::uint8_t* old_tail = old + prefix;
  const std::uint8_t* new_tail = neu + prefix;
  std::optional<SnakeList> snakes = finder(old_tail, old_rest, new_tail, new_rest, 3, budget);
  if (!snakes) return NotEnoughSpaceError();
  // A zero-length block at both ends makes the loop emit the literals after the last match.
  snakes->push_back({old_rest, new_rest, 0});

  std::uint32_t old_end = 0;
  std::uint32_t new_end = 0;
  for (std::size_t k = 0; k < snakes->size(); ++k) {
    const Snake<unsigned int>& snake = (*snakes)[k];
    const bool closing = k + 1 == snakes->size();
    // Old bytes after the last match are dropped without being counted: the closing block writes
    // skip 0.
    const std::uint32_t skip = snake.old_position == old_rest ? 0 : snake.old_position - old_end;
    if (!writer.PutVarint(skip)) return NotEnoughSpaceError();
    const std::uint32_t insert = snake.new_position - new_end;
    if (!writer.PutVarint(insert)) return NotEnoughSpaceError();
    if (!writer.PutBytes(new_tail + new_end, insert)) return NotEnoughSpaceError();
    if (closing) break;
    if (!writer.PutVarint(snake.length)) return NotEnoughSpaceError();
    old_end = snake.old_position + snake.length;
    new_end = snake.new_position + snake.length;
  }
  return capacity - writer.room();
}

}  // namespace quendalith::diff
