/*
 * Turns the user's C sink descriptions into loggers. For each array entry a filter and a sink are
 * built separately and joined into one LogsinkConfig, and the finished set starts the logger.
 * Failures travel back as Result values, each level putting its own context in front, so a bad
 * file prefix in the first entry is reported under "log sink 0". Rotating-file sinks share one
 * helper, which also serves the protocol log added to a running logger.
 */
#include "connection/logsink_parameters.h"

#include <unistd.h>

#include <iostream>
#include <utility>

#include "connection/connection_parameters.h"
#include "foundations/callback_logsink.h"
#include "foundations/log_formatter.h"
#include "foundations/rotating_file_logsink.h"
#include "foundations/stream_logsink.h"

namespace quendalith {
namespace {

using namespace worker::c;
using logging::Categories;
using logging::Level;
using logging::LogFilter;
using logging::LogsinkConfig;

// Handed to each rotating-file sink as its header text.
qsl::string VersionHeader() { return qsl::string("API Version: ") + kApiVersionStr; }

// The sink opens its files only when the first record arrives; check here
// that it will be able to, so a bad prefix is reported to the caller.
Result<> CheckLogDirectory(const qsl::string& prefix) {
  const auto slash = prefix.rfind('/');
  // "logs/a-" gives "logs" and "a-" gives ".". For "/a-" the slash is at 0, so one character is
  // kept: an empty path would make access fail although the root exists.
  const qsl::string directory =
      slash == qsl::string::npos ? qsl::string(".") : prefix.substr(0, slash == 0 ? 1 : slash);
  // Creating a file needs write permission on the directory and search permission to reach entries
  // inside it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    return MakeError("cannot create log files \"" + std::string(prefix) + "0.log\": directory \"" +
                     std::string(directory) + "\" is missing or not writable");
  }
  return {};
}

Result<qsl::unique_ptr<logging::Logsink>> RotatingFileSink(const qsl::string& prefix,
                                                            std::uint32_t files,
                                                            std::uint64_t size) {
  if (auto checked = CheckLogDirectory(prefix); !checked) return checked.forward_error();
  auto sink = logging::RotatingFileLogsink::Create(prefix, files, size, VersionHeader());
  if (!sink) return sink.forward_error();
  return qsl::unique_ptr<logging::Logsink>(std::move(sink.value()));
}

template <typename Sink, typename... Args>
Result<qsl::unique_ptr<logging::Logsink>> MakeSink(Args&&... args) {
  // A null result means the allocation failed; it becomes an error here, so callers handle just
  // one kind of failure.
  auto sink = qsl::make_unique<Sink>(std::forward<Args>(args)...);
  if (!sink) return MakeError("out of memory creating a log sink");
  return qsl::unique_ptr<logging::Logsink>(std::move(sink));
}

// A filter callback replaces the category and level settings entirely. The pointers are copied
// into the lambda, so the parameters may go away afterwards, but whatever user_data points to must
// live as long as the filter.
LogFilter FilterFrom(const Worker_LogFilterSettings& filter) {
  if (filter.callback != nullptr) {
    return [callback = filter.callback, user_data = filter.user_data](Categories categories,
                                                                       Level level) {
      return callback(user_data, categories.bits(), static_cast<std::uint32_t>(level)) != 0;
    };
  }
  // Only the low byte of each setting counts: categories 0x120 becomes 0x20.
  return logging::LogFilterDefault(
      Categories::from_bits(static_cast<std::uint8_t>(filter.categories & 0xff)),
      static_cast<Level>(filter.level & 0xff));
}

}  // namespace

Result<LogsinkConfig> CreateLogsinkFromParameters(const Worker_LogsinkParameters& parameters) {
  LogFilter filter = FilterFrom(parameters.filter);
  // Result needs a value or an error from the start; each case below overwrites this placeholder.
  Result<qsl::unique_ptr<logging::Logsink>> sink = MakeError("");
  std::uint8_t kind = parameters.kind;
  if (kind == WORKER_LOGSINK_TYPE_CALLBACK && parameters.callback_sink.callback == nullptr) {
    // Kind 0 takes the default case, so a null callback is never captured or called.
    kind = 0;
  }
  switch (kind) {
    case WORKER_LOGSINK_TYPE_ROTATING_FILE: {
      // Sanitising changes the settings in place, so it works on a copy of the caller's const
      // parameters.
      Worker_RotatingLogFileParameters files = parameters.rotating_log_file;
      SanitizeRotatingLogFileParameters(files);
      sink = RotatingFileSink(files.log_prefix, files.max_log_files, files.max_log_file_size_bytes);
      break;
    }
    case WORKER_LOGSINK_TYPE_CALLBACK: {
      logging::CallbackLogsink::Callback forward =
          [callback = parameters.callback_sink.callback,
           user_data = parameters.callback_sink.user_data](const logging::LogData& record) {
            // The view borrows the record's strings, so its pointers hold only during the call; a
            // callback that wants to keep the text must copy it.
            const Worker_LogRecord view{record.timestamp.c_str(), record.categories.bits(),
                                        static_cast<std::uint8_t>(record.level),
                                        record.message.c_str()};
            callback(user_data, &view);
          };
      sink = MakeSink<logging::CallbackLogsink>(forward);
      break;
    }
    case WORKER_LOGSINK_TYPE_STDOUT:
      sink = MakeSink<logging::StreamLogsink>(std::cout, logging::DefaultLogFormatter);
      break;
    case WORKER_LOGSINK_TYPE_STDOUT_ANSI:
      sink = MakeSink<logging::StreamLogsink>(std::cout, logging::AnsiStreamFormatter);
      break;
    case WORKER_LOGSINK_TYPE_STDERR:
      sink = MakeSink<logging::StreamLogsink>(std::cerr, logging::DefaultLogFormatter);
      break;
    case WORKER_LOGSINK_TYPE_STDERR_ANSI:
      sink = MakeSink<logging::StreamLogsink>(std::cerr, logging::AnsiStreamFormatter);
      break;
    default:
      // The replaced filter is what keeps this entry silent, since the sink itself could write to
      // stdout. The user's own filter, callback included, is dropped.
      filter = logging::LogFilterNothing();
      sink = MakeSink<logging::StreamLogsink>(std::cout, logging::DefaultLogFormatter);
      break;
  }
  if (!sink) return sink.forward_error("log sink");
  return LogsinkConfig(std::move(filter), std::move(sink.value()));
}

Result<std::shared_ptr<logging::Logger>> CreateLoggerFromParameters(
    const Worker_LogsinkParameters* parameters, std::size_t count) {
  if (parameters == nullptr && count != 0) {
    return MakeError("log sinks: " + std::to_string(count) + " entries given but no array");
  }
  logging::LogsinkConfigs configs;
  // The first bad entry ends the loop, and the configurations collected so far are released with
  // configs.
  for (std::size_t i = 0; i < count; ++i) {
    auto config = CreateLogsinkFromParameters(parameters[i]);
    if (!config) return config.forward_error("log sink " + std::to_string(i));
    configs.Add(std::move(config.value()));
  }
  return qsl::make_shared<logging::Logger>(std::move(configs));
}

Result<> AddLegacyProtocolLoggingLogsink(const std::shared_ptr<logging::Logger>& logger,
                                         const qsl::string& prefix,
                                         const Worker_ProtocolLoggingParameters& parameters) {
  // Checked before the prefix, so without a logger even an unusable directory counts as success.
  if (!logger) return {};
  auto sink =
      RotatingFileSink(prefix, parameters.max_log_files, parameters.max_log_file_size_bytes);
  if (!sink) return sink.forward_error("protocol log");
  logger->AddLogsink(LogsinkConfig(
      logging::LogFilterDefault(Categories::from_bits(127), Level::kInfo), std::move(sink.value())));
  return {};
}

}  // namespace quendalith
