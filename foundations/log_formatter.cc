/*
 * Builds a log line in a stream piece by piece. Both formatters note the put position first, write
 * the time and the level field, share WriteTail for the rest, and return the distance covered.
 */
#include "foundations/log_formatter.h"

#include <iomanip>

namespace quendalith::logging {

namespace {

constexpr char kEscape = '\x1b';

void WriteLevelField(Level level, std::ostream& stream) {
  // The width holds for the next insertion only, so it pads the level name, "Info" to "Info ", and
  // not what follows.
  stream << std::left << std::setw(5);
  LevelToString(level, stream);
}

// Categories in bit order, then the message.
void WriteTail(const LogData& record, std::ostream& stream) {
  const unsigned bits = record.categories.bits();
  // The counter is wider than the flags: after 0x80 it becomes 0x100 and ends the loop, where a
  // single byte would wrap to 0 and never end.
  for (unsigned bit = 1; bit <= 0x80; bit <<= 1) {
    if ((bits & bit) == 0) continue;
    stream << ' ';
    CategoryToString(static_cast<Category>(bit), stream);
  }
  stream << ' ' << record.message;
}

std::size_t Written(std::ostream& stream, std::ostream::pos_type start) {
  if (start == std::ostream::pos_type(-1)) return 0;
  const std::ostream::pos_type end = stream.tellp();
  if (end == std::ostream::pos_type(-1) || end < start) return 0;
  return static_cast<std::size_t>(end - start);
}

const char* ColourOf(Level level) {
  switch (level) {
    case Level::kDebug:
      return "[34;1m";
    case Level::kInfo:
      return "[97;1m";
    case Level::kWarn:
      return "[103;30;1m";
    case Level::kError:
      return "[41;37;1m";
  }
  return nullptr;
}

}  // namespace

std::size_t DefaultLogFormatter(const LogData& record, std::ostream& stream) {
  const auto start = stream.tellp();
  stream << '[' << record.timestamp << "] [";
  WriteLevelField(record.level, stream);
  stream << ']';
  WriteTail(record, stream);
  return Written(stream, start);
}

std::size_t AnsiStreamFormatter(const LogData& record, std::ostream& stream) {
  const auto start = stream.tellp();
  stream << '[' << record.timestamp << "] ";
  // A level without a colour gets no opening sequence, yet the reset below is written all the
  // same.
  if (const char* colour = ColourOf(record.level)) stream << kEscape << colour;
  stream << '[';
  WriteLevelField(record.level, stream);
  stream << ']' << kEscape << "[0m";
  WriteTail(record, stream);
  return Written(stream, start);
}

}  // namespace quendalith::logging
