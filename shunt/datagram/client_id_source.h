// Where a client session's id comes from (before the shard adjustment):
// random bytes. Defined alone in client_id_source.cc so that the module's
// test programs can link their own definition in its place
// (testing/client_ids.cc, ids a test chooses); the library draws random
// bytes with no switch.
#ifndef QUENDALITH_SHUNT_DATAGRAM_CLIENT_ID_SOURCE_H_
#define QUENDALITH_SHUNT_DATAGRAM_CLIENT_ID_SOURCE_H_

#include <cstdint>

namespace quendalith::shunt::datagram::detail {

// False (id untouched) when the random generator fails.
bool DrawClientId(std::uint64_t& id);

}  // namespace quendalith::shunt::datagram::detail

#endif  // QUENDALITH_SHUNT_DATAGRAM_CLIENT_ID_SOURCE_H_
