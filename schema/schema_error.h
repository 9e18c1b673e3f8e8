// Source positions and schema diagnostics.
//
// A diagnostic prints as "<path>:<line>:<column>: error: <message>" (or
// "warning" for any severity but 1); a list of them becomes one error text,
// one line per diagnostic in list order, joined by "\n". The file set and
// the bundle loader write the diagnostics they make directly as text in the
// same shape, so a bundle's error text is a sequence of such lines.
#ifndef QUENDALITH_SCHEMA_SCHEMA_ERROR_H_
#define QUENDALITH_SCHEMA_SCHEMA_ERROR_H_

#include <cstdint>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith::schema {

// A position in a schema file; line 0 with column 0 means none recorded.
struct SourceRef {
  qsl::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "<path>:<line>:<column>", e.g. "a/b.schema:0:0".
  qsl::string SourceStr() const;
};

struct SchemaError {
  SchemaError() = default;
  // Severity 1 (error). Any node or definition converts to its position.
  SchemaError(const SourceRef& where, std::string_view text)
      : source(where), message(text) {}

  SourceRef source;
  qsl::string message;
  std::int32_t severity = 1;

  qsl::string String() const;
};

using SchemaErrors = qsl::vector<SchemaError>;

// Success for an empty list; otherwise an error whose text is every
// diagnostic's String() joined by "\n" (warnings fail too).
[[nodiscard]] Result<> SchemaErrorsToResult(const SchemaErrors& errors);

// Appends `text` to `out`, after a "\n" when `out` already holds text.
void AppendLine(qsl::string& out, std::string_view text);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_SCHEMA_ERROR_H_
