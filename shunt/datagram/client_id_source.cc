/*
 * Draws eight random bytes into a local and stores them in id only once RAND_bytes reports
 * success.
 */
#include "shunt/datagram/client_id_source.h"

#include <openssl/rand.h>

namespace quendalith::shunt::datagram::detail {

bool DrawClientId(std::uint64_t& id) {
  std::uint64_t drawn = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&drawn), sizeof(drawn)) != 1) return false;
  id = drawn;
  return true;
}

}  // namespace quendalith::shunt::datagram::detail
