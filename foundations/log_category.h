// Categories of log records: one-byte flags combined into a
// qsl::enum_flags<Category>. Formatters write the mark of each set flag in
// bit order; flag 64 has no mark.
#ifndef QUENDALITH_FOUNDATIONS_LOG_CATEGORY_H_
#define QUENDALITH_FOUNDATIONS_LOG_CATEGORY_H_

#include <cstdint>
#include <ostream>

#include "foundations/enum_flags.h"

namespace quendalith::logging {

enum class Category : std::uint8_t {
  kReceived = 1,        // "<--"
  kSent = 2,            // "-->"
  kNetStatus = 4,       // "(NetStatus)"
  kNet = 8,             // "(Net)"
  kLogin = 16,          // "(Login)"
  kApi = 32,            // "(API)"
  kProtocolTrace = 64,  // no mark
};
QUENDALITH_ENUM_FLAGS_OPERATORS(Category)

using Categories = qsl::enum_flags<Category>;

// Writes the mark of one flag; a value that is not a flag with a mark
// writes nothing.
void CategoryToString(Category flag, std::ostream& stream);

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOG_CATEGORY_H_
