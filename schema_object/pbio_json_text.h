// Messages rendered straight to JSON text, without a JSON tree: the text is
// byte for byte what DumpCompactAscii prints for the tree that ToJson builds
// (members in ascending byte order of their names, a later member of a name
// replacing an earlier one, every non-ASCII character escaped).
//
// Why not the tree: nlohmann's value destructor allocates, inside a
// noexcept destructor, for any array or object that holds something. A
// tree dropped while std::bad_alloc unwinds ends the process. The strings
// and vectors built here free without allocating, so running out of memory
// midway throws std::bad_alloc to the caller and nothing more.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_JSON_TEXT_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_JSON_TEXT_H_

#include <cstdint>
#include <string_view>
#include <utility>

#include "foundations/qsl_containers.h"

namespace quendalith::pbio::lib {

// Whether the value of a member of this name is replaced by JsonRedacted();
// null redacts nothing.
using JsonRedact = bool (*)(std::string_view name);

// The text of one scalar value, as the tree prints it.
qsl::string JsonNumber(std::int64_t value);
qsl::string JsonNumber(std::uint64_t value);
qsl::string JsonNumber(double value);  // "null" when not finite
qsl::string JsonBool(bool value);
// Quoted; non-ASCII escaped as \uXXXX, invalid UTF-8 as \ufffd.
qsl::string JsonString(std::string_view text);
inline qsl::string JsonNull() { return qsl::string("null"); }
// The quoted text that a redacted member's value reads as.
qsl::string JsonRedacted();

// The members of one object, each given as its value's text.
class JsonObjectText {
 public:
  explicit JsonObjectText(JsonRedact redact = nullptr) : redact_(redact) {}

  void Put(qsl::string name, qsl::string value);
  bool empty() const { return members_.empty(); }
  JsonRedact redact() const { return redact_; }

  // "{...}"; "null" for no members when `null_when_empty`, else "{}".
  qsl::string Finish(bool null_when_empty);

 private:
  JsonRedact redact_;
  qsl::vector<std::pair<qsl::string, qsl::string>> members_;
};

// The elements of one array, each given as its text.
class JsonArrayText {
 public:
  void Add(const qsl::string& value) {
    text_ += text_.empty() ? '[' : ',';
    text_ += value;
  }
  bool empty() const { return text_.empty(); }
  qsl::string Finish() {
    if (text_.empty()) return qsl::string("[]");
    text_ += ']';
    return std::move(text_);
  }

 private:
  qsl::string text_;
};

}  // namespace quendalith::pbio::lib

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_JSON_TEXT_H_
