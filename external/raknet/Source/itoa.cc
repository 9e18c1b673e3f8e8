/*
 * Converts a 32-bit integer to text by taking digits from the lowest up, then reversing them in
 * place.
 */
#include "external/raknet/Source/itoa.h"

#include <algorithm>

namespace RakNet {

char* Itoa(std::int32_t value, char* destination, int base) {
  if (base < 2 || base > 16) {
    destination[0] = '\0';
    return destination;
  }
  static const char kDigits[] = "0123456789abcdef";
  char* out = destination;
  std::int32_t quotient = value;
  do {
    // Dividing the signed value avoids negating INT32_MIN, whose magnitude does not fit in 32
    // bits.
    const std::int32_t remainder = quotient % base;  // truncating: sign follows value
    *out++ = kDigits[remainder < 0 ? -remainder : remainder];
    quotient /= base;
  } while (quotient != 0);
  if (value < 0 && base == 10) *out++ = '-';
  *out = '\0';
  std::reverse(destination, out);
  return destination;
}

}  // namespace RakNet
