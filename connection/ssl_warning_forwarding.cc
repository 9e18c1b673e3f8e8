/*
 * Passes OpenSSL set-up warnings to a logger held weakly in a mutex-guarded slot, which by itself
 * never keeps that logger alive.
 */
#include "connection/ssl_warning_forwarding.h"

#include <mutex>
#include <string_view>

#include "foundations/openssl_setup.h"

namespace quendalith {
namespace {

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::weak_ptr<logging::Logger>& Attached() {
  static std::weak_ptr<logging::Logger> logger;
  return logger;
}

void ForwardWarning(std::string_view message) {
  std::shared_ptr<logging::Logger> logger;
  {
    std::lock_guard lock(HookMutex());
    // The strong reference keeps the logger alive through Log; an expired or empty slot gives null
    // and the message is dropped.
    logger = Attached().lock();
  }
  // Logged without our mutex: sinks may run user code.
  if (logger != nullptr) {
    logger->Log(logging::Category::kNetStatus, logging::Level::kWarn, qsl::string(message));
  }
}

}  // namespace

void AttachSslWarningLogger(const std::shared_ptr<logging::Logger>& logger) {
  {
    std::lock_guard lock(HookMutex());
    Attached() = logger;
  }
  // Runs after the slot is filled and the mutex released: a waiting warning may arrive during this
  // call, and ForwardWarning locks the same non-recursive mutex.
  SetSslWarningHook(&ForwardWarning);
}

void DetachSslWarningLogger(const logging::Logger* logger) {
  std::lock_guard lock(HookMutex());
  // If another logger has since been attached, the pointers differ and it stays.
  if (Attached().lock().get() == logger) Attached().reset();
}

}  // namespace quendalith
