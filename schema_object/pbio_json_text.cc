#include "schema_object/pbio_json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "schema_object/pbio_json.h"

namespace quendalith::pbio::lib {
namespace {

template <typename I>
qsl::string Integer(I value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return qsl::string(text, static_cast<std::size_t>(end - text));
}

}  // namespace

qsl::string JsonNumber(std::int64_t value) { return Integer(value); }
qsl::string JsonNumber(std::uint64_t value) { return Integer(value); }

qsl::string JsonNumber(double value) {
  if (!std::isfinite(value)) return JsonNull();
  // A scalar tree frees without allocating; its printer gives the exact
  // digits the tree's printer would.
  return DumpCompactAscii(Json(value));
}

qsl::string JsonBool(bool value) { return qsl::string(value ? "true" : "false"); }

qsl::string JsonString(std::string_view text) {
  // As above: a string value's destruction only frees its text.
  return DumpCompactAscii(Json(Json::string_t(text)));
}

qsl::string JsonRedacted() { return JsonString("<redacted>"); }

void JsonObjectText::Put(qsl::string name, qsl::string value) {
  if (redact_ != nullptr && redact_(name)) value = JsonRedacted();
  members_.emplace_back(std::move(name), std::move(value));
}

qsl::string JsonObjectText::Finish(bool null_when_empty) {
  if (members_.empty()) return qsl::string(null_when_empty ? "null" : "{}");
  // Stable: of members of one name, the last put stays last, and wins.
  std::stable_sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  qsl::string text("{");
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i].first == members_[i + 1].first) continue;
    if (text.size() > 1) text += ',';
    text += JsonString(members_[i].first);
    text += ':';
    text += members_[i].second;
  }
  text += '}';
  return text;
}

}  // namespace quendalith::pbio::lib
