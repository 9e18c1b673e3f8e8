// RakNet::BitStream: the buffer every wire format of the library goes
// through. A byte buffer addressed by bit: bit i is bit (7 - i % 8) of byte
// i / 8 (the first bit of a byte is its most significant). The write
// position only grows (except on reset); the read position is separate.
// Up to 256 bytes live inline; larger content moves to a heap buffer from
// the allocation hooks that doubles (adds 1,048,576 bits once past that
// size). A stream laid over caller bytes without copying is read-only.
//
// Typed forms, at the current bit position unless said:
//   bool: one bit; 1-byte types: 8 bits; 2/4/8-byte integers and floats:
//   big-endian; uint24_t: aligned, 3 bytes little-endian; SystemAddress:
//   7 bytes (system_address.h); RakNetGUID: its 64-bit value big-endian.
// Example: Write<uint16_t>(0x1234) at bit 4 of an empty stream gives
// 01 23 40.
//
// A failed read returns false and leaves the read position unchanged
// (the aligned reads keep their alignment step).
#ifndef QUENDALITH_RAKNET_BIT_STREAM_H_
#define QUENDALITH_RAKNET_BIT_STREAM_H_

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "external/raknet/Source/rak_net_types.h"
#include "external/raknet/Source/uint24.h"

namespace RakNet {

class BitStream {
 public:
  static constexpr std::uint32_t kInlineBytes = 256;

  BitStream();
  explicit BitStream(std::uint32_t initial_bytes);
  // With `copy` the bytes are copied (inline up to 256 bytes); without, the
  // stream borrows them for reading and they must outlive it.
  BitStream(unsigned char* bytes, std::uint32_t length, bool copy);
  ~BitStream();
  BitStream(const BitStream&) = delete;
  BitStream& operator=(const BitStream&) = delete;

  void Reset() { bitsUsed_ = readPosition_ = 0; }
  void ResetWritePointer() { bitsUsed_ = 0; }
  void ResetReadPointer() { readPosition_ = 0; }
  void SetWriteOffset(std::uint32_t bits) { bitsUsed_ = bits; }

  std::uint32_t GetNumberOfBitsUsed() const { return bitsUsed_; }
  std::uint32_t GetWriteOffset() const { return bitsUsed_; }
  std::uint32_t GetNumberOfBytesUsed() const { return (bitsUsed_ + 7) >> 3; }
  std::uint32_t GetNumberOfBitsAllocated() const { return bitsAllocated_; }
  std::uint32_t GetReadOffset() const { return readPosition_; }
  void SetReadOffset(std::uint32_t bits) { readPosition_ = bits; }
  // 0 once unchecked skips went past the end.
  std::uint32_t GetNumberOfUnreadBits() const {
    return readPosition_ >= bitsUsed_ ? 0 : bitsUsed_ - readPosition_;
  }
  unsigned char* GetData() const { return data_; }
  bool UsesInlineBuffer() const { return data_ == inlineBuffer_; }

  // Writing.
  void Write0();
  void Write1();
  void WriteBits(const unsigned char* bytes, std::uint32_t bits, bool right_aligned = true);
  void Write(const char* bytes, std::uint32_t length);
  void Write(const unsigned char* bytes, std::uint32_t length) {
    Write(reinterpret_cast<const char*>(bytes), length);
  }
  void WriteAlignedBytes(const unsigned char* bytes, std::uint32_t length);
  // Copies up to `bits` bits from `other`'s read position, advancing both.
  void Write(BitStream* other, std::uint32_t bits);
  void WriteAlignedVar8(std::uint8_t value);
  void WriteAlignedVar16(std::uint16_t value);
  void WriteAlignedVar32(std::uint32_t value);
  void PadWithZeroToByteLength(std::uint32_t bytes);
  void AlignWritePosition() { bitsUsed_ = (bitsUsed_ + 7) & ~7u; }
  // Hands a copy of the content (allocated with rakMalloc_Ex, freed by the
  // caller with rakFree_Ex) and returns the bits used.
  std::uint32_t CopyData(unsigned char** out) const;
  void AddBitsAndReallocate(std::uint32_t bits);

  // Reading.
  bool ReadBits(unsigned char* out, std::uint32_t bits, bool right_aligned = true);
  bool Read(char* out, std::uint32_t length);
  bool Read(unsigned char* out, std::uint32_t length) {
    return Read(reinterpret_cast<char*>(out), length);
  }
  bool ReadAlignedBytes(unsigned char* out, std::uint32_t length);
  bool ReadAlignedVar8(std::uint8_t* value);
  bool ReadAlignedVar16(std::uint16_t* value);
  bool ReadAlignedVar32(std::uint32_t* value);
  void IgnoreBits(std::uint32_t bits) { readPosition_ += bits; }
  void IgnoreBytes(std::uint32_t bytes) { readPosition_ += bytes * 8; }
  void AlignReadPosition() { readPosition_ = (readPosition_ + 7) & ~7u; }

  // Typed values.
  template <typename T>
  void Write(const T& value);
  template <typename T>
  bool Read(T& value);

  static bool IsNetworkOrderInternal();
  static void ReverseBytes(const unsigned char* source, unsigned char* destination,
                           std::uint32_t length);

 private:
  void WriteNumber(const unsigned char* host_bytes, std::uint32_t size);
  bool ReadNumber(unsigned char* host_bytes, std::uint32_t size);
  bool OwnsHeap() const { return ownsBuffer_ && data_ != nullptr && data_ != inlineBuffer_; }

  std::uint32_t bitsUsed_ = 0;
  std::uint32_t bitsAllocated_ = 0;
  std::uint32_t readPosition_ = 0;
  unsigned char* data_ = nullptr;
  bool ownsBuffer_ = true;
  unsigned char inlineBuffer_[kInlineBytes];
};

template <typename T>
void BitStream::Write(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) {
      Write1();
    } else {
      Write0();
    }
  } else if constexpr (std::is_same_v<T, uint24_t>) {
    AlignWritePosition();
    const unsigned char bytes[3] = {static_cast<unsigned char>(value.val),
                                    static_cast<unsigned char>(value.val >> 8),
                                    static_cast<unsigned char>(value.val >> 16)};
    WriteBits(bytes, 24);
  } else if constexpr (std::is_same_v<T, SystemAddress>) {
    unsigned char bytes[7];
    bytes[0] = 4;
    std::uint32_t raw;
    std::memcpy(&raw, &value.socketAddress.sin_addr.s_addr, 4);
    raw = ~raw;
    std::memcpy(bytes + 1, &raw, 4);
    std::memcpy(bytes + 5, &value.socketAddress.sin_port, 2);  // already big-endian
    WriteBits(bytes, 56);
  } else if constexpr (std::is_same_v<T, RakNetGUID>) {
    Write<std::uint64_t>(value.value);
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "no wire form for this type");
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    WriteNumber(bytes, sizeof(T));
  }
}

template <typename T>
bool BitStream::Read(T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (readPosition_ + 1 > bitsUsed_) return false;
    value = (data_[readPosition_ >> 3] & (0x80 >> (readPosition_ & 7))) != 0;
    ++readPosition_;
    return true;
  } else if constexpr (std::is_same_v<T, uint24_t>) {
    AlignReadPosition();
    unsigned char bytes[3];
    if (!ReadBits(bytes, 24)) return false;
    value.val = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                (static_cast<std::uint32_t>(bytes[2]) << 16);
    return true;
  } else if constexpr (std::is_same_v<T, SystemAddress>) {
    std::uint8_t version;
    if (!Read(version)) return false;
    if (version != 4) return true;  // nothing more for this address
    unsigned char bytes[6];
    if (!ReadBits(bytes, 48)) return false;
    std::uint32_t raw;
    std::memcpy(&raw, bytes, 4);
    raw = ~raw;
    value.socketAddress.sin_family = AF_INET;
    std::memcpy(&value.socketAddress.sin_addr.s_addr, &raw, 4);
    std::uint16_t port;
    std::memcpy(&port, bytes + 4, 2);
    value.SetPortNetworkOrder(port);
    return true;
  } else if constexpr (std::is_same_v<T, RakNetGUID>) {
    return Read<std::uint64_t>(value.value);
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "no wire form for this type");
    unsigned char bytes[sizeof(T)];
    if (!ReadNumber(bytes, sizeof(T))) return false;
    std::memcpy(&value, bytes, sizeof(T));
    return true;
  }
}

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_BIT_STREAM_H_
