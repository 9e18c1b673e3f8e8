#include "login/login_log.h"

#include <array>

#include "login/status_translation.h"

namespace quendalith::login {
namespace {

constexpr std::array<std::string_view, 6> kSecretKeys = {
    "login_token",   "player_identity_token", "queue_token",
    "token",         "steam_ticket",          "development_authentication_token_secret"};

bool IsSecret(std::string_view key) {
  for (std::string_view secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

void Redact(pbio::lib::Json& json, std::uint32_t depth) {
  // Rendering stops nesting long before this; the bound keeps a hostile
  // value from recursing deep.
  if (depth > 128) return;
  if (json.is_object()) {
    for (auto& [key, value] : json.items()) {
      if (IsSecret(std::string_view(key.data(), key.size()))) {
        value = qsl::string(kRedacted);
      } else {
        Redact(value, depth + 1);
      }
    }
  } else if (json.is_array()) {
    for (auto& value : json) Redact(value, depth + 1);
  }
}

}  // namespace

void RedactSecrets(pbio::lib::Json& json) { Redact(json, 0); }

qsl::string RedactedJsonText(pbio::lib::Json& json) {
  RedactSecrets(json);
  qsl::string text = pbio::lib::DumpCompactAscii(json);
  if (text.size() > kMaxLoggedMessageLength) {
    text.resize(kMaxLoggedMessageLength);
    text.append("...");
  }
  return text;
}

}  // namespace quendalith::login
