/*
 * Supplies the shared, non-template parts of the JSON conversions: error lists put the path in
 * front of each message and join them for output, JsonKindName gives the words those messages use,
 * and the write context frees its shared empty object when the conversion ends.
 */
#include "json_snapshot/json_context.h"

namespace quendalith::schema {

JsonWriteContext::~JsonWriteContext() {
  if (empty != nullptr) worker::c::Schema_DestroyGenericData(empty);
}

void ErrorList::Add(const SchemaPathNode& path, std::string_view message) {
  qsl::string text = path.Str();
  if (text.empty()) {
    messages.emplace_back(message);
    return;
  }
  qsl::string line = "While processing ";
  line += text;
  line += ": ";
  line += message;
  messages.push_back(std::move(line));
}

qsl::string ErrorList::Str() const {
  qsl::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) out += '\n';
    out += messages[i];
  }
  return out;
}

std::string_view JsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
  }
  // Reached only for a value outside the enum. With no default label above, a compiler can warn
  // when value_t gains a kind.
  return "discarded";
}

}  // namespace quendalith::schema
