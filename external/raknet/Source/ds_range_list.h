// DataStructures::RangeList: 24-bit sequence numbers kept as merged ranges
// [lowest, highest], ordered by lowest value (plain, not wrap-aware,
// comparisons: 0xFFFFFF and 0 never merge).
//
// Byte form (acknowledgement lists): aligned; count of ranges, 16 bits
// big-endian; per range one byte 1 (single value) or 0, the lowest value
// (24 bits little-endian) and, for a byte 0, the highest value.
// Example: {[5,7], [9,9]} -> 00 02 00 05 00 00 07 00 00 01 09 00 00.
#ifndef QUENDALITH_RAKNET_DS_RANGE_LIST_H_
#define QUENDALITH_RAKNET_DS_RANGE_LIST_H_

#include <cstdint>

#include "external/raknet/Source/ds_ordered_list.h"
#include "external/raknet/Source/uint24.h"

namespace RakNet {
class BitStream;
}

namespace DataStructures {

struct RangeNode {
  std::uint32_t minIndex = 0;
  std::uint32_t maxIndex = 0;
};

int RangeNodeComp(const RakNet::uint24_t& key, const RangeNode& node);

class RangeList {
 public:
  void Insert(RakNet::uint24_t value);
  void Clear() { ranges.Clear(true); }
  std::uint32_t Size() const { return ranges.Size(); }
  bool IsEmpty() const { return ranges.Size() == 0; }
  const RangeNode& operator[](std::uint32_t i) const { return ranges[i]; }

  // Writes from the front while the budget (bits) allows: the first range
  // needs 81 bits of budget, each further one keeps the running count plus
  // 81 within it (a single value counts 40 bits, a range 72). Written ranges
  // are removed. Returns the number written.
  std::uint32_t Serialize(RakNet::BitStream* out, std::uint32_t budget_bits);
  // Replaces the content with the ranges read, unmerged. False when the
  // stream ends early or a range runs backwards.
  bool Deserialize(RakNet::BitStream* in);

  OrderedList<RakNet::uint24_t, RangeNode, RangeNodeComp> ranges;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_RANGE_LIST_H_
