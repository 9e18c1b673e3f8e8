// Parses a shove packet header and op-queue state from attacker bytes; what
// parses must write back to the same bytes (the reserved bits aside) and
// the state's items must lie within the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shunt/protocols/shove_packet.h"

using quendalith::qsl::small_devector;
using quendalith::shunt::protocol::op_queue_state;
using quendalith::shunt::protocol::packet_header;
namespace wire = quendalith::wire;
namespace shove = quendalith::shunt::protocol::shove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  small_devector<std::uint8_t> buffer(data, size);
  auto header = wire::consume<packet_header>(buffer);
  if (header.ok()) {
    const std::size_t used = size - buffer.size();
    if (used != 3 + 2 * header->acks.size()) std::abort();
    small_devector<std::uint8_t> out;
    if (!wire::prepend(out, *header).ok() || out.size() != used) std::abort();
    // Only the reserved bits may differ.
    for (std::size_t i = 0; i < used; ++i) {
      const bool reserved = i >= 3 && (i - 3) % 2 == 0;
      const std::uint8_t mask = reserved ? 0x7F : 0xFF;
      if ((out.data()[i] & mask) != (data[i] & mask)) std::abort();
    }
  } else if (buffer.size() != size) {
    std::abort();
  }
  auto state = shove::deserialize({data, size});
  if (state.ok()) {
    std::size_t total = 0;
    for (const auto& item : state->items) total += item.data.size();
    if (total > size) std::abort();
    auto again = shove::serialize(*state);
    if (!again.ok()) std::abort();
    auto back = shove::deserialize(again->span());
    if (!back.ok() || back->items.size() != state->items.size() || back->tail != state->tail) std::abort();
  }
  return 0;
}
