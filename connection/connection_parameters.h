// Defaults and sanitising of the user's connection parameters.
#pragma once

#include <cstdint>

#include "quendalith/c_worker.h"

namespace quendalith {

using worker::c::Worker_ConnectionParameters;
using worker::c::Worker_RotatingLogFileParameters;

inline constexpr std::uint32_t kApiVersion = (14u << 16) | (6u << 8) | 1u;
inline constexpr const char* kApiVersionStr = "14.6.1";

inline constexpr std::uint32_t kDefaultQueueCapacity = 4096;
inline constexpr std::uint32_t kDefaultLogMessageQueueCapacity = 256;
inline constexpr const char* kDefaultProtocolLogPrefix = "protocol-log-";
inline constexpr std::uint32_t kDefaultMaxLogFiles = 10;
inline constexpr std::uint32_t kDefaultMaxLogFileSizeBytes = 1048576;

// Every field at its default. The heartbeat and flow-control pointers refer
// to read-only records that live as long as the process.
Worker_ConnectionParameters DefaultConnectionParameters();

// A copy with the zero fields that have a fallback replaced by it: queue
// capacities, the RakNet heartbeat time-out, the legacy TCP multiplex level
// and buffers, and the protocol-log file settings. Every other field,
// including time-outs and the metrics period, is kept as given.
Worker_ConnectionParameters SanitizeConnectionParameters(Worker_ConnectionParameters parameters);

// Fills a null prefix and zero file count and size in place.
void SanitizeRotatingLogFileParameters(Worker_RotatingLogFileParameters& parameters);

// True for the connection types the library knows.
bool IsKnownConnectionType(std::uint8_t connection_type);

// "Tcp", "RakNet", "Kcp", "ModularKcp", "ModularTcp" or "UNKNOWN".
const char* ConnectionTypeName(std::uint8_t connection_type);

}  // namespace quendalith
