// The first message of a legacy bridge, as both readers take it: the
// session's delta settings and the network layer's worker configuration.
// Neither may crash; a message the session accepts has a configuration
// update, so the network layer accepts it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "connection/legacy_stack.h"
#include "shunt/legacy/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto settings = quendalith::shunt::legacy::ParseInitialConfiguration(bytes);
  auto configuration = quendalith::ParseLegacyInitialConfiguration(bytes);
  if (configuration.ok() && !settings.ok()) std::abort();
  return 0;
}
