/*
 * Pins the exact text of both formatters. One table of cases serves the plain and the coloured
 * line, the coloured expectation being derived from the plain one, so the two cannot drift apart.
 * Further tests cover the raw bytes, stream state, streams without positions and unknown levels.
 */
#include "foundations/log_formatter.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace quendalith::logging {
namespace {

LogData Record(unsigned categories, Level level, const char* message,
               const char* timestamp = "2019-03-04 05:06:07.089") {
  return LogData{qsl::string(timestamp), Categories::from_bits(static_cast<std::uint8_t>(categories)),
                 level, qsl::string(message)};
}

struct LineCase {
  unsigned categories;
  Level level;
  const char* message;
  const char* plain;  // everything after "[time] "
};

// Each set bit brings its own blank even without a mark. So 64 gives two blanks before the
// message, and 0xff gives three after "(API)": one each for bits 64 and 128, one for the message.
const LineCase kLines[] = {
    {2 | 8, Level::kInfo, "abc", "[Info ] --> (Net) abc"},
    {0, Level::kInfo, "abc", "[Info ] abc"},
    {32 | 1, Level::kInfo, "abc", "[Info ] <-- (API) abc"},
    {64, Level::kWarn, "abc", "[Warn ]  abc"},
    {4, Level::kError, "connection lost", "[Error] (NetStatus) connection lost"},
    {16 | 2, Level::kDebug, "", "[Debug] --> (Login) "},
    {0xff, Level::kWarn, "all", "[Warn ] <-- --> (NetStatus) (Net) (Login) (API)   all"},
    {0, Level::kError, "multi\nline", "[Error] multi\nline"},
};

TEST(DefaultLogFormatter, WritesTheLineFormat) {
  for (const auto& c : kLines) {
    std::ostringstream out;
    const std::size_t written = DefaultLogFormatter(Record(c.categories, c.level, c.message), out);
    EXPECT_EQ(out.str(), std::string("[2019-03-04 05:06:07.089] ") + c.plain) << c.plain;
    EXPECT_EQ(written, out.str().size());
  }
}

TEST(AnsiStreamFormatter, ColoursOnlyTheLevelBracket) {
  struct Colour {
    Level level;
    const char* sequence;
  } colours[] = {{Level::kDebug, "\x1b[34;1m"},
                 {Level::kInfo, "\x1b[97;1m"},
                 {Level::kWarn, "\x1b[103;30;1m"},
                 {Level::kError, "\x1b[41;37;1m"}};
  for (const auto& c : kLines) {
    std::string sequence;
    for (const auto& colour : colours) {
      if (colour.level == c.level) sequence = colour.sequence;
    }
    std::string plain(c.plain);
    // Just past the level bracket: for "[Info ] abc" the bracket is found at 6, so the first 7
    // characters are coloured and the reset goes in before the rest.
    const std::size_t close = plain.find(']') + 1;
    const std::string expected = std::string("[2019-03-04 05:06:07.089] ") + sequence +
                                 plain.substr(0, close) + "\x1b[0m" + plain.substr(close);
    std::ostringstream out;
    const std::size_t written = AnsiStreamFormatter(Record(c.categories, c.level, c.message), out);
    EXPECT_EQ(out.str(), expected) << c.plain;
    EXPECT_EQ(written, expected.size());
  }
}

TEST(AnsiStreamFormatter, WarnLineByteForByte) {
  std::ostringstream out;
  AnsiStreamFormatter(Record(2 | 8, Level::kWarn, "abc", "T"), out);
  const char expected[] = {'[', 'T', ']', ' ', 0x1b, '[', '1', '0', '3', ';', '3', '0', ';', '1',
                           'm', '[', 'W', 'a', 'r', 'n', ' ', ']', 0x1b, '[', '0', 'm', ' ', '-',
                           '-', '>', ' ', '(', 'N', 'e', 't', ')', ' ', 'a', 'b', 'c'};
  // The array has no terminating zero, so its size is exactly the length of the line.
  EXPECT_EQ(out.str(), std::string(expected, sizeof expected));
}

TEST(DefaultLogFormatter, WidthAppliesOnceAndFillIsTheStreams) {
  std::ostringstream out;
  // The formatter pads with whatever fill the stream has, so "Info" becomes "Info." here.
  out.fill('.');
  DefaultLogFormatter(Record(0, Level::kInfo, "m", "T"), out);
  EXPECT_EQ(out.str(), "[T] [Info.] m");
  out << 42;
  EXPECT_EQ(out.str(), "[T] [Info.] m42");  // no width left over
}

TEST(DefaultLogFormatter, ReportsZeroWhenTheStreamCannotTellPositions) {
  // A stream without a buffer reports position -1, which the formatter turns into a count of 0.
  std::ostream nowhere(nullptr);
  EXPECT_EQ(DefaultLogFormatter(Record(0, Level::kInfo, "m"), nowhere), 0u);
}

TEST(LogFormatters, LevelsOutsideTheTableAreWrittenAsNumbers) {
  std::ostringstream out;
  // The number takes the place of the name in the same field, so 9 is padded to five characters
  // too.
  DefaultLogFormatter(Record(0, static_cast<Level>(9), "m", "T"), out);
  EXPECT_EQ(out.str(), "[T] [9    ] m");
  std::ostringstream ansi;
  AnsiStreamFormatter(Record(0, static_cast<Level>(0), "m", "T"), ansi);
  // No colour sequence for level 0, but the reset is still there.
  EXPECT_EQ(ansi.str(), "[T] [0    ]\x1b[0m m");
}

}  // namespace
}  // namespace quendalith::logging
