// Formatters turn one record into one line of text, without the line end:
//
//   [2019-03-04 05:06:07.089] [Info ] --> (Net) sent 3 messages
//
// the time stamp in brackets, the level name left-justified in five
// characters in brackets, a blank and the mark of each set category flag in
// bit order (a flag without a mark leaves its blank alone), a blank and the
// message. The colour variant writes "] " instead of "] [" after the time
// and wraps the bracketed level in the level's ANSI colour sequence and the
// reset sequence ESC "[0m"; its visible text equals the plain line.
//
// A formatter returns how many characters it wrote, measured by the
// stream's put position (0 when the stream cannot tell). It leaves the
// stream's adjustment set to left.
#ifndef QUENDALITH_FOUNDATIONS_LOG_FORMATTER_H_
#define QUENDALITH_FOUNDATIONS_LOG_FORMATTER_H_

#include <cstddef>
#include <ostream>

#include "foundations/function.h"
#include "foundations/log_data.h"

namespace quendalith::logging {

using LogFormatter = qsl::function<std::size_t(const LogData&, std::ostream&)>;

std::size_t DefaultLogFormatter(const LogData& record, std::ostream& stream);
std::size_t AnsiStreamFormatter(const LogData& record, std::ostream& stream);

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOG_FORMATTER_H_
