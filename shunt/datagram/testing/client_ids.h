// Test support: client session ids a test chooses, process-wide, while a
// ScriptedClientIds lives. Works in the programs built with
// testing/client_ids.cc, which replaces the library's id source at link
// time (every test program of this module). Ids are taken before the shard
// adjustment; a script must not yield 0 (the manager draws again on 0).
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_CLIENT_IDS_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_CLIENT_IDS_H_

#include <cstdint>
#include <functional>

namespace quendalith::shunt::datagram::testing {

class ScriptedClientIds {
 public:
  explicit ScriptedClientIds(std::function<std::uint64_t()> next);
  ~ScriptedClientIds();
  ScriptedClientIds(const ScriptedClientIds&) = delete;
  ScriptedClientIds& operator=(const ScriptedClientIds&) = delete;
};

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_CLIENT_IDS_H_
