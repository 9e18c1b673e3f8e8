/*
 * Keeps a growable sequence of bits, filled from the most significant bit of each byte. Writes
 * append at bitsUsed_ and reads advance readPosition_, so one stream can be written and then read
 * from its start. Writers reserve room through AddBitsAndReallocate before touching the buffer; it
 * moves the data from the inline buffer to the heap as needed and replaces borrowed bytes by an
 * own copy. Numbers travel in network byte order, and the aligned 8, 16 and 32 bit calls expect a
 * position on a byte boundary.
 */
#include "external/raknet/Source/bit_stream.h"

#include <arpa/inet.h>

#include <algorithm>

#include "external/raknet/Source/rak_memory_override.h"

namespace RakNet {
namespace {

constexpr std::uint32_t kInlineBits = BitStream::kInlineBytes * 8;
constexpr std::uint32_t kLinearGrowthBits = 1048576;

}  // namespace

BitStream::BitStream() : bitsAllocated_(kInlineBits), data_(inlineBuffer_) {}

BitStream::BitStream(std::uint32_t initial_bytes) {
  if (initial_bytes > kInlineBytes) {
    data_ = static_cast<unsigned char*>(rakMalloc_Ex(initial_bytes, __FILE__, __LINE__));
    if (data_ == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
    bitsAllocated_ = initial_bytes * 8;
  } else {
    data_ = inlineBuffer_;
    bitsAllocated_ = kInlineBits;
  }
}

// All of `bytes` counts as written, so 3 bytes give 24 readable bits and the next write goes
// behind them. Without `copy` the stream only borrows the memory, which must stay valid until the
// first write or the stream's end.
BitStream::BitStream(unsigned char* bytes, std::uint32_t length, bool copy)
    : bitsUsed_(length * 8), bitsAllocated_(length * 8), ownsBuffer_(copy) {
  if (!copy) {
    data_ = bytes;
    return;
  }
  if (length == 0) return;
  if (length <= kInlineBytes) {
    data_ = inlineBuffer_;
    bitsAllocated_ = kInlineBits;
  } else {
    data_ = static_cast<unsigned char*>(rakMalloc_Ex(length, __FILE__, __LINE__));
    if (data_ == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
  }
  std::memcpy(data_, bytes, length);
}

BitStream::~BitStream() {
  if (OwnsHeap()) rakFree_Ex(data_, __FILE__, __LINE__);
}

void BitStream::AddBitsAndReallocate(std::uint32_t bits) {
  const std::uint32_t total = bitsUsed_ + bits;
  if (total == 0) return;
  if (!ownsBuffer_) {
    // Borrowed bytes are never written: take a copy of what is there first
    // (out of memory leaves the stream borrowing).
    const std::uint32_t bytes = (bitsAllocated_ + 7) / 8;
    unsigned char* copy = inlineBuffer_;
    if (bytes > kInlineBytes) {
      copy = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
      if (copy == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
    } else {
      bitsAllocated_ = kInlineBits;
    }
    if (bytes > 0) std::memcpy(copy, data_, bytes);
    data_ = copy;
    ownsBuffer_ = true;
  }
  // Compares byte indexes, not bits: with 20 bits allocated, a total of 24 still fits, as both end
  // in byte 2. The test for zero keeps the subtraction from wrapping.
  if (data_ != nullptr && bitsAllocated_ > 0 && (total - 1) / 8 <= (bitsAllocated_ - 1) / 8) return;
  // Doubles while small, then grows by a fixed step: 3000 bits lead to 6000, but 2000000 lead to
  // 3048576.
  const std::uint32_t capacity = total <= kLinearGrowthBits ? total * 2 : total + kLinearGrowthBits;
  const std::uint32_t bytes = (capacity + 7) / 8;
  // Out of memory throws with the stream as it was.
  if (data_ == nullptr) {
    // A copied empty stream holds no buffer yet.
    if (bytes > kInlineBytes) {
      unsigned char* fresh = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
      if (fresh == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
      data_ = fresh;
    } else {
      data_ = inlineBuffer_;
      bitsAllocated_ = kInlineBits;
      return;
    }
  } else if (data_ == inlineBuffer_) {
    if (bytes > kInlineBytes) {
      unsigned char* fresh = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
      if (fresh == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
      // The inline buffer is part of the object and cannot be passed to realloc, so its content is
      // copied over.
      std::memcpy(fresh, inlineBuffer_, (bitsAllocated_ + 7) / 8);
      data_ = fresh;
    }
  } else {
    // Kept apart from data_ until checked, because a failed realloc leaves the old block in place
    // and still owned.
    unsigned char* moved =
        static_cast<unsigned char*>(rakRealloc_Ex(data_, bytes, __FILE__, __LINE__));
    if (moved == nullptr) ThrowOutOfMemory(__FILE__, __LINE__);
    data_ = moved;
  }
  bitsAllocated_ = std::max(bitsAllocated_, capacity);
}

void BitStream::Write0() {
  AddBitsAndReallocate(1);
  // Fresh bytes hold arbitrary content, so the first bit of a byte clears all of it; later zero
  // bits then only need to advance the position.
  if ((bitsUsed_ & 7) == 0) data_[bitsUsed_ >> 3] = 0;
  ++bitsUsed_;
}

void BitStream::Write1() {
  AddBitsAndReallocate(1);
  const std::uint32_t offset = bitsUsed_ & 7;
  if (offset == 0) {
    data_[bitsUsed_ >> 3] = 0x80;
  } else {
    data_[bitsUsed_ >> 3] |= static_cast<unsigned char>(0x80 >> offset);
  }
  ++bitsUsed_;
}

// The last, partial byte may hold its bits at the low end (right_aligned) or the high end; in the
// latter case its unused low bits must be zero, as later writes are ORed over them. Example: 3
// bits of 0x05, right aligned, become 0xA0; at offset 6 the first byte receives 0x02 and the next
// one 0x80.
void BitStream::WriteBits(const unsigned char* bytes, std::uint32_t bits, bool right_aligned) {
  if (bits == 0) return;
  AddBitsAndReallocate(bits);
  // Stays correct for the whole loop, since each round but the last advances by exactly 8 bits.
  const std::uint32_t offset = bitsUsed_ & 7;
  if (offset == 0 && (bits & 7) == 0) {
    std::memcpy(data_ + (bitsUsed_ >> 3), bytes, bits >> 3);
    bitsUsed_ += bits;
    return;
  }
  while (bits > 0) {
    unsigned char byte = *bytes++;
    if (bits < 8 && right_aligned) byte = static_cast<unsigned char>(byte << (8 - bits));
    if (offset == 0) {
      data_[bitsUsed_ >> 3] = byte;
    } else {
      data_[bitsUsed_ >> 3] |= static_cast<unsigned char>(byte >> offset);
      if (bits > 8 - offset) {
        // Assigned rather than ORed, which also clears the rest of a byte not written before.
        data_[(bitsUsed_ >> 3) + 1] = static_cast<unsigned char>(byte << (8 - offset));
      }
    }
    if (bits >= 8) {
      bitsUsed_ += 8;
      bits -= 8;
    } else {
      bitsUsed_ += bits;
      bits = 0;
    }
  }
}

void BitStream::Write(const char* bytes, std::uint32_t length) {
  if (length == 0) return;
  if ((bitsUsed_ & 7) == 0) {
    AddBitsAndReallocate(length * 8);
    std::memcpy(data_ + (bitsUsed_ >> 3), bytes, length);
    bitsUsed_ += length * 8;
  } else {
    WriteBits(reinterpret_cast<const unsigned char*>(bytes), length * 8);
  }
}

void BitStream::WriteAlignedBytes(const unsigned char* bytes, std::uint32_t length) {
  AlignWritePosition();
  Write(bytes, length);
}

// Consumes the bits from `other`, and takes fewer when it has fewer unread. With both positions
// aligned, 20 bits are moved as 2 copied bytes followed by 4 single bits.
void BitStream::Write(BitStream* other, std::uint32_t bits) {
  bits = std::min(bits, other->GetNumberOfUnreadBits());
  if ((other->readPosition_ & 7) == 0 && (bitsUsed_ & 7) == 0) {
    const std::uint32_t whole = bits / 8;
    if (whole > 0) {
      AddBitsAndReallocate(whole * 8);
      std::memcpy(data_ + (bitsUsed_ >> 3), other->data_ + (other->readPosition_ >> 3), whole);
      bitsUsed_ += whole * 8;
      other->readPosition_ += whole * 8;
      bits -= whole * 8;
    }
  }
  while (bits-- > 0) {
    bool bit = false;
    if (!other->Read(bit)) break;
    if (bit) {
      Write1();
    } else {
      Write0();
    }
  }
}

// Does not align by itself: at bit 12 it would overwrite byte 1, so the caller must be on a byte
// boundary. The 16 and 32 bit versions share this rule.
void BitStream::WriteAlignedVar8(std::uint8_t value) {
  AddBitsAndReallocate(8);
  data_[bitsUsed_ >> 3] = value;
  bitsUsed_ += 8;
}

void BitStream::WriteAlignedVar16(std::uint16_t value) {
  AddBitsAndReallocate(16);
  data_[bitsUsed_ >> 3] = static_cast<unsigned char>(value >> 8);
  data_[(bitsUsed_ >> 3) + 1] = static_cast<unsigned char>(value);
  bitsUsed_ += 16;
}

void BitStream::WriteAlignedVar32(std::uint32_t value) {
  AddBitsAndReallocate(32);
  for (int i = 0; i < 4; ++i) {
    // Highest byte first: 0x01020304 is stored as 01 02 03 04 on any host.
    data_[(bitsUsed_ >> 3) + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  }
  bitsUsed_ += 32;
}

// Never shortens the stream. With 24 bits used and `bytes` 10, it appends 7 zero bytes and ends at
// 80 bits.
void BitStream::PadWithZeroToByteLength(std::uint32_t bytes) {
  if (GetNumberOfBytesUsed() >= bytes) return;
  AlignWritePosition();
  const std::uint32_t pad = bytes - GetNumberOfBytesUsed();
  AddBitsAndReallocate(pad * 8);
  std::memset(data_ + (bitsUsed_ >> 3), 0, pad);
  bitsUsed_ += pad * 8;
}

// Returns the length in bits, not bytes, even when the allocation failed and `*out` is null. The
// caller owns the copy.
std::uint32_t BitStream::CopyData(unsigned char** out) const {
  const std::uint32_t bytes = GetNumberOfBytesUsed();
  *out = static_cast<unsigned char*>(rakMalloc_Ex(bytes, __FILE__, __LINE__));
  if (*out != nullptr && bytes > 0) std::memcpy(*out, data_, bytes);
  return bitsUsed_;
}

bool BitStream::ReadBits(unsigned char* out, std::uint32_t bits, bool right_aligned) {
  // The sum is made in 64 bits so that a large request cannot wrap past the check. A refused read
  // leaves the position alone; asking for zero bits also returns false.
  if (bits == 0 || static_cast<std::uint64_t>(readPosition_) + bits > bitsUsed_) return false;
  const std::uint32_t offset = readPosition_ & 7;
  if (offset == 0 && (bits & 7) == 0) {
    std::memcpy(out, data_ + (readPosition_ >> 3), bits >> 3);
    readPosition_ += bits;
    return true;
  }
  // The loop ORs its pieces into `out`, so the bytes must start at zero.
  std::memset(out, 0, (bits + 7) / 8);
  std::uint32_t index = 0;
  while (bits > 0) {
    out[index] |= static_cast<unsigned char>(data_[readPosition_ >> 3] << offset);
    if (offset > 0 && bits > 8 - offset) {
      out[index] |= static_cast<unsigned char>(data_[(readPosition_ >> 3) + 1] >> (8 - offset));
    }
    if (bits >= 8) {
      bits -= 8;
      readPosition_ += 8;
      ++index;
    } else {
      // Moves a partial last byte down to the low end: the 3 bits 101 arrive as 0xA0 and leave as
      // 0x05.
      if (right_aligned) out[index] = static_cast<unsigned char>(out[index] >> (8 - bits));
      readPosition_ += bits;
      bits = 0;
    }
  }
  return true;
}

bool BitStream::Read(char* out, std::uint32_t length) {
  return ReadBits(reinterpret_cast<unsigned char*>(out), length * 8);
}

bool BitStream::ReadAlignedBytes(unsigned char* out, std::uint32_t length) {
  if (length == 0) return false;
  // Happens before the length check, so the position stays aligned even if the read is then
  // refused.
  AlignReadPosition();
  if (static_cast<std::uint64_t>(readPosition_) + static_cast<std::uint64_t>(length) * 8 > bitsUsed_) {
    return false;
  }
  std::memcpy(out, data_ + (readPosition_ >> 3), length);
  readPosition_ += length * 8;
  return true;
}

bool BitStream::ReadAlignedVar8(std::uint8_t* value) {
  if (static_cast<std::uint64_t>(readPosition_) + 8 > bitsUsed_) return false;
  *value = data_[readPosition_ >> 3];
  readPosition_ += 8;
  return true;
}

bool BitStream::ReadAlignedVar16(std::uint16_t* value) {
  if (static_cast<std::uint64_t>(readPosition_) + 16 > bitsUsed_) return false;
  const unsigned char* p = data_ + (readPosition_ >> 3);
  *value = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  readPosition_ += 16;
  return true;
}

bool BitStream::ReadAlignedVar32(std::uint32_t* value) {
  if (static_cast<std::uint64_t>(readPosition_) + 32 > bitsUsed_) return false;
  const unsigned char* p = data_ + (readPosition_ >> 3);
  *value = (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
  readPosition_ += 32;
  return true;
}

bool BitStream::IsNetworkOrderInternal() {
  // htonl changes nothing on a big-endian host, which is what this detects, once per process.
  static const bool network_order = htonl(12345) == 12345;
  return network_order;
}

// The two ranges must not overlap, as the first bytes written would destroy source bytes still to
// be read.
void BitStream::ReverseBytes(const unsigned char* source, unsigned char* destination,
                             std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) destination[i] = source[length - i - 1];
}

void BitStream::WriteNumber(const unsigned char* host_bytes, std::uint32_t size) {
  if (IsNetworkOrderInternal()) {
    WriteBits(host_bytes, size * 8);
    return;
  }
  // Limits `size` to 8 bytes. On a little-endian host a 4 byte 1, held as 01 00 00 00, is sent as
  // 00 00 00 01.
  unsigned char reversed[8];
  ReverseBytes(host_bytes, reversed, size);
  WriteBits(reversed, size * 8);
}

bool BitStream::ReadNumber(unsigned char* host_bytes, std::uint32_t size) {
  // Read into a local buffer first, so `host_bytes` stays unchanged when too few bits are left.
  unsigned char wire[8];
  if (!ReadBits(wire, size * 8)) return false;
  if (IsNetworkOrderInternal()) {
    std::memcpy(host_bytes, wire, size);
  } else {
    ReverseBytes(wire, host_bytes, size);
  }
  return true;
}

}  // namespace RakNet
