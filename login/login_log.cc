/*
 * Supplies the two steps of the redacted rendering: an exact, case-sensitive match of a member's
 * name against the secret names, then a cut of the finished text.
 */
#include "login/login_log.h"

#include <array>

#include "login/status_translation.h"

namespace quendalith::login {
namespace {

constexpr std::array<std::string_view, 6> kSecretKeys = {
    "login_token",   "player_identity_token", "queue_token",
    "token",         "steam_ticket",          "development_authentication_token_secret"};

}  // namespace

bool IsSecretKey(std::string_view key) {
  for (std::string_view secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

qsl::string CutForLog(qsl::string text) {
  // The mark is added after the cut, so a cut text is three characters longer than the limit.
  if (text.size() > kMaxLoggedMessageLength) {
    text.resize(kMaxLoggedMessageLength);
    text.append("...");
  }
  return text;
}

}  // namespace quendalith::login
