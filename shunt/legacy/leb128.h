// The length prefix of the TCP transport's frames: an unsigned 32-bit
// length as LEB128, 7 bits per byte, least significant group first, the
// high bit set on every byte but the last; 1 to 5 bytes.
//
//   127 -> 7F        128 -> 80 01        300 -> AC 02
//   4294967295 -> FF FF FF FF 0F
//
// A fifth byte may carry only the top 4 bits of a 32-bit length: one above
// 0x0F (continuation bit or not) names a length that cannot be sent and is
// refused rather than taken modulo 2^32, which would cut the stream at the
// wrong place.
#ifndef QUENDALITH_SHUNT_LEGACY_LEB128_H_
#define QUENDALITH_SHUNT_LEGACY_LEB128_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace quendalith::shunt::transport {

inline constexpr std::size_t kMaxLeb128Size = 5;

// Writes the prefix of `value` into `out`; returns its length (1 to 5).
std::size_t EncodeLeb128(std::uint32_t value, std::uint8_t (&out)[kMaxLeb128Size]);

struct Leb128Prefix {
  enum class State { kIncomplete, kComplete, kTooLarge };
  State state = State::kIncomplete;
  std::uint32_t value = 0;
  std::size_t size = 0;  // prefix bytes, when complete
};

// Reads a prefix from the front of `bytes`: incomplete while fewer than 5
// bytes all carry the continuation bit; too large when the fifth byte is
// above 0x0F.
Leb128Prefix DecodeLeb128(std::span<const std::uint8_t> bytes);

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_LEB128_H_
