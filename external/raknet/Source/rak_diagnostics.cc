/*
 * Keeps one process-wide logger in a slot that is swapped and read atomically, and formats a line
 * only once that logger wants it.
 */
#include "external/raknet/Source/rak_diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace RakNet {
namespace {

std::shared_ptr<quendalith::logging::Logger>& LoggerSlot() {
  // Built on first use, so a call from another file's static initialiser finds a valid slot.
  static std::shared_ptr<quendalith::logging::Logger> slot;
  return slot;
}

}  // namespace

void SetDiagnosticLogger(std::shared_ptr<quendalith::logging::Logger> logger) {
  std::atomic_store(&LoggerSlot(), std::move(logger));
}

void LogDiagnostic(quendalith::logging::Level level, const char* format, ...) {
  using quendalith::logging::Category;
  const std::shared_ptr<quendalith::logging::Logger> logger = std::atomic_load(&LoggerSlot());
  if (!logger || !logger->IsEnabled(Category::kNet, level)) return;
  // vsnprintf cuts a longer line at 255 characters and still terminates it.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  logger->Log(Category::kNet, level, text);
}

}  // namespace RakNet
