/*
 * Defines the out-of-line parts of the value literal: its special members and the text form that
 * the structural hash uses for scalars.
 */
#include "schema/raw_ast.h"

#include "foundations/isprintf.h"

namespace quendalith::schema {

// Destroying or moving the type_literal pointer needs the complete RawTypeLiteral, which the
// header defines only after this struct.
RawValueLiteral::RawValueLiteral() = default;
RawValueLiteral::RawValueLiteral(RawValueLiteral&&) noexcept = default;
RawValueLiteral& RawValueLiteral::operator=(RawValueLiteral&&) noexcept = default;
RawValueLiteral::~RawValueLiteral() = default;

namespace {

qsl::string DecodedStr(const char* prefix, const RawValueLiteral::Decoded& value) {
  qsl::string out = prefix;
  if (const auto* text = std::get_if<qsl::string>(&value)) {
    out += *text;
  } else {
    out += std::get<SchemaError>(value).String();
  }
  return out;
}

}  // namespace

qsl::string RawValueLiteral::ValueStr() const {
  // The first value present wins, in the order tested; unset decoded values hold monostate and
  // fall through.
  if (double_value) return qsl::isprintf("double:%f", *double_value);
  if (int_value) {
    return qsl::isprintf("int:%s%lu", negative ? "-" : "",
                         static_cast<unsigned long>(*int_value));
  }
  if (!std::holds_alternative<std::monostate>(string_value)) return DecodedStr("string:", string_value);
  if (!std::holds_alternative<std::monostate>(bytes_value)) return DecodedStr("bytes:", bytes_value);
  if (identifier) return "identifier:" + *identifier;
  return {};
}

}  // namespace quendalith::schema
