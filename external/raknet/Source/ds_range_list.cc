/*
 * Collects sequence numbers into ranges and converts the list to and from its byte form. Insert
 * keeps the ranges ascending, disjoint and never touching, which its binary search depends on.
 * Serialize consumes what it writes, so repeated calls work through a long list.
 */
#include "external/raknet/Source/ds_range_list.h"

#include "external/raknet/Source/bit_stream.h"

namespace DataStructures {

// Looks at the lowest value only, so a key inside a range sorts after it; Insert checks the upper
// end itself.
int RangeNodeComp(const RakNet::uint24_t& key, const RangeNode& node) {
  if (key.val < node.minIndex) return -1;
  if (key.val == node.minIndex) return 0;
  return 1;
}

void RangeList::Insert(RakNet::uint24_t value) {
  const std::uint32_t v = value.val;
  bool found;
  const std::uint32_t p = ranges.GetIndexFromKey(value, &found);
  if (found) return;
  // p is the first range starting above v; only its predecessor can hold v
  // or end just below it.
  const bool has_next = p < ranges.Size();
  if (p > 0) {
    RangeNode& previous = ranges[p - 1];
    if (v <= previous.maxIndex) return;
    if (v == previous.maxIndex + 1) {
      previous.maxIndex = v;
      // The value may close a gap: adding 8 to {[5,7], [9,9]} extends the first range to 8, then
      // absorbs the second, leaving [5,9].
      if (has_next && ranges[p].minIndex == v + 1) {
        previous.maxIndex = ranges[p].maxIndex;
        ranges.RemoveAtIndex(p);
      }
      return;
    }
  }
  if (has_next && ranges[p].minIndex == v + 1) {
    ranges[p].minIndex = v;
    return;
  }
  ranges.Insert(value, RangeNode{v, v});
}

std::uint32_t RangeList::Serialize(RakNet::BitStream* out, std::uint32_t budget_bits) {
  out->AlignWritePosition();
  const std::uint32_t count_at = out->GetWriteOffset();
  out->Write<std::uint16_t>(0);
  std::uint32_t written = 0;
  std::uint32_t bits = 0;
  while (written < ranges.Size()) {
    // With a budget of 161, single values stop after three, since 80 + 81 still fits but 120 + 81
    // does not. A budget below 81 writes a zero count and removes nothing.
    if (written == 0 ? budget_bits < 81 : bits + 81 > budget_bits) break;
    const RangeNode& node = ranges[written];
    const bool single = node.minIndex == node.maxIndex;
    out->AlignWritePosition();
    out->WriteAlignedVar8(single ? 1 : 0);
    out->Write(RakNet::uint24_t(node.minIndex));
    bits += 8 + 24 + 8;
    if (!single) {
      out->Write(RakNet::uint24_t(node.maxIndex));
      bits += 32;
    }
    ++written;
  }
  // Patch in the count now that it is known.
  const std::uint32_t end = out->GetWriteOffset();
  out->SetWriteOffset(count_at);
  out->Write<std::uint16_t>(static_cast<std::uint16_t>(written));
  // Without this, the next write would land on top of the ranges.
  out->SetWriteOffset(end);
  ranges.RemoveFront(written);
  return written;
}

bool RangeList::Deserialize(RakNet::BitStream* in) {
  ranges.Clear(true);
  in->AlignReadPosition();
  std::uint16_t count;
  if (!in->Read(count)) return false;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint8_t single;
    if (!in->ReadAlignedVar8(&single)) return false;
    RakNet::uint24_t lowest;
    RakNet::uint24_t highest;
    if (!in->Read(lowest)) return false;
    if (single != 0) {
      highest = lowest;
    } else {
      if (!in->Read(highest)) return false;
      if (highest.val < lowest.val) return false;
    }
    // On a later failure the ranges appended so far remain, so the content counts only when true
    // is returned.
    ranges.InsertAtEnd(RangeNode{lowest.val, highest.val});
  }
  return true;
}

}  // namespace DataStructures
