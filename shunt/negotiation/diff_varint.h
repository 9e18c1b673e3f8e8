// The unsigned 32-bit LEB128 numbers of the component diff records: at most
// five bytes, the fifth no larger than 0x0F. Readers never look past the
// bytes they are given; writers emit the shortest form and only when it fits.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_VARINT_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_VARINT_H_

#include <cstdint>
#include <cstring>

namespace quendalith::diff::detail {

// Reads one number from at most `available` bytes. Returns the count of
// bytes used, or 0 when the bytes end too early or the encoding is corrupt.
inline std::uint32_t ReadVarint(const std::uint8_t* data, std::uint32_t available,
                                std::uint32_t* value) {
  std::uint32_t result = 0;
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (i == available) return 0;
    std::uint8_t byte = data[i];
    if (i == 4 && (byte & 0xF0) != 0) return 0;
    result |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return i + 1;
    }
  }
  return 0;
}

inline std::uint32_t VarintSize(std::uint32_t value) {
  std::uint32_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Output cursor with a hard capacity: every write checks the room first.
class DiffWriter {
 public:
  DiffWriter(std::uint8_t* out, std::uint32_t capacity) : out_(out), room_(capacity) {}

  [[nodiscard]] bool PutVarint(std::uint32_t value) {
    if (VarintSize(value) > room_) return false;
    while (value >= 0x80) {
      *out_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
      --room_;
    }
    *out_++ = static_cast<std::uint8_t>(value);
    --room_;
    return true;
  }

  [[nodiscard]] bool PutBytes(const std::uint8_t* data, std::uint32_t size) {
    if (size > room_) return false;
    if (size != 0) std::memcpy(out_, data, size);
    out_ += size;
    room_ -= size;
    return true;
  }

  std::uint32_t room() const { return room_; }

 private:
  std::uint8_t* out_;
  std::uint32_t room_;
};

}  // namespace quendalith::diff::detail

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_VARINT_H_
