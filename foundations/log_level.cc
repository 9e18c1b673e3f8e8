/*
 * Looks a level's name up by value minus one, so 2 gives "Info"; the unsigned copy makes other
 * values print as digits, not characters.
 */
#include "foundations/log_level.h"

namespace quendalith::logging {

void LevelToString(Level level, std::ostream& stream) {
  static constexpr const char* kLevelStrings[] = {"Debug", "Info", "Warn", "Error"};
  const unsigned value = static_cast<unsigned>(level);
  if (value >= 1 && value <= 4) {
    stream << kLevelStrings[value - 1];
  } else {
    stream << value;
  }
}

}  // namespace quendalith::logging
