// The client id source of this module's test programs, linked in place of
// the library's (client_id_source.cc): the script of a live
// ScriptedClientIds, random bytes otherwise.
#include "shunt/datagram/testing/client_ids.h"

#include <openssl/rand.h>

#include <mutex>
#include <utility>

#include "shunt/datagram/client_id_source.h"

namespace quendalith::shunt::datagram {
namespace {

std::mutex script_mutex;
std::function<std::uint64_t()> script;

}  // namespace

namespace testing {

ScriptedClientIds::ScriptedClientIds(std::function<std::uint64_t()> next) {
  std::lock_guard lock(script_mutex);
  script = std::move(next);
}

ScriptedClientIds::~ScriptedClientIds() {
  std::lock_guard lock(script_mutex);
  script = nullptr;
}

}  // namespace testing

namespace detail {

bool DrawClientId(std::uint64_t& id) {
  {
    std::lock_guard lock(script_mutex);
    if (script) {
      id = script();
      return true;
    }
  }
  std::uint64_t drawn = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&drawn), sizeof(drawn)) != 1) return false;
  id = drawn;
  return true;
}

}  // namespace detail
}  // namespace quendalith::shunt::datagram
