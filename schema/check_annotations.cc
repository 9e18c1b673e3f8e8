/*
 * Turns raw annotation literals into typed ones: names are resolved against the symbol table,
 * values are checked against the fields they are meant for, and the results go into the matching
 * definitions. CheckAnnotations passes each literal to ResolveAndCheckTypeLiteral, which checks
 * its fields through CheckValueLiteral; that settles lists, maps and options and leaves single
 * values to ValueChecker, which comes back here for nested type literals. Errors collect in one
 * shared list while the walk goes on. That list is the full record, since a value without an
 * expectation can report errors and still return true.
 */
#include "schema/check_annotations.h"

#include "foundations/isprintf.h"
#include "schema/field_array_budget.h"

namespace quendalith::schema {

using Category = Symbol::SymbolCategory;
using Kind = ExpectedLiteral::Kind;

// Only a map key is measured against key_type; whole values, list elements and map values all use
// value_type.
const TypeReference& ExpectedLiteral::Type() const {
  return kind == Kind::kMapKey ? field->key_type : field->value_type;
}

namespace {

// A whole value is named by the field's full type, an element by its own type alone. For a map
// from string to int32, kMapKey names string and kMapValue names int32.
qsl::string TypeText(const ExpectedLiteral& expected) {
  switch (expected.kind) {
    case Kind::kValue: return expected.field->TypeStr();
    case Kind::kMapKey: return expected.field->key_type.Str();
    default: return expected.field->value_type.Str();
  }
}

qsl::string FieldAndOwner(const ExpectedLiteral& expected) {
  const FieldDefinition& field = *expected.field;
  // A field without an owner type gives an empty name, and the text then ends after "in ".
  return " for field " + field.name + " in " +
         (field.owner_type != nullptr ? field.owner_type->qualified_name : qsl::string());
}

// `start` has to end with a space, because the type text follows it directly.
qsl::string WithType(const char* start, const ExpectedLiteral& expected) {
  return start + TypeText(expected) + FieldAndOwner(expected);
}

}  // namespace

// The text has no full stop, so that callers can end it with "." or go on with ", got ...".
qsl::string ExpectedLiteral::ExpectedTypeStr() const {
  const char* role = "value";
  switch (kind) {
    case Kind::kListValue: role = "list value"; break;
    case Kind::kMapKey: role = "map key"; break;
    case Kind::kMapValue: role = "map value"; break;
    default: break;
  }
  return qsl::string("Expected a ") + role + " of type " + TypeText(*this) + FieldAndOwner(*this);
}

qsl::string ExpectedLiteral::DenormalError() const {
  return WithType("Denormal values are not accepted for ", *this);
}
qsl::string ExpectedLiteral::NegativeError() const {
  return WithType("Negative integer literal value given for ", *this);
}
qsl::string ExpectedLiteral::CastError() const {
  return WithType("Given value not representable for ", *this);
}

// Joins a magnitude and a sign into an int64. The magnitude 2^63 fits only with a minus sign, as
// the signed range has one more negative value; on failure `out` is 0.
bool CastInt(std::uint64_t magnitude, std::int64_t& out, bool negative) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if ((!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) {
    out = 0;
    return false;
  }
  // The subtraction is unsigned and wraps, so 5 becomes 2^64 - 5, which reads as -5. It also
  // covers 2^63, whose negation as a signed value would overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

namespace {

qsl::unique_ptr<TypeLiteral> NewTypeLiteral() { return NewNode<TypeLiteral>(); }

// Returns false so that a caller can record the error and fail in one statement.
bool Reject(SchemaErrors& errors, const SourceRef& where, qsl::string text) {
  errors.emplace_back(where, text);
  return false;
}

// Rules for one value under an expectation, once lists, maps, options and
// the no-expectation case are settled.
class ValueChecker {
 public:
  // Keeps references only, so a checker must not outlive its arguments; CheckValueLiteral creates
  // and uses one within a single statement.
  ValueChecker(const SymbolTable& table, std::string_view scope, const RawValueLiteral& raw,
               const ExpectedLiteral& expected, SchemaErrors& errors)
      : table_(table), scope_(scope), raw_(raw), expected_(expected), errors_(errors),
        type_(expected.Type()) {}

  bool Check(ValueLiteral& out);

 private:
  bool Fail(const qsl::string& text) { return Reject(errors_, raw_, text); }
  bool Stem(const char* suffix) { return Fail(expected_.ExpectedTypeStr() + suffix); }
  bool Identifier(const qsl::string& identifier, ValueLiteral& out);
  bool Floating(double magnitude, ValueLiteral& out);
  bool Integer(std::uint64_t magnitude, ValueLiteral& out);
  bool Decoded(const RawValueLiteral::Decoded& value, PrimitiveType wanted, bool bytes,
               ValueLiteral& out);

  const SymbolTable& table_;
  std::string_view scope_;
  const RawValueLiteral& raw_;
  const ExpectedLiteral& expected_;
  SchemaErrors& errors_;
  const TypeReference& type_;
};

// The kinds of literal are tried in a fixed order and the first one present decides.
bool ValueChecker::Check(ValueLiteral& out) {
  if (raw_.type_literal != nullptr) {
    qsl::unique_ptr<TypeLiteral> literal = NewTypeLiteral();
    // The nested literal is checked under its own type first, so faults inside it are reported
    // even if that type turns out wrong for the field.
    const bool ok = ResolveAndCheckTypeLiteral(table_, scope_, *raw_.type_literal, *literal,
                                               errors_);
    // The type stays null when its name did not resolve. Without the null test such a literal
    // would match a primitive field, whose type_definition is null as well.
    if (literal->type == nullptr || literal->type != type_.type_definition) return Stem(".");
    out.value = std::move(literal);
    return ok;
  }
  if (raw_.identifier) return Identifier(*raw_.identifier, out);
  if (raw_.double_value) return Floating(*raw_.double_value, out);
  if (raw_.int_value) return Integer(*raw_.int_value, out);
  if (!std::holds_alternative<std::monostate>(raw_.string_value)) {
    return Decoded(raw_.string_value, PrimitiveType::kString, false, out);
  }
  if (!std::holds_alternative<std::monostate>(raw_.bytes_value)) {
    return Decoded(raw_.bytes_value, PrimitiveType::kBytes, true, out);
  }
  // A literal with no value at all: refused, and said so, so that the file
  // does not load with a field nobody filled.
  return Stem(", got a literal without a value.");
}

bool ValueChecker::Identifier(const qsl::string& identifier, ValueLiteral& out) {
  // The empty option of an option field is settled in CheckValueLiteral, so "_" gets here only
  // where no option is allowed, such as in a list element.
  if (identifier == "_") return Stem(", got an empty option.");
  // Tested before the symbol table is asked, so a symbol named true or false cannot be reached
  // from a value.
  if (identifier == "true" || identifier == "false") {
    if (type_.primitive != PrimitiveType::kBool) return Stem(", got a bool literal.");
    out.value = identifier == "true";
    return true;
  }
  // The result is read without a null test, so the table has to return a symbol for unknown names
  // too.
  const Symbol* symbol = table_.ResolveIdentifierInScope(scope_, identifier);
  if (type_.enum_definition != nullptr) {
    // The owner is compared by address, so a value of the same name from another enum is refused.
    if (symbol->category == Category::kEnumValue && symbol->enum_value != nullptr &&
        symbol->enum_value->owner_enum == type_.enum_definition) {
      out.value = ValueLiteral::EnumValueLiteral{symbol->enum_value};
      return true;
    }
    return Stem(". Scoping rules apply, for example Enum.ValueName.");
  }
  if (type_.type_definition != nullptr) {
    // A bare name of the expected type becomes a type literal without field values, placed at the
    // raw value's source position.
    if (symbol->type.type_definition != type_.type_definition) return Stem(".");
    qsl::unique_ptr<TypeLiteral> literal = NewTypeLiteral();
    static_cast<SourceRef&>(*literal) = raw_;
    literal->type = type_.type_definition;
    out.value = std::move(literal);
    return true;
  }
  // Left for primitive fields: the message says what kind of symbol the identifier names.
  const char* article = symbol->category == Category::kEnumValue ? "an " : "a ";
  return Fail(expected_.ExpectedTypeStr() + ", got " + article +
              qsl::string(symbol->SymbolCategoryStr()) + ".");
}

// The magnitude carries no sign; the minus is in raw_.negative and is applied once the range tests
// have passed.
bool ValueChecker::Floating(double magnitude, ValueLiteral& out) {
  const bool negative = raw_.negative;
  if (type_.primitive == PrimitiveType::kDouble) {
    // The bound is the smallest normal double. Zero is let through by the first half of the test.
    if (magnitude > 0 && magnitude < 2.2250738585072014e-308) return Fail(expected_.DenormalError() + ".");
    out.value = negative ? -magnitude : magnitude;
    return true;
  }
  if (type_.primitive == PrimitiveType::kFloat) {
    // The bound is the largest float. It must be tested before the cast, as converting a double
    // beyond the float range is undefined.
    if (magnitude > 3.4028234663852886e38) return Fail(expected_.CastError() + ".");
    const float f = static_cast<float>(magnitude);
    if (f > 0 && f < 1.1754943508222875e-38f) return Fail(expected_.DenormalError() + ".");
    // A magnitude too small even for a denormal float, such as 1e-50, has become 0 in the cast and
    // is accepted as 0. Negative zero loses its sign here, unlike in the double branch.
    out.value = f == 0 ? 0.0f : (negative ? -f : f);
    return true;
  }
  // Integer fields end here for each floating literal, even 1.0.
  return Stem(", got a floating point literal.");
}

bool ValueChecker::Integer(std::uint64_t m, ValueLiteral& out) {
  const bool negative = raw_.negative;
  switch (type_.primitive) {
    case PrimitiveType::kUint32:
    case PrimitiveType::kFixed32:
      // The range is tested before the sign: -5000000000 is reported as not representable, -1 as
      // negative. Here -0 counts as negative too, while the enum branch below accepts it.
      if (m > 0xffffffffULL) return Fail(expected_.CastError() + ".");
      if (negative) return Fail(expected_.NegativeError() + ".");
      out.value = static_cast<std::uint32_t>(m);
      return true;
    case PrimitiveType::kUint64:
    case PrimitiveType::kFixed64:
      if (negative) return Fail(expected_.NegativeError() + ".");
      out.value = m;
      return true;
    case PrimitiveType::kInt32:
    case PrimitiveType::kSint32:
    case PrimitiveType::kSfixed32:
      // -2147483648 passes but 2147483648 does not. The negation is done in 64 bits, because
      // 2147483648 does not fit in an int32 before its sign is applied.
      if (m <= 2147483647ULL || (negative && m <= 2147483648ULL)) {
        out.value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(m)
                                                       : static_cast<std::int64_t>(m));
        return true;
      }
      return Fail(expected_.CastError() + ".");
    case PrimitiveType::kInt64:
    case PrimitiveType::kSint64:
    case PrimitiveType::kSfixed64:
    case PrimitiveType::kEntityId: {
      std::int64_t value = 0;
      if (!CastInt(m, value, negative)) return Fail(expected_.CastError() + ".");
      // An entity id has the range of an int64 but is stored in its own literal type, so that
      // readers of the value can tell the two apart.
      if (type_.primitive == PrimitiveType::kEntityId) {
        out.value = ValueLiteral::EntityIdLiteral{value};
      } else {
        out.value = value;
      }
      return true;
    }
    // An enum field has none of the primitives above and is handled after the switch.
    default: break;
  }
  if (const EnumDefinition* definition = type_.enum_definition) {
    if (m > 0xffffffffULL) {
      return Fail(qsl::isprintf("Enum value %lu exceeds 32 bit limit.",
                                static_cast<unsigned long>(m)));
    }
    // Enum values are unsigned: -1 must not pick the value 1.
    if (negative && m != 0) return Fail(expected_.NegativeError() + ".");
    for (const EnumValueDefinition& value : definition->values) {
      if (value.value == m) {
        // The literal points into the definition's values, so that vector must not be changed
        // while the literal is in use. If two names share a number, the first one is taken.
        out.value = ValueLiteral::EnumValueLiteral{&value};
        return true;
      }
    }
    return Fail(expected_.ExpectedTypeStr() +
                qsl::isprintf(", %lu is not a valid enum value in ", static_cast<unsigned long>(m)) +
                definition->qualified_name + ".");
  }
  // Float and double fields get here as well: 1 is not accepted in place of 1.0.
  return Stem(", got an integer literal.");
}

bool ValueChecker::Decoded(const RawValueLiteral::Decoded& value, PrimitiveType wanted, bool bytes,
                           ValueLiteral& out) {
  // A string that could not be decoded carries its own error, which is passed on with its own
  // source position and before the type is looked at.
  if (const auto* error = std::get_if<SchemaError>(&value)) {
    errors_.push_back(*error);
    return false;
  }
  if (type_.primitive != wanted) {
    return Stem(bytes ? ", got a bytes literal." : ", got a string literal.");
  }
  // Check calls this only for a variant that is not empty, and the error case has returned above,
  // so the text is what remains.
  const qsl::string& text = std::get<qsl::string>(value);
  if (bytes) {
    out.value = ValueLiteral::BytesLiteral{text};
  } else {
    out.value = text;
  }
  return true;
}

// Checks each element of a list literal: under `element` until the first
// failure, then without expectation.
bool CheckElements(const SymbolTable& table, std::string_view scope,
                   const qsl::vector<RawValueLiteral>& raw, qsl::vector<ValueLiteral>& out,
                   std::optional<ExpectedLiteral> element, SchemaErrors& errors) {
  bool ok = true;
  out.reserve(raw.size());
  for (const RawValueLiteral& raw_element : raw) {
    ValueLiteral& value = out.emplace_back();
    static_cast<SourceRef&>(value) = raw_element;
    // Once the expectation is gone the result no longer counts, but the call still fills `out` and
    // reports faults in nested type literals.
    if (!CheckValueLiteral(table, scope, raw_element, value, element, errors) && element) {
      ok = false;
      // Keeps one mistake from being reported for each element. In a list<int32> given 1, "a",
      // "b", the 1 passes, "a" is reported, and "b" is then walked without an expectation.
      element.reset();
    }
  }
  return ok;
}

}  // namespace

// An empty `expected` means that the field is unknown or that an earlier sibling has already
// failed. Single values then pass without being stored in `out`, while lists, maps and type
// literals are still walked for errors inside them.
bool CheckValueLiteral(const SymbolTable& table, std::string_view scope,
                       const RawValueLiteral& raw, ValueLiteral& out,
                       const std::optional<ExpectedLiteral>& expected, SchemaErrors& errors) {
  // A list or map literal fits only the whole value of a list or map field:
  // collections of collections have no wire form.
  const bool whole = expected && expected->kind == Kind::kValue;
  if (raw.list_value) {
    bool ok = true;
    std::optional<ExpectedLiteral> element;
    if (expected) {
      if (whole && expected->field->is_list) {
        element = ExpectedLiteral{Kind::kListValue, expected->field};
      } else {
        // `element` stays empty after this, so the elements are still walked but not measured
        // against a field that takes no list.
        ok = Reject(errors, raw, expected->ExpectedTypeStr() + ", got a list literal.");
      }
    }
    qsl::vector<ValueLiteral> list;
    // The &= keeps an earlier refusal, and the list is stored below even when something in it
    // failed.
    ok &= CheckElements(table, scope, *raw.list_value, list, element, errors);
    out.value = std::move(list);
    return ok;
  }
  if (raw.map_value) {
    bool ok = true;
    std::optional<ExpectedLiteral> key;
    std::optional<ExpectedLiteral> value;
    if (expected) {
      if (whole && expected->field->is_map) {
        key = ExpectedLiteral{Kind::kMapKey, expected->field};
        value = ExpectedLiteral{Kind::kMapValue, expected->field};
      } else {
        ok = Reject(errors, raw, expected->ExpectedTypeStr() + ", got a map literal.");
      }
    }
    qsl::vector<ValueLiteral::MapPairLiteral> map;
    map.reserve(raw.map_value->size());
    for (const RawValueLiteral::MapKeyValuePair& raw_pair : *raw.map_value) {
      ValueLiteral::MapPairLiteral& pair = map.emplace_back();
      pair.key = NewNode<ValueLiteral>();
      pair.value = NewNode<ValueLiteral>();
      static_cast<SourceRef&>(*pair.key) = *raw_pair.key;
      static_cast<SourceRef&>(*pair.value) = *raw_pair.value;
      // Key and value expectations are dropped separately: after a bad key, later keys go
      // unchecked against the type while values are still checked.
      if (!CheckValueLiteral(table, scope, *raw_pair.key, *pair.key, key, errors) && key) {
        ok = false;
        key.reset();
      }
      if (!CheckValueLiteral(table, scope, *raw_pair.value, *pair.value, value, errors) && value) {
        ok = false;
        value.reset();
      }
    }
    out.value = std::move(map);
    return ok;
  }
  if (!expected) {
    if (raw.type_literal != nullptr) {
      qsl::unique_ptr<TypeLiteral> literal = NewTypeLiteral();
      const bool ok = ResolveAndCheckTypeLiteral(table, scope, *raw.type_literal, *literal, errors);
      out.value = std::move(literal);
      return ok;
    }
    return true;
  }
  ValueLiteral* target = &out;
  if (expected->field->is_option && whole) {
    // The empty option is stored as an optional without a node, which sets it apart from a value
    // that was never filled.
    if (raw.identifier && *raw.identifier == "_") {
      out.value = std::optional<qsl::unique_ptr<ValueLiteral>>();
      return true;
    }
    qsl::unique_ptr<ValueLiteral> inner = NewNode<ValueLiteral>();
    static_cast<SourceRef&>(*inner) = raw;
    // Moving the unique_ptr into `out` does not move the node it owns, so `target` stays valid and
    // the checker fills the value inside the option.
    target = inner.get();
    out.value = std::optional<qsl::unique_ptr<ValueLiteral>>(std::move(inner));
  }
  return ValueChecker(table, scope, raw, *expected, errors).Check(*target);
}

// When the name does not resolve, out.type is left as it was and the literal's fields are not
// looked at.
bool ResolveAndCheckTypeLiteral(const SymbolTable& table, std::string_view scope,
                                const RawTypeLiteral& raw, TypeLiteral& out, SchemaErrors& errors) {
  static_cast<SourceRef&>(out) = raw;
  const Symbol* symbol = table.ResolveIdentifierInScope(scope, raw.type_name.name);
  if (symbol->type.type_definition == nullptr) {
    return Reject(errors, raw.type_name, "'" + raw.type_name.name + "' is not a schema-defined type.");
  }
  // Has to be set first, because CheckTypeLiteral reads the fields through literal.type.
  out.type = symbol->type.type_definition;
  return CheckTypeLiteral(table, scope, raw, out, errors);
}

namespace {

bool CheckTypeLiteralFields(const SymbolTable& table, std::string_view scope,
                            const RawTypeLiteral& raw, TypeLiteral& literal,
                            SchemaErrors& errors);

}  // namespace

bool CheckTypeLiteral(const SymbolTable& table, std::string_view scope, const RawTypeLiteral& raw,
                      TypeLiteral& literal, SchemaErrors& errors) {
  // Sums the array sizes of the type; plain fields add nothing. One int32 and an array of 3 charge
  // 3, and a type without arrays charges nothing.
  std::uint64_t elements = 0;
  for (const FieldDefinition& field : literal.type->fields) {
    elements += field.array_size.value_or(0);
  }
  // Charged for each literal, even if the type is already expanded, and before the expansion
  // below, so a refused literal expands nothing.
  if (elements != 0 && !ChargeFieldArrayExpansion(elements)) {
    return Reject(errors, raw, qsl::string(kFieldArrayBudgetMessage));
  }
  return CheckTypeLiteralFields(table, scope, raw, literal, errors);
}

namespace {

bool CheckTypeLiteralFields(const SymbolTable& table, std::string_view scope,
                            const RawTypeLiteral& raw, TypeLiteral& literal,
                            SchemaErrors& errors) {
  const TypeDefinition& type = *literal.type;
  // The expansion is kept on the type and reused by later literals, whose `field` pointers lead
  // into it, so it must not be rebuilt while they live. A literal of the same type nested in this
  // one finds it filled and leaves `fields` intact. As this writes to a shared definition, two
  // threads must not check literals of one type at the same time.
  if (type.literal_fields.empty()) type.literal_fields = ExpandFieldArrays(type.fields);
  const qsl::vector<FieldDefinition>& fields = type.literal_fields;
  // Name to expanded field index; positional values clear what they take.
  qsl::unordered_map<std::string_view, std::size_t, TextHash, std::equal_to<>> by_name;
  // The keys are views of the names held in `fields`, so no name is copied.
  for (std::size_t i = 0; i < fields.size(); ++i) by_name.emplace(fields[i].name, i);
  qsl::vector<bool> given(fields.size(), false);

  // The first field decides the style for the whole literal; one without fields counts as
  // positional.
  const bool named = !raw.fields.empty() && raw.fields.front().name.has_value();
  bool mixed = false;
  bool ok = true;
  std::size_t next_position = 0;
  literal.fields.reserve(raw.fields.size());
  for (const RawTypeLiteral::RawFieldLiteral& raw_field : raw.fields) {
    TypeLiteral::FieldLiteral& field = literal.fields.emplace_back();
    static_cast<SourceRef&>(field) = raw_field;
    if (raw_field.name) {
      if (!named) mixed = true;
      auto it = by_name.find(*raw_field.name);
      if (it == by_name.end()) {
        ok = Reject(errors, raw_field, "'" + raw.type_name.name + "' has no field named '" +
                                           *raw_field.name + "'.");
      } else {
        // An element of a field array is a field of its own here, since the index runs over the
        // expanded fields.
        field.field = &fields[it->second];
        if (given[it->second]) {
          ok = false;
          // In a mixed literal the repeated name gets no message of its own, as the mix is
          // reported after the loop.
          if (!mixed) {
            errors.emplace_back(raw_field, "Multiple values given for field '" + *raw_field.name +
                                               "' in '" + type.qualified_name + "'.");
          }
        }
        given[it->second] = true;
      }
    } else {
      if (named) {
        mixed = true;
        // The value is skipped unchecked: its position has no meaning among named fields, and the
        // literal is refused in the end anyway.
        continue;
      }
      if (next_position >= fields.size()) {
        // Stops at the first surplus value. With two fields and four values, the third is reported
        // and the fourth is never read.
        return Reject(errors, raw_field, "Too many fields given for '" + type.qualified_name + "'.");
      }
      field.field = &fields[next_position];
      given[next_position] = true;
      by_name.erase(fields[next_position].name);
      ++next_position;
    }
    static_cast<SourceRef&>(field.value) = raw_field.value;
    // An unknown name has no field to check against, but its value is still walked so that faults
    // inside it are reported too.
    if (field.field != nullptr) {
      ok &= CheckValueLiteral(table, scope, raw_field.value, field.value,
                              ExpectedLiteral{Kind::kValue, field.field}, errors);
    } else {
      (void)CheckValueLiteral(table, scope, raw_field.value, field.value, std::nullopt, errors);
    }
  }
  // Comes before the tests for missing values, which would otherwise list fields that the other
  // style was meant to fill.
  if (mixed) return Reject(errors, raw, "Invalid mix of named and unnamed field parameters.");
  if (named) {
    // In field order, so the report is the same on every run.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (given[i]) continue;
      // No field may be left out, an option included: it has to be given as "_".
      ok = Reject(errors, raw, "Value missing for field '" + fields[i].name + "' of type '" +
                                   fields[i].TypeStr() + "' in '" + type.qualified_name + "'.");
    }
  } else if (next_position < fields.size()) {
    // Counts expanded fields: a type with x and an array of 3, given two values, reports 4
    // expected and 2 given.
    ok = Reject(errors, raw, qsl::isprintf("Expected %zu fields, given only %zu in ", fields.size(),
                                           next_position) +
                                 type.qualified_name + ".");
  }
  return ok;
}

}  // namespace

void CheckAnnotations(const SymbolTable& table, std::string_view scope, const RawAnnotations& raw,
                      qsl::vector<Annotation>& out, SchemaErrors& errors) {
  // Annotations are added after what `out` already holds, hence the sum.
  out.reserve(out.size() + raw.size());
  for (const RawAnnotation& raw_annotation : raw) {
    Annotation& annotation = out.emplace_back();
    static_cast<SourceRef&>(annotation) = raw_annotation;
    // The result is dropped on purpose of the error list, which holds each refusal; the annotation
    // stays in `out` either way, so `out` gains one entry per raw annotation.
    ResolveAndCheckTypeLiteral(table, scope, raw_annotation.type_literal, annotation.value, errors);
  }
}

void CheckAnnotationsInEnumDefinition(const SymbolTable& table, std::string_view scope,
                                      const RawEnumDefinition& raw, EnumDefinition& definition,
                                      SchemaErrors& errors) {
  // The enum's own annotations resolve in the enclosing scope, those of its values below in the
  // scope of the enum itself.
  CheckAnnotations(table, scope, raw.annotations, definition.annotations, errors);
  for (std::size_t i = 0; i < raw.values.size(); ++i) {
    // The definition may hold fewer values than the raw enum. Annotations of the surplus ones are
    // still checked for errors, and their results go away with `scratch`. Pairs are matched by
    // index, so the definition must keep the raw order without gaps.
    qsl::vector<Annotation> scratch;
    CheckAnnotations(table, definition.qualified_name, raw.values[i].annotations,
                     i < definition.values.size() ? definition.values[i].annotations : scratch,
                     errors);
  }
}

void CheckAnnotationsInTypeDefinition(const SymbolTable& table, std::string_view scope,
                                      const RawTypeDefinition& raw, TypeDefinition& definition,
                                      SchemaErrors& errors) {
  CheckAnnotations(table, scope, raw.annotations, definition.annotations, errors);
  // Members resolve names from inside the type, so they can use its nested types and enums by
  // their short names.
  const qsl::string& nested = definition.qualified_name;
  for (std::size_t i = 0; i < raw.enums.size(); ++i) {
    if (i < definition.enums.size()) {
      CheckAnnotationsInEnumDefinition(table, nested, *raw.enums[i], definition.enums[i], errors);
    } else {
      EnumDefinition scratch;
      CheckAnnotationsInEnumDefinition(table, nested, *raw.enums[i], scratch, errors);
    }
  }
  for (std::size_t i = 0; i < raw.types.size(); ++i) {
    if (i < definition.types.size()) {
      // Each level passes its own qualified name down as the scope of the next.
      CheckAnnotationsInTypeDefinition(table, nested, *raw.types[i], definition.types[i], errors);
    } else {
      TypeDefinition scratch;
      CheckAnnotationsInTypeDefinition(table, nested, *raw.types[i], scratch, errors);
    }
  }
  for (std::size_t i = 0; i < raw.fields.size(); ++i) {
    // A fresh one for each field, so that surplus annotations do not pile up from one field to the
    // next.
    qsl::vector<Annotation> scratch;
    CheckAnnotations(table, nested, raw.fields[i].annotations,
                     i < definition.fields.size() ? definition.fields[i].annotations : scratch,
                     errors);
  }
}

}  // namespace quendalith::schema
