// Severity of a log record. Ordered by value: a filter's minimum level
// admits that level and every higher one.
#ifndef QUENDALITH_FOUNDATIONS_LOG_LEVEL_H_
#define QUENDALITH_FOUNDATIONS_LOG_LEVEL_H_

#include <cstdint>
#include <ostream>

namespace quendalith::logging {

enum class Level : std::uint8_t {
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
};

// Writes "Debug", "Info", "Warn" or "Error" as one insertion, so a field
// width set on the stream applies to it. A value outside 1 to 4 (never
// produced by the library) is written as its decimal number.
void LevelToString(Level level, std::ostream& stream);

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOG_LEVEL_H_
