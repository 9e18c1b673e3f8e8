/*
 * Mixes the input into a running 32-bit hash four bytes at a time, folds in the one to three bytes
 * left over, then stirs the result. The incoming hash is the starting state, so one call's result
 * can seed the next.
 */
#include "external/raknet/Source/super_fast_hash.h"

namespace RakNet {
namespace {

std::uint32_t Get16(const char* p) {
  // Assembled byte by byte, so alignment and host byte order do not matter: bytes 1E 61 give
  // 0x611E.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8);
}

// The tail bytes mix in as signed values, as the published hash does.
std::uint32_t Signed8(char c) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
}

}  // namespace

std::uint32_t SuperFastHashIncremental(const char* data, int length, std::uint32_t hash) {
  if (length <= 0 || data == nullptr) return 0;
  // A length of 7 makes one group of four and a remainder of 3.
  const int remainder = length & 3;
  for (int groups = length >> 2; groups > 0; --groups) {
    hash += Get16(data);
    const std::uint32_t tmp = (Get16(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  switch (remainder) {
    case 3:
      hash += Get16(data);
      hash ^= hash << 16;
      hash ^= Signed8(data[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Get16(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += Signed8(data[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default:
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

}  // namespace RakNet
