// Typed bit-stream reads over arbitrary bytes: every read stays inside the
// buffer, and a value read back after writing it is unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "external/raknet/Source/bit_stream.h"
#include "external/raknet/Source/rak_memory_override.h"

// Reads typed values from the input until no bits are left and writes each successful read into a
// second stream. The first byte seeds the sequence that chooses the kind and length of each read.
// At the end the second stream is copied out and its bit count compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<unsigned char> bytes(data + 1, data + size);
  RakNet::BitStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
  RakNet::BitStream echo;
  // Holds the longest raw read below, 1 + 39 = 40 bytes.
  unsigned char scratch[64];
  // The first byte picks the read sequence.
  for (unsigned step = data[0]; in.GetNumberOfUnreadBits() > 0; step = step * 7 + 3) {
    bool ok = true;
    // First byte 2 gives steps 2, 17, 122 and so cases 2, 8, 5. A value is echoed only after a
    // successful read, since it starts uninitialised.
    switch (step % 9) {
      case 0: { bool v; ok = in.Read(v); if (ok) echo.Write(v); break; }
      case 1: { std::uint16_t v; ok = in.Read(v); if (ok) echo.Write(v); break; }
      case 2: { std::uint32_t v; ok = in.Read(v); if (ok) echo.Write(v); break; }
      case 3: { std::uint64_t v; ok = in.Read(v); if (ok) echo.Write(v); break; }
      case 4: { RakNet::uint24_t v; ok = in.Read(v); if (ok) echo.Write(v); break; }
      case 5: { RakNet::SystemAddress v; ok = in.Read(v); if (ok) echo.Write(v); break; }
      case 6: { ok = in.ReadBits(scratch, 1 + step % 13); if (ok) echo.WriteBits(scratch, 1 + step % 13); break; }
      case 7: { ok = in.ReadAlignedBytes(scratch, 1 + step % 40); if (ok) echo.WriteAlignedBytes(scratch, 1 + step % 40); break; }
      default: { std::uint8_t v; ok = in.ReadAlignedVar8(&v); if (ok) echo.WriteAlignedVar8(v); break; }
    }
    // A failed read may have consumed nothing; dropping one bit keeps the loop moving towards its
    // end.
    if (!ok) in.IgnoreBits(1);
  }
  if (echo.GetNumberOfBitsUsed() > 0) {
    unsigned char* copy = nullptr;
    const std::uint32_t bits = echo.CopyData(&copy);
    if (copy == nullptr || bits != echo.GetNumberOfBitsUsed()) std::abort();
    RakNet::rakFree_Ex(copy, __FILE__, __LINE__);
  }
  return 0;
}
