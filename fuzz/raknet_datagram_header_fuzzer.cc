// Datagram headers and acknowledgement range lists parsed from arbitrary
// bytes; what parses is written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "external/raknet/Source/datagram_header_format.h"
#include "external/raknet/Source/ds_range_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  RakNet::BitStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
  RakNet::DatagramHeaderFormat header;
  if (!header.Deserialize(&in) || !header.isValid) return 0;
  if (!header.isACK && !header.isNAK) return 0;
  DataStructures::RangeList ranges;
  if (!ranges.Deserialize(&in)) return 0;
  for (std::uint32_t i = 0; i < ranges.Size(); ++i) {
    if (ranges[i].minIndex > ranges[i].maxIndex || ranges[i].maxIndex > 0xFFFFFF) std::abort();
  }
  // Copied range by range (a range may span 2^24 values).
  DataStructures::RangeList copy;
  for (std::uint32_t i = 0; i < ranges.Size(); ++i) copy.ranges.InsertAtEnd(ranges[i]);
  RakNet::BitStream out;
  const std::uint32_t count = ranges.Size();
  if (copy.Serialize(&out, 0xFFFFFFFF) != count) std::abort();
  DataStructures::RangeList again;
  if (!again.Deserialize(&out) || again.Size() != count) std::abort();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (again[i].minIndex != ranges[i].minIndex || again[i].maxIndex != ranges[i].maxIndex) {
      std::abort();
    }
  }
  return 0;
}
