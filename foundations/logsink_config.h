// A sink configuration: a filter and the sink it guards, owned together.
// LogsinkConfigs collects them for a logger's constructor, which moves
// every configuration out.
#ifndef QUENDALITH_FOUNDATIONS_LOGSINK_CONFIG_H_
#define QUENDALITH_FOUNDATIONS_LOGSINK_CONFIG_H_

#include <utility>

#include "foundations/log_filter.h"
#include "foundations/logsink.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"

namespace quendalith::logging {

struct LogsinkConfig {
  LogsinkConfig(LogFilter filter_in, qsl::unique_ptr<Logsink> sink_in)
      : filter(std::move(filter_in)), sink(std::move(sink_in)) {}
  LogsinkConfig(LogsinkConfig&&) noexcept = default;
  LogsinkConfig& operator=(LogsinkConfig&&) noexcept = default;
  LogsinkConfig(const LogsinkConfig&) = delete;
  LogsinkConfig& operator=(const LogsinkConfig&) = delete;

  LogFilter filter;
  qsl::unique_ptr<Logsink> sink;
};

struct LogsinkConfigs {
  void Add(LogsinkConfig&& config) { configs.push_back(std::move(config)); }
  qsl::vector<LogsinkConfig> configs;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOGSINK_CONFIG_H_
