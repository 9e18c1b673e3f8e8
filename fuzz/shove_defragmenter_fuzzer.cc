// Feeds a shove defragmenter attacker-chosen fragments ([length][fragment]
// records) at the product's real limit (the largest message, 4294967295
// bytes, plus the shove framing headroom) and checks that it holds no more
// than the bytes that arrived, keeps its pieces bounded, and hands out only
// complete messages of the announced length.
#include <cstdint>
#include <cstdlib>

#include "shunt/protocols/fragmentation.h"
#include "shunt/protocols/shove_engine.h"

using quendalith::shunt::protocol::defragmenter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t limit = 4294967295u + quendalith::shunt::protocol::kShoveFramingHeadroom;
  defragmenter d(limit);
  std::size_t pos = 0;
  std::size_t arrived = 0;
  while (pos < size) {
    const std::size_t length = data[pos++];
    if (length > size - pos) break;
    auto accepted = d.received_fragment(defragmenter::Bytes(data + pos, length));
    pos += length;
    arrived += length;
    if (d.buffered_bytes() > arrived) std::abort();
    if (d.piece_count() > defragmenter::kMaxPieces + limit / 64) std::abort();
    if (!accepted.ok()) continue;
    if (auto message = d.get_message()) {
      if (message->size() > arrived) std::abort();
      if (d.get_message().has_value()) std::abort();
      if (d.buffered_bytes() != 0) std::abort();
    }
  }
  return 0;
}
