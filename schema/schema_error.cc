/*
 * Turns positions and diagnostics into text, each diagnostic starting with its SourceStr(), and
 * folds a list of them into one Result.
 */
#include "schema/schema_error.h"

#include "foundations/isprintf.h"

namespace quendalith::schema {

qsl::string SourceRef::SourceStr() const {
  qsl::string out = path;
  // The casts give both numbers the exact type %lu expects, which std::uint64_t is not on every
  // platform.
  out += qsl::isprintf(":%lu:%lu", static_cast<unsigned long>(line),
                       static_cast<unsigned long>(column));
  return out;
}

qsl::string SchemaError::String() const {
  qsl::string out = source.SourceStr();
  out += severity == 1 ? ": error: " : ": warning: ";
  out += message;
  return out;
}

Result<> SchemaErrorsToResult(const SchemaErrors& errors) {
  if (errors.empty()) return {};
  qsl::string text;
  for (const SchemaError& error : errors) AppendLine(text, error.String());
  return MakeError(text);
}

void AppendLine(qsl::string& out, std::string_view text) {
  if (!out.empty()) out += '\n';
  out.append(text);
}

}  // namespace quendalith::schema
