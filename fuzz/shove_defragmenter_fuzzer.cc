// Feeds a shove defragmenter attacker-chosen fragments ([length][fragment]
// records; the first two bytes pick the size limit) and checks that it never
// buffers beyond the limit and hands out only complete messages within it.
#include <cstdint>
#include <cstdlib>

#include "shunt/protocols/fragmentation.h"

using quendalith::shunt::protocol::defragmenter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) + 1;
  defragmenter d(limit);
  std::size_t pos = 2;
  while (pos < size) {
    const std::size_t length = data[pos++];
    if (length > size - pos) break;
    auto accepted = d.received_fragment(defragmenter::Bytes(data + pos, length));
    pos += length;
    if (d.buffered_bytes() > limit) std::abort();
    if (!accepted.ok()) continue;
    if (auto message = d.get_message()) {
      if (message->size() > limit) std::abort();
      if (d.get_message().has_value()) std::abort();
    }
  }
  return 0;
}
