// heuristic_v1's block search on what is left once the common prefix and
// suffix are set aside: the longest common substring of old and new (longer
// than the minimum), then the same on the parts to its left and on the parts
// to its right, and so on.
//
// Suffixes of old + separator + new are sorted once. A region (an old range
// and a new range) is searched by one pass over its suffixes in suffix order;
// the LCP of two suffixes next to each other in the region is the smallest
// LCP between them in the full order, and a match is cut at the region's
// ends. Splitting a region writes its left and right parts in one pass that
// also searches both. A group of just two suffixes, one per side, travels
// as one record (a pair), and a pair that follows another pair (both
// positions one further) is left out wherever that one is in: it can never
// be longer. Groups (runs of suffixes joined by LCPs above the minimum)
// holding one side only are dropped first: they cannot reach any block.
//
// The search runs in levels. The first takes groups joined by LCPs of 32
// or more (128 or more first where many suffixes lie in groups of 32, as
// in text whose keys repeat in every object): there, where old and new are
// alike, nearly every suffix has one partner and runs of pairs shrink to
// their first, even in values of small repeated fields where nearly every
// suffix shares a short prefix with many others. A block at least a level
// long is the one the full groups give, ties included. Each region whose
// best is shorter goes on alone to the next level, the last one among the
// full groups, its records gathered in one pass over the suffix array.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_GREEDY_BLOCKS_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_GREEDY_BLOCKS_H_

#include <cstdint>

#include "shunt/negotiation/diff_scratch.h"
#include "shunt/negotiation/diff_snake.h"

namespace quendalith::diff::heuristic_v1::detail {

// Blocks longer than min_match in old-and-new order, positions relative to
// old and to new. n and m are at least 1. Empty when the suffix sort or the
// search cannot get its memory (the caller then sends literals). The arrays
// come from `scratch` and stay there for the next diff; without it, from a
// holder of this call alone.
SnakeList GreedyBlocks(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                       std::uint32_t m, std::uint32_t min_match, DiffScratch& scratch);
SnakeList GreedyBlocks(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                       std::uint32_t m, std::uint32_t min_match);

}  // namespace quendalith::diff::heuristic_v1::detail

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_GREEDY_BLOCKS_H_
