/*
 * Range-checks before casting, so 2147483647 passes and 2147483648 becomes an error that gives the
 * label, the value and the limit.
 */
#include "protocol/int32_id_field.h"

#include <limits>

#include "foundations/isprintf.h"

namespace quendalith::protocol {

Result<std::int32_t> NarrowToInt32Field(std::uint32_t value, std::string_view what) {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (value > kMax) {
    // A string_view need not end in a zero byte, so its length is passed too.
    return MakeError(qsl::isprintf("%.*s %u does not fit the protocol's int32 field (at most %u)",
                                   static_cast<int>(what.size()), what.data(), value, kMax));
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace quendalith::protocol
