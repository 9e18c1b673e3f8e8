/*
 * Prints definitions as the short texts used in messages, maps primitive types to keywords and
 * back, and makes deep copies and array expansions. The copiers call each other: an annotation
 * holds a type literal, its fields hold value literals, and those may hold type literals again.
 * Copies own their nested literals, but their links to definitions still point into the original
 * model, which must outlive them. Literal copying and array expansion use field copies without
 * annotations, so the recursion does not run on through the annotations of fields.
 */
#include "schema/schema_model.h"

#include <utility>

#include "foundations/isprintf.h"

namespace quendalith::schema {

namespace {

// Indexed by PrimitiveType, so the order must follow the enum: entry 12 is "bool" because kBool is
// 12. kNoPrimitive, 17, lies just past the end.
constexpr std::string_view kKeywords[] = {
    "double",  "float",   "int32",    "int64",    "uint32", "uint64",  "sint32",   "sint64",
    "fixed32", "fixed64", "sfixed32", "sfixed64", "bool",   "string",  "bytes",    "EntityId",
    "Entity"};

qsl::string Described(const char* kind, const qsl::string& name) {
  qsl::string out = "'";
  out += kind;
  out += ' ';
  out += name;
  out += '\'';
  return out;
}

}  // namespace

std::string_view PrimitiveTypeToConstant(PrimitiveType type) {
  const auto index = static_cast<std::uint32_t>(type);
  return index < std::size(kKeywords) ? kKeywords[index] : std::string_view("_");
}

PrimitiveType ConstantToPrimitiveType(std::string_view text) {
  // The match is case-sensitive and its position is the enum value: "Entity" gives 16, "entity"
  // gives kNoPrimitive.
  for (std::uint32_t i = 0; i < std::size(kKeywords); ++i) {
    if (kKeywords[i] == text) return static_cast<PrimitiveType>(i);
  }
  return kNoPrimitive;
}

bool IsPackable(PrimitiveType type) {
  // Written as exclusions, so a primitive added to the enum counts as packable unless it is listed
  // here.
  return type != PrimitiveType::kString && type != PrimitiveType::kBytes &&
         type != PrimitiveType::kEntity && type != kNoPrimitive;
}

// Defaulted here because Annotation is still incomplete where the header declares this struct, and
// a vector of it could not be destroyed there. Declaring the moves also removes the implicit
// copies, hence the Copy functions below.
Annotated::Annotated() = default;
Annotated::Annotated(Annotated&&) noexcept = default;
Annotated& Annotated::operator=(Annotated&&) noexcept = default;
Annotated::~Annotated() = default;

// Here it is FieldLiteral that the header completes only after this struct.
TypeLiteral::TypeLiteral() = default;
TypeLiteral::TypeLiteral(TypeLiteral&&) noexcept = default;
TypeLiteral& TypeLiteral::operator=(TypeLiteral&&) noexcept = default;
TypeLiteral::~TypeLiteral() = default;

ValueLiteral::ValueLiteral() = default;
ValueLiteral::ValueLiteral(ValueLiteral&&) noexcept = default;
ValueLiteral& ValueLiteral::operator=(ValueLiteral&&) noexcept = default;
ValueLiteral::~ValueLiteral() = default;

qsl::string TypeReference::Str() const {
  if (enum_definition != nullptr) return enum_definition->qualified_name;
  if (type_definition != nullptr) return type_definition->qualified_name;
  return qsl::string(PrimitiveTypeToConstant(primitive));
}

qsl::string FieldDefinition::TypeStr() const {
  if (is_option) return "option<" + value_type.Str() + ">";
  if (is_list) return "list<" + value_type.Str() + ">";
  if (is_map) return "map<" + key_type.Str() + ", " + value_type.Str() + ">";
  return value_type.Str();
}

// A list of int32 called scores with id 4 prints as 'list<int32> scores = 4'. For a field array
// only the first id shows, not the size.
qsl::string FieldDefinition::Str() const {
  // Built in steps: GCC 12 warns (falsely) about "literal" + string here.
  qsl::string text(1, '\'');
  text += TypeStr();
  text += ' ';
  text += name;
  text += qsl::isprintf(" = %u'", field_id);
  return text;
}

qsl::string EnumDefinition::Str() const { return Described("enum", name); }
qsl::string TypeDefinition::Str() const { return Described("type", name); }
qsl::string ComponentDefinition::Str() const { return Described("component", name); }
qsl::string ComponentDefinition::EventDefinition::Str() const { return Described("event", name); }
qsl::string ComponentDefinition::CommandDefinition::Str() const {
  return Described("command", name);
}
qsl::string LayerDefinition::Str() const { return Described("layer", name); }

// Moves a value to the heap. A null from make_unique becomes std::bad_alloc, so a null pointer in
// a copy means that the original was null, not that memory ran out.
template <typename T>
static qsl::unique_ptr<T> Own(T value) {
  qsl::unique_ptr<T> out = qsl::make_unique<T>(std::move(value));
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

// Rebuilds the alternative the variant holds. Those that contain unique_ptr or ValueLiteral are
// move-only and need a branch of their own, recursing into each element.
ValueLiteral CopyValueLiteral(const ValueLiteral& literal) {
  ValueLiteral out;
  static_cast<SourceRef&>(out) = literal;
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, qsl::unique_ptr<TypeLiteral>>) {
          out.value = v == nullptr ? qsl::unique_ptr<TypeLiteral>() : Own(CopyTypeLiteral(*v));
        } else if constexpr (std::is_same_v<V, std::optional<qsl::unique_ptr<ValueLiteral>>>) {
          std::optional<qsl::unique_ptr<ValueLiteral>> option;
          if (v.has_value()) {
            // Keeps two states apart: an option without a value, and one that is present but holds
            // a null pointer.
            option.emplace(*v == nullptr ? nullptr : Own(CopyValueLiteral(**v)));
          }
          out.value = std::move(option);
        } else if constexpr (std::is_same_v<V, qsl::vector<ValueLiteral>>) {
          qsl::vector<ValueLiteral> list;
          list.reserve(v.size());
          for (const ValueLiteral& element : v) list.push_back(CopyValueLiteral(element));
          out.value = std::move(list);
        } else if constexpr (std::is_same_v<V, qsl::vector<ValueLiteral::MapPairLiteral>>) {
          qsl::vector<ValueLiteral::MapPairLiteral> map;
          map.reserve(v.size());
          for (const ValueLiteral::MapPairLiteral& pair : v) {
            map.push_back({pair.key ? Own(CopyValueLiteral(*pair.key)) : nullptr,
                           pair.value ? Own(CopyValueLiteral(*pair.value)) : nullptr});
          }
          out.value = std::move(map);
        } else {
          // Numbers, strings, bytes, entity ids and enum values copy directly; an enum value's
          // pointer is shared with the original.
          out.value = v;
        }
      },
      literal.value);
  return out;
}

// The expanded fields are copied first and in full, because the field literals may need pointers
// to their final places.
TypeLiteral CopyTypeLiteral(const TypeLiteral& literal) {
  TypeLiteral out;
  static_cast<SourceRef&>(out) = literal;
  out.type = literal.type;
  out.expanded_fields.reserve(literal.expanded_fields.size());
  for (const FieldDefinition& field : literal.expanded_fields) {
    // Relies on entries without an array size, for which the expansion is exactly one element.
    qsl::vector<FieldDefinition> one = ExpandFieldArray(field);
    out.expanded_fields.push_back(std::move(one.front()));
  }
  out.fields.reserve(literal.fields.size());
  for (const TypeLiteral::FieldLiteral& field : literal.fields) {
    TypeLiteral::FieldLiteral copy;
    static_cast<SourceRef&>(copy) = field;
    const FieldDefinition* begin = literal.expanded_fields.data();
    const FieldDefinition* end = begin + literal.expanded_fields.size();
    // Translated by index: a pointer to entry 2 of the original's expanded_fields becomes one to
    // entry 2 of the copy's. Kept as it was, it would dangle once the original is destroyed.
    if (field.field != nullptr && field.field >= begin && field.field < end) {
      // Point into the copy's own expanded fields.
      copy.field = &out.expanded_fields[static_cast<std::size_t>(field.field - begin)];
    } else {
      copy.field = field.field;  // the type's, shared
    }
    copy.value = CopyValueLiteral(field.value);
    out.fields.push_back(std::move(copy));
  }
  return out;
}

Annotation CopyAnnotation(const Annotation& annotation) {
  Annotation out;
  static_cast<SourceRef&>(out) = annotation;
  out.value = CopyTypeLiteral(annotation.value);
  return out;
}

namespace {

// FieldDefinition cannot be copied whole, so a member added to the struct must be added here too,
// or copies lose it. The owner pointers are kept, so a copy still names the original's owner.
FieldDefinition CopyWithoutAnnotations(const FieldDefinition& field) {
  FieldDefinition out;
  static_cast<SourceRef&>(out) = field;
  out.owner_type = field.owner_type;
  out.owner_component = field.owner_component;
  out.name = field.name;
  out.field_id = field.field_id;
  out.array_size = field.array_size;
  out.transient = field.transient;
  out.is_option = field.is_option;
  out.is_list = field.is_list;
  out.is_map = field.is_map;
  out.key_type = field.key_type;
  out.value_type = field.value_type;
  return out;
}

}  // namespace

FieldDefinition CopyFieldDefinition(const FieldDefinition& field) {
  FieldDefinition out = CopyWithoutAnnotations(field);
  out.annotations.reserve(field.annotations.size());
  for (const Annotation& annotation : field.annotations) {
    out.annotations.push_back(CopyAnnotation(annotation));
  }
  return out;
}

qsl::vector<FieldDefinition> ExpandFieldArray(const FieldDefinition& field) {
  qsl::vector<FieldDefinition> out;
  if (!field.array_size) {
    out.push_back(CopyWithoutAnnotations(field));
    return out;
  }
  // Size 0 and any size above the limit both end in an empty result, so callers cannot count on a
  // first element.
  const std::uint32_t size = *field.array_size;
  // A size comes from the bundle: refuse before reserving anything.
  if (size > kMaxFieldArraySize) return out;
  out.reserve(size);
  // Field slot with id 5 and size 3 becomes slot_0 = 5, slot_1 = 6 and slot_2 = 7. Clearing
  // array_size makes each element a plain field that would not expand again.
  for (std::uint32_t i = 0; i < size; ++i) {
    FieldDefinition element = CopyWithoutAnnotations(field);
    element.name += qsl::isprintf("_%u", i);
    element.field_id += i;
    element.array_size.reset();
    out.push_back(std::move(element));
  }
  return out;
}

// Declaration order is kept: plain field a followed by array b of size 2 gives a, b_0, b_1.
qsl::vector<FieldDefinition> ExpandFieldArrays(const qsl::vector<FieldDefinition>& fields) {
  qsl::vector<FieldDefinition> out;
  for (const FieldDefinition& field : fields) {
    qsl::vector<FieldDefinition> expanded = ExpandFieldArray(field);
    for (FieldDefinition& element : expanded) out.push_back(std::move(element));
  }
  return out;
}

}  // namespace quendalith::schema
