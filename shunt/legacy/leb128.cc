/*
 * Turns a 32-bit length into its prefix bytes and back. The decoder keeps no state between calls,
 * so a reader can offer the same bytes again once more have arrived.
 */
#include "shunt/legacy/leb128.h"

namespace quendalith::shunt::transport {

std::size_t EncodeLeb128(std::uint32_t value, std::uint8_t (&out)[kMaxLeb128Size]) {
  std::size_t size = 0;
  while (value >= 0x80) {
    // The cast keeps the low byte: 300 gives 0xAC here, then 300 >> 7 leaves 2 for the last byte.
    out[size++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[size++] = static_cast<std::uint8_t>(value);
  return size;
}

Leb128Prefix DecodeLeb128(std::span<const std::uint8_t> bytes) {
  Leb128Prefix prefix;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kMaxLeb128Size; ++i) {
    if (i >= bytes.size()) return prefix;  // incomplete
    const std::uint8_t byte = bytes[i];
    if (i == kMaxLeb128Size - 1 && byte > 0x0F) {
      prefix.state = Leb128Prefix::State::kTooLarge;
      return prefix;
    }
    // The fifth group is shifted by 28, so its at most four bits just fit.
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      prefix.state = Leb128Prefix::State::kComplete;
      prefix.value = value;
      prefix.size = i + 1;
      return prefix;
    }
  }
  prefix.state = Leb128Prefix::State::kTooLarge;  // unreachable: byte 5 > 0x0F above
  return prefix;
}

}  // namespace quendalith::shunt::transport
