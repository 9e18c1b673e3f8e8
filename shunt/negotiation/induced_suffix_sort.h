// Suffix array of two byte strings joined by a separator, without building
// the joined text. Symbols: first[p] + 1, then 0 for the separator, then
// second[q] + 1, so the separator is smaller than every byte and unique.
// A suffix that is a proper prefix of another sorts first; so SA[0] is the
// separator's position (the length of the first string).
//
// The sort is an induced suffix sort (SA-IS): linear time, working space
// inside SA plus a byte copy of the joined text and the first level's type
// bits, taken from the caller's hooks; deeper levels keep their tables in
// free parts of SA while they fit. A reduced string whose names mostly
// occur a few times each (random texts, and old and new values nearly
// alike) is sorted by a counting pass on its names and small group sorts
// instead of a further level.
// Pure function; concurrent calls on distinct arrays are independent.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_INDUCED_SUFFIX_SORT_H_
#define QUENDALITH_SHUNT_NEGOTIATION_INDUCED_SUFFIX_SORT_H_

#include <cstddef>
#include <cstdint>

namespace quendalith::diff {

using SuffixAllocateHook = void* (*)(std::size_t size);
using SuffixDeallocateHook = void (*)(void* pointer, std::size_t size);

// Fills sa[0, a + b + 1). Returns 0 on success, -1 when `sa` is missing or
// a + b + 1 does not fit in a signed 32-bit integer (nothing written), -2
// when working memory cannot be obtained (what was obtained is returned).
int divsufsort(const std::uint8_t* first, std::size_t a, const std::uint8_t* second, std::size_t b,
               std::int32_t* sa, SuffixAllocateHook allocate, SuffixDeallocateHook deallocate);

// The same with hooks that take a state (a holder that keeps the blocks
// for the next sort).
struct SuffixSortMemory {
  void* (*allocate)(std::size_t size, void* state);
  void (*deallocate)(void* pointer, std::size_t size, void* state);
  void* state;
};
int divsufsort(const std::uint8_t* first, std::size_t a, const std::uint8_t* second, std::size_t b,
               std::int32_t* sa, const SuffixSortMemory& memory);

}  // namespace quendalith::diff

#endif  // QUENDALITH_SHUNT_NEGOTIATION_INDUCED_SUFFIX_SORT_H_
