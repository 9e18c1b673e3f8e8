// Integer to text in base 2 to 16.
#ifndef QUENDALITH_RAKNET_ITOA_H_
#define QUENDALITH_RAKNET_ITOA_H_

#include <cstdint>

namespace RakNet {

// Writes the digits of `value` and a NUL into `destination` (at least 34
// bytes for base 2) and returns it. A base outside 2 to 16 writes an empty
// text. Negative values get a '-' in base 10 only; other bases write the
// digits of the magnitude.
char* Itoa(std::int32_t value, char* destination, int base);

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_ITOA_H_
