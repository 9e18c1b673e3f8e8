/*
 * Pins down the stream's wire bytes, round trips, failing reads, storage growth and copies.
 * Layouts come from a table of write callbacks, each run on a fresh stream whose bytes and bit
 * count are then compared. Round trips write a row of values after 0 to 7 filler bits and read
 * them through a second stream that borrows the first one's buffer, so the writer must stay alive
 * and unchanged meanwhile.
 */
#include "external/raknet/Source/bit_stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "external/raknet/Source/rak_memory_override.h"
#include <string>
#include <vector>

namespace RakNet {
namespace {

// Rounds up to whole bytes, so the unused low bits of a partial last byte are compared as well:
// after 3 bits the full byte must equal A0.
std::vector<unsigned char> Bytes(const BitStream& s) {
  return std::vector<unsigned char>(s.GetData(), s.GetData() + s.GetNumberOfBytesUsed());
}

struct LayoutCase {
  const char* name;
  std::function<void(BitStream&)> write;
  std::vector<unsigned char> bytes;
  std::uint32_t bits;
};

TEST(BitStream, LayoutsAreMsbFirstBigEndianAndLittleEndianForUint24) {
  const LayoutCase cases[] = {
      {"bits 1 0 1", [](BitStream& s) { s.Write1(); s.Write0(); s.Write1(); }, {0xA0}, 3},
      {"3 right-aligned bits", [](BitStream& s) { const unsigned char v = 0x05; s.WriteBits(&v, 3); }, {0xA0}, 3},
      {"uint16 at bit 4",
       [](BitStream& s) { s.Write0(); s.Write0(); s.Write0(); s.Write0(); s.Write<std::uint16_t>(0x1234); },
       {0x01, 0x23, 0x40}, 20},
      {"uint24 after 3 bits",
       [](BitStream& s) { s.Write1(); s.Write1(); s.Write1(); s.Write(uint24_t(0x010203)); },
       {0xE0, 0x03, 0x02, 0x01}, 32},
      {"uint32 big-endian", [](BitStream& s) { s.Write<std::uint32_t>(0x01020304); }, {1, 2, 3, 4}, 32},
      {"uint64 big-endian", [](BitStream& s) { s.Write<std::uint64_t>(0x0102030405060708ull); },
       {1, 2, 3, 4, 5, 6, 7, 8}, 64},
      {"float big-endian", [](BitStream& s) { s.Write<float>(1.0f); }, {0x3F, 0x80, 0, 0}, 32},
      {"guid", [](BitStream& s) { s.Write(RakNetGUID(0xA1B2C3D4E5F60718ull)); },
       {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}, 64},
      {"address 127.0.0.1|7777", [](BitStream& s) { s.Write(SystemAddress("127.0.0.1", 7777)); },
       {0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x1E, 0x61}, 56},
      {"address after one bit", [](BitStream& s) { s.Write1(); s.Write(SystemAddress("127.0.0.1", 7777)); },
       {0x82, 0x40, 0x7F, 0xFF, 0xFF, 0x0F, 0x30, 0x80}, 57},
      {"aligned var 16 and 32",
       [](BitStream& s) { s.WriteAlignedVar16(0xBEEF); s.WriteAlignedVar32(0x01020304); },
       {0xBE, 0xEF, 1, 2, 3, 4}, 48},
      {"pad to 10 after 3 bytes 2 bits",
       [](BitStream& s) { s.Write<std::uint16_t>(0xFFFF); s.Write<std::uint8_t>(0xFF); s.Write1(); s.Write1(); s.PadWithZeroToByteLength(10); },
       {0xFF, 0xFF, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0}, 80},
  };
  for (const LayoutCase& c : cases) {
    BitStream s;
    c.write(s);
    EXPECT_EQ(Bytes(s), c.bytes) << c.name;
    EXPECT_EQ(s.GetNumberOfBitsUsed(), c.bits) << c.name;
  }
}

TEST(BitStream, TypedValuesReadBackAtEveryBitOffset) {
  for (int offset = 0; offset < 8; ++offset) {
    BitStream s;
    for (int i = 0; i < offset; ++i) s.Write1();
    s.Write<std::uint16_t>(0xA55A);
    s.Write<std::int32_t>(-123456);
    s.Write<std::uint64_t>(0xFEDCBA9876543210ull);
    s.Write<double>(-2.5);
    s.Write<bool>(true);
    s.Write(SystemAddress("10.1.2.3", 65535));
    // Writing and reading this type both align to a byte. The reader skipped the same number of
    // filler bits, so its alignment step matches the writer's at any offset.
    s.Write(uint24_t(0xABCDEF));
    s.Write<std::uint8_t>(0x7E);
    BitStream r(s.GetData(), s.GetNumberOfBytesUsed(), false);
    r.SetWriteOffset(s.GetNumberOfBitsUsed());
    r.IgnoreBits(offset);
    std::uint16_t a;
    std::int32_t b;
    std::uint64_t c;
    double d;
    bool e;
    SystemAddress f;
    uint24_t g;
    std::uint8_t h;
    ASSERT_TRUE(r.Read(a) && r.Read(b) && r.Read(c) && r.Read(d) && r.Read(e) && r.Read(f) &&
                r.Read(g) && r.Read(h))
        << offset;
    EXPECT_EQ(a, 0xA55A);
    EXPECT_EQ(b, -123456);
    EXPECT_EQ(c, 0xFEDCBA9876543210ull);
    EXPECT_EQ(d, -2.5);
    EXPECT_TRUE(e);
    EXPECT_EQ(f, SystemAddress("10.1.2.3", 65535));
    EXPECT_EQ(f.portHostOrder, 65535);
    EXPECT_EQ(g.val, 0xABCDEFu);
    EXPECT_EQ(h, 0x7E);
    EXPECT_EQ(r.GetNumberOfUnreadBits(), 0u);
    EXPECT_FALSE(r.Read(h));
  }
}

TEST(BitStream, ReadsPastTheEndFailAndKeepThePosition) {
  unsigned char bytes[3] = {0x01, 0x02, 0x03};
  BitStream r(bytes, 3, false);
  std::uint32_t v32;
  EXPECT_FALSE(r.Read(v32));
  EXPECT_EQ(r.GetReadOffset(), 0u);
  unsigned char out[4];
  // A request for zero bits counts as a failure, and 25 exceeds the 24 present.
  EXPECT_FALSE(r.ReadBits(out, 0));
  EXPECT_FALSE(r.ReadBits(out, 25));
  r.IgnoreBits(3);
  // Position 3 is rounded up to 8 before the length check; 16 bits remain, too few for 24.
  EXPECT_FALSE(r.ReadAlignedBytes(out, 3));
  EXPECT_EQ(r.GetReadOffset(), 8u);  // the alignment step stays
  uint24_t v24;
  EXPECT_FALSE(r.Read(v24));
  SystemAddress address;
  unsigned char not_v4[2] = {6, 0};
  BitStream r6(not_v4, 2, false);
  ASSERT_TRUE(r6.Read(address));  // another version: nothing more is read
  // The read succeeds without touching the address, so it still holds its default value, and only
  // the 8 version bits are consumed.
  EXPECT_EQ(address, UNASSIGNED_SYSTEM_ADDRESS);
  EXPECT_EQ(r6.GetReadOffset(), 8u);
}

TEST(BitStream, GrowsFromInlineToHeapByDoublingThenLinearly) {
  BitStream s;
  EXPECT_EQ(s.GetNumberOfBitsAllocated(), 2048u);
  // These 256 bytes fill the 2048 inline bits exactly; the single bit after them forces the move
  // to the heap, sized at twice the 2049 bits needed.
  for (int i = 0; i < 256; ++i) s.Write<std::uint8_t>(static_cast<std::uint8_t>(i));
  EXPECT_TRUE(s.UsesInlineBuffer());
  s.Write1();
  EXPECT_FALSE(s.UsesInlineBuffer());
  EXPECT_EQ(s.GetNumberOfBitsAllocated(), 2u * 2049u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(s.GetData()[i], i);

  BitStream big;
  std::vector<unsigned char> chunk(100000, 0xAB);
  big.Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
  // The 800000 bits needed are still below 1048576.
  EXPECT_EQ(big.GetNumberOfBitsAllocated(), 1600000u);  // doubled
  big.Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()));  // fits exactly
  EXPECT_EQ(big.GetNumberOfBitsAllocated(), 1600000u);
  big.Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
  EXPECT_EQ(big.GetNumberOfBitsAllocated(), 2400000u + 1048576u);  // past 2^20 bits: linear
  EXPECT_EQ(big.GetData()[299999], 0xAB);
}

TEST(BitStream, CopyConstructionAndStreamToStreamCopy) {
  std::vector<unsigned char> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  BitStream copied(bytes.data(), 300, true);
  // Changing the source afterwards shows that the stream holds its own bytes.
  bytes[0] = 99;
  EXPECT_EQ(copied.GetData()[0], 0);
  EXPECT_EQ(copied.GetNumberOfBitsUsed(), 2400u);
  BitStream empty(bytes.data(), 0, true);
  EXPECT_EQ(empty.GetData(), nullptr);
  empty.Write<std::uint8_t>(5);  // acquires storage on first write
  EXPECT_EQ(empty.GetData()[0], 5);

  copied.IgnoreBits(3);
  BitStream out;
  out.Write1();
  // One bit is already in the target, so the copied bits land at a different bit offset than in
  // the source: 3 + 21 moves the source to 24, 1 + 21 fills the target to 22.
  out.Write(&copied, 21);
  EXPECT_EQ(out.GetNumberOfBitsUsed(), 22u);
  EXPECT_EQ(copied.GetReadOffset(), 24u);
  unsigned char* data = nullptr;
  EXPECT_EQ(out.CopyData(&data), 22u);
  // bit 1, then bits 3..23 of 00 01 02: 1 00000 00000001 000000 10
  EXPECT_EQ(data[0], 0x80);
  EXPECT_EQ(data[1], 0x04);
  EXPECT_EQ(data[2], 0x08);
  rakFree_Ex(data, __FILE__, __LINE__);
}

}  // namespace
}  // namespace RakNet
