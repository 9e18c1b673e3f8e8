// The published SuperFastHash with the caller's initial value in place of
// the length; address hashing chains two calls.
#ifndef QUENDALITH_RAKNET_SUPER_FAST_HASH_H_
#define QUENDALITH_RAKNET_SUPER_FAST_HASH_H_

#include <cstdint>

namespace RakNet {

// 0 when `data` is null or `length` is 0 or less.
std::uint32_t SuperFastHashIncremental(const char* data, int length, std::uint32_t hash);

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_SUPER_FAST_HASH_H_
