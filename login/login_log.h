// Logging of the login clients: every line under "(Login)", and messages
// rendered as JSON with their secrets redacted (login tokens, player
// identity tokens, queue tokens, bridge session tokens, Steam tickets and
// development authentication secrets never reach a log) and bounded in
// length.
#ifndef QUENDALITH_LOGIN_LOGIN_LOG_H_
#define QUENDALITH_LOGIN_LOGIN_LOG_H_

#include <memory>
#include <string_view>

#include "foundations/log_category.h"
#include "foundations/log_level.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"

namespace quendalith::login {

using logging::Categories;
using logging::Category;
using logging::Level;

// What a redacted value reads as.
inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a member of this name holds a secret (at any depth).
bool IsSecretKey(std::string_view key);

// The text cut to kMaxLoggedMessageLength, marked "..." when cut.
qsl::string CutForLog(qsl::string text);

// Compact JSON of the message with every secret's value replaced by
// kRedacted, cut for the log. Written straight as text: running out of
// memory throws std::bad_alloc and nothing worse.
template <typename Message>
qsl::string RedactedDebugString(const Message& message) {
  return CutForLog(message.ToJsonText(0, &IsSecretKey));
}

// Null loggers log nothing.
inline void Log(const std::shared_ptr<logging::Logger>& logger, Categories categories,
                Level level, const qsl::string& text) {
  if (logger != nullptr) logger->Log(categories, level, text);
}

// "prefix" + the redacted rendering, built only when some sink wants it.
template <typename Message>
void LogMessage(const std::shared_ptr<logging::Logger>& logger, Categories categories,
                Level level, std::string_view prefix, const Message& message) {
  if (logger == nullptr) return;
  logger->LogComputed(categories, level, [&] {
    qsl::string text(prefix);
    text.append(RedactedDebugString(message));
    return text;
  });
}

}  // namespace quendalith::login

#endif  // QUENDALITH_LOGIN_LOGIN_LOG_H_
