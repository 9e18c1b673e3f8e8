// Cauchy Reed-Solomon block codec over GF(256) (gf256.h): a systematic
// maximum-distance-separable erasure code. For k original blocks of equal
// size it makes up to 256 - k recovery blocks; any k of the k + m blocks
// rebuild all originals.
//
// Block indices: original j has index j (0 <= j < k), recovery row r has
// index k + r. With x0 = k, recovery block x is
//   sum over j of a(x, j) * original_j,  a(x, j) = (x0 ^ j) / (x ^ j),
// so recovery row 0 (x = k) is the XOR of the originals. A compatible peer
// computes exactly these bytes.
//
// Example (k = 3): recovery 3 = o0 ^ o1 ^ o2; recovery 4 = 0xF5*o0 ^ 0x43*o1
// ^ 0x62*o2 (a(4,0) = 3/4, a(4,1) = 2/5, a(4,2) = 1/6).
//
// Thread rules: cm256_init_ once per process from any thread; afterwards
// every call is independent (the tables are read-only).
#ifndef QUENDALITH_SHUNT_DATAGRAM_CM256_H_
#define QUENDALITH_SHUNT_DATAGRAM_CM256_H_

#include <cstdint>

namespace quendalith::shunt::datagram {

struct cm256_encoder_params_t {
  std::int32_t OriginalCount;  // k >= 1
  std::int32_t RecoveryCount;  // m >= 1, k + m <= 256
  std::int32_t BlockBytes;     // >= 1
};

struct cm256_block_t {
  void* Block;          // BlockBytes bytes
  std::uint8_t Index;
};

// -10 when `version` is not 2, else gf256_init_(2) (0 on success).
int cm256_init_(int version);

// Writes recovery block `recovery_index` (k .. k + m - 1) into `out`
// (BlockBytes bytes). Reads only the originals' Block pointers; checks
// nothing.
void cm256_encode_block(cm256_encoder_params_t params, const cm256_block_t* originals,
                        int recovery_index, void* out);

// Every recovery block at once: recovery row r (index k + r) into
// recovery[r], BlockBytes each, for r < m. The same bytes as m calls of
// cm256_encode_block in one pass over the originals. -1 for non-positive
// counts or size, -2 when k + m > 256, -3 for a null array, else 0.
int cm256_encode(cm256_encoder_params_t params, const cm256_block_t* originals,
                 void* const* recovery);

// Rebuilds missing originals in place from exactly k blocks (originals and
// recovery blocks, any order). On success each recovery block's buffer holds
// a missing original and its Index says which: the i-th recovery block given
// becomes the i-th smallest missing original. Returns 0, or -1 when a count
// or the size is not positive, -2 when k + m > 256, -3 for a null array,
// -4 when scratch memory cannot be had, -5 when two blocks carry the same
// index (a repeated recovery row would make the system singular).
int cm256_decode(cm256_encoder_params_t params, cm256_block_t* blocks);

// a(x, j) for x0 = k.
std::uint8_t cm256_coefficient(int original_count, int recovery_index, int original_index);

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_CM256_H_
