// The size classes of blocks above the pool's sizes: eight per doubling,
// so a block is made at most an eighth longer than asked, and blocks freed
// for one payload serve the next of nearby size. The reserve of big blocks
// (big_block_reserve.h) and the large root slabs (slab_cache.h) round with
// this one function, so a block one frees is of a size the other asks for.
#ifndef QUENDALITH_FOUNDATIONS_EIGHTH_SIZE_CLASS_H_
#define QUENDALITH_FOUNDATIONS_EIGHTH_SIZE_CLASS_H_

#include <bit>
#include <cstddef>
#include <cstdint>

namespace quendalith {

// `size` rounded up to a multiple of an eighth of its highest power of two;
// sizes below 16 (no eighth to round to) and those that would wrap stay
// as they are.
constexpr std::size_t EighthSizeClass(std::size_t size) {
  if (size < 16) return size;
  const std::size_t step = (std::bit_floor(size) >> 3) - 1;
  return size > SIZE_MAX - step ? size : (size + step) & ~step;
}

static_assert(EighthSizeClass(65537) == 73728 && EighthSizeClass(73728) == 73728);
static_assert(EighthSizeClass(66561) == 73728);

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_EIGHTH_SIZE_CLASS_H_
