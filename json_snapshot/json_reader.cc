/*
 * Reads JSON into schema objects, guided by the definitions in the bundle. The public functions at
 * the end wrap a Json value or a JsonTape in a view and hand it to one set of templates. Control
 * then runs in a cycle: entity to components, component or object to fields, field to values, and
 * a value may again be an object or an entity. The context travels through the whole descent with
 * the bundle, the error list and the state of the nesting guard. A failure is recorded with its
 * path and the siblings are still read, so a false result can leave the target partly filled.
 */
#include "json_snapshot/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "foundations/base64.h"
#include "foundations/isprintf.h"
#include "json_snapshot/json_value_view.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_types.h"

namespace quendalith::schema {
namespace {

using namespace worker::c;  // the object model's accessors

template <typename V>
bool ReadFieldFromJson(JsonReadContext& context, const SchemaPathNode& path,
                       const FieldDefinition& field, V value, Schema_Object* target);
// Declared ahead because the readers recurse: ReadValueFromJson calls ReadObjectT and ReadEntityT,
// which stand further down and lead back to it through ReadFields and ReadFieldFromJson.
template <typename V>
bool ReadObjectT(JsonReadContext& context, const SchemaPathNode& path, const TypeDefinition& type,
                 V value, Schema_Object* target);
template <typename V>
bool ReadEntityT(JsonReadContext& context, const SchemaPathNode& path, V value,
                 const AddComponent& add_component, std::optional<std::int64_t>& entity_id);

// The constant false result lets a caller write "return Fail(...)" or "result = Fail(...)", so
// that recording the error and failing the read stay one step.
bool Fail(JsonReadContext& context, const SchemaPathNode& path, std::string_view message) {
  context.errors->Add(path, message);
  return false;
}

// Nested values become objects no deeper than the object model writes
// (kMaxDepth below the value's root): one that would lie deeper is refused
// here, with its path, instead of by the object model's add. `levels` is
// how many objects the value adds below `target`.
bool RoomToNest(JsonReadContext& context, const SchemaPathNode& path, const Schema_Object* target,
                std::uint32_t levels) {
  // The bound is inclusive. With a limit of 256, a target at depth 255 takes one more level (256)
  // but not two (257), and a target at depth 256 takes none.
  if (target->depth + levels <= static_cast<std::uint32_t>(::pbio::kMaxDepth)) return true;
  return Fail(context, path, kTooDeepToStoreMessage);
}

// Used where a scalar or an entity value has the wrong JSON kind. It records the error itself,
// unlike KindMessage, which hands back a text in another wording.
template <typename V>
bool WrongKind(JsonReadContext& context, const SchemaPathNode& path, std::string_view expected,
               V value) {
  qsl::string message = "Expected JSON ";
  message += expected;
  message += " type, got ";
  message += value.kind_name();
  message += ".";
  return Fail(context, path, message);
}

// Builds the text without recording it, so the caller chooses the path it is reported under; the
// event reader, for example, reports under the event's node and not under the update's.
template <typename V>
qsl::string KindMessage(std::string_view what, V value, std::string_view expected) {
  qsl::string message(what);
  message += " is of type '";
  message += value.kind_name();
  message += "', but was expecting ";
  message += expected;
  message += ".";
  return message;
}

// The number is quoted through the view's dump, not in its converted form, because at this point
// there is no converted value to show.
template <typename V>
bool OutOfRange(JsonReadContext& context, const SchemaPathNode& path, V value,
                PrimitiveType type) {
  qsl::string message = "Number ";
  message += value.dump();
  message += " is outside the range of ";
  message += PrimitiveTypeToConstant(type);
  message += ".";
  return Fail(context, path, message);
}

// The number as a T: a fraction is cut toward zero; a value outside T's
// range gives nothing rather than wrapping.
template <typename T, typename V>
std::optional<T> ToInteger(V value) {
  // Integers are compared as integers, since a detour through double would lose digits above 2^53.
  // The unsigned form is tried first: a value such as 2^63 fits uint64 but not int64, so it has to
  // come through the unsigned getter.
  if (value.is_number_unsigned()) {
    const auto v = value.get_uint64();
    if (!std::in_range<T>(v)) return std::nullopt;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get_int64();
    if (!std::in_range<T>(v)) return std::nullopt;
    return static_cast<T>(v);
  }
  const double t = std::trunc(value.get_double());
  // The upper limit is 2^digits, a power of two that a double holds exactly, and it is excluded.
  // For int32 that is 2^31: 2147483647.9 is cut to 2147483647 and passes, 2147483648.0 does not.
  // Using the maximum of int64 instead would round up to 2^63 and let that value through to a cast
  // with undefined behaviour.
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double low = std::is_signed_v<T> ? -limit : 0.0;
  // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
  // refused too. For unsigned types -0.5 is cut to -0.0, which is not below 0.0, and becomes 0,
  // while -1.0 is refused.
  if (!(t >= low && t < limit)) return std::nullopt;
  return static_cast<T>(t);
}

// T sets both the accepted range and the type handed to add, and add runs only after the
// conversion has succeeded, so an out-of-range number writes nothing to the target.
template <typename T, typename V, typename Add>
bool ReadInteger(JsonReadContext& context, const SchemaPathNode& path, PrimitiveType type,
                 V value, Add add) {
  std::optional<T> v = ToInteger<T>(value);
  if (!v) return OutOfRange(context, path, value, type);
  add(*v);
  return true;
}

// A number or one of the three words; floats refuse numbers that would
// round to an infinity.
template <typename V>
bool ReadFloating(JsonReadContext& context, const SchemaPathNode& path, PrimitiveType type,
                  V value, Schema_Object* target, std::uint32_t field_id) {
  // Float and double share the parsing below and part only at the end: a double is stored as it
  // is, a float still has to pass the range test.
  const bool is_float = type == PrimitiveType::kFloat;
  double d = 0;
  if (value.is_number()) {
    d = value.get_double();
  } else if (value.is_string()) {
    const auto& text = value.str();
    if (text == "NaN") {
      d = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "Infinity") {
      d = std::numeric_limits<double>::infinity();
    } else if (text == "-Infinity") {
      d = -std::numeric_limits<double>::infinity();
    } else {
      return Fail(context, path,
                  is_float ? "Invalid float value. Should be a JSON number, or the string NaN, "
                             "Infinity or -Infinity."
                           : "Invalid double value. Should be a JSON number, or the string NaN, "
                             "Infinity or -Infinity.");
    }
  } else {
    return WrongKind(context, path, "number or string", value);
  }
  if (!is_float) {
    Schema_AddDouble(target, field_id, d);
    return true;
  }
  // This is the midpoint between the largest float, 2^128 - 2^104, and 2^128. Rounding to nearest
  // sends the midpoint itself to infinity, hence ">=" below. Numbers between the largest float and
  // the midpoint round down to the largest float and are accepted.
  constexpr double kFloatRoundsToInfinity = 3.4028235677973366e38;  // 2^128 - 2^103
  // The is_number test keeps the word forms out of the range check: "Infinity" also has a
  // magnitude above the bound, but there the infinity was asked for.
  if (value.is_number() && std::fabs(d) >= kFloatRoundsToInfinity) {
    return OutOfRange(context, path, value, type);
  }
  Schema_AddFloat(target, field_id, static_cast<float>(d));
  return true;
}

// Stores a copy made in a buffer allocated through the target, because the source may be
// short-lived: decoded base64 bytes are a local of ReadValueFromJson. The size is narrowed to 32
// bits here, so it must already be at most UINT32_MAX; the overload below checks that before
// calling.
void AddCopy(Schema_Object* target, std::uint32_t field_id, const void* data, std::size_t size) {
  static const std::uint8_t kEmpty = 0;
  // A zero-length value skips the allocation and still adds the field, so an empty string is
  // present in the target. The static byte gives a pointer that is not null and outlives the call.
  if (size == 0) {
    Schema_AddBytes(target, field_id, &kEmpty, 0);
    return;
  }
  std::uint8_t* copy = Schema_AllocateBuffer(target, static_cast<std::uint32_t>(size));
  // Out of memory: the root's error says so, and the load that reads it fails.
  if (copy == nullptr) return;
  std::memcpy(copy, data, size);
  Schema_AddBytes(target, field_id, copy, static_cast<std::uint32_t>(size));
}

// A schema field holds at most 2^32 - 1 bytes: a longer value is refused,
// not cut (its length would wrap below the bytes copied).
bool AddCopy(JsonReadContext& context, const SchemaPathNode& path, Schema_Object* target,
             std::uint32_t field_id, const void* data, std::size_t size) {
  if (size > UINT32_MAX) {
    return Fail(context, path,
                qsl::isprintf("Value of %zu bytes is longer than a field can hold (%u bytes).",
                              size, UINT32_MAX));
  }
  AddCopy(target, field_id, data, size);
  return true;
}

// Writes one value under field_id, whether it comes from a singular field, an option, a list
// element, or the key or value of a map entry. The reference is tested for an enum first, then for
// a type, and is otherwise taken as a primitive.
template <typename V>
bool ReadValueFromJson(JsonReadContext& context, const SchemaPathNode& path,
                       const TypeReference& type, std::uint32_t field_id, V value,
                       Schema_Object* target) {
  if (type.enum_definition != nullptr) {
    if (!value.is_string()) return WrongKind(context, path, "string", value);
    const auto& name = value.str();
    // Enum values are matched by their exact name, case included, and stored as their number. A
    // JSON number is refused above even if it equals a declared value.
    for (const EnumValueDefinition& v : type.enum_definition->values) {
      if (v.name == name) {
        Schema_AddEnum(target, field_id, v.value);
        return true;
      }
    }
    return Fail(context, path,
                "Enum value '" + std::string(name) + "' does not exist in enum '" +
                    std::string(type.enum_definition->qualified_name) + "'.");
  }
  if (type.type_definition != nullptr) {
    if (!RoomToNest(context, path, target, 1)) return false;
    // The nested object is added before its content is read, so the field is present even when the
    // type declares no fields. It also stays in the target when the content turns out to be wrong.
    return ReadObjectT(context, path, *type.type_definition, value,
                              Schema_AddObject(target, field_id));
  }
  const PrimitiveType p = type.primitive;
  switch (p) {
    case PrimitiveType::kDouble:
    case PrimitiveType::kFloat: return ReadFloating(context, path, p, value, target, field_id);
    case PrimitiveType::kBool:
      if (!value.is_boolean()) return WrongKind(context, path, "boolean", value);
      Schema_AddBool(target, field_id, value.get_bool() ? 1 : 0);
      return true;
    case PrimitiveType::kString:
    case PrimitiveType::kBytes:
    case PrimitiveType::kEntityId: {
      if (!value.is_string()) return WrongKind(context, path, "string", value);
      const auto& text = value.str();
      if (p == PrimitiveType::kString) {
        return AddCopy(context, path, target, field_id, text.data(), text.size());
      }
      if (p == PrimitiveType::kBytes) {
        auto bytes = Base64Decode(text);
        if (!bytes.ok()) return Fail(context, path, bytes.message());
        if (bytes.value().empty()) return true;
        return AddCopy(context, path, target, field_id, bytes.value().data(),
                       bytes.value().size());
      }
      // An entity ID is expected as a JSON string, not as a number, and has to lie in the range
      // that ReadEntityId accepts.
      auto id = ReadEntityId(text);
      if (!id.ok()) return Fail(context, path, id.message());
      Schema_AddEntityId(target, field_id, id.value());
      return true;
    }
    case PrimitiveType::kEntity: {
      if (!value.is_object()) return WrongKind(context, path, "object", value);
      // The entity and, when it has components, their objects below it.
      if (!RoomToNest(context, path, target, value.empty() ? 1 : 2)) return false;
      Schema_Object* nested = Schema_AddObject(target, field_id);
      // Components of a nested entity become objects directly below it, keyed by component ID.
      // This is the second level counted by the depth check above: with the target at depth 254
      // the entity lies at 255 and its components at 256.
      AddComponent add = [nested](std::uint32_t id) { return Schema_AddObject(nested, id); };
      // ReadEntityT needs somewhere to put "__entity_id". For an entity inside a field the ID is
      // still checked, and a malformed one fails the read, but its value is dropped here.
      std::optional<std::int64_t> ignored;
      return ReadEntityT(context, path, value, add, ignored);
    }
    default: break;
  }
  // The kinds written as strings, booleans or objects have returned by now, so one test covers the
  // integer types below.
  if (!value.is_number()) return WrongKind(context, path, "number", value);
// The macro contains the return, so the cases below do not fall through. T is the range that is
// enforced and Kind picks the setter: Int32, Sint32 and Sfixed32 accept the same numbers and
// differ only in the call that stores them.
#define QW_INT(T, Kind) \
  return ReadInteger<T>(context, path, p, value, [&](T v) { Schema_Add##Kind(target, field_id, v); })
  switch (p) {
    case PrimitiveType::kInt32: QW_INT(std::int32_t, Int32);
    case PrimitiveType::kInt64: QW_INT(std::int64_t, Int64);
    case PrimitiveType::kUint32: QW_INT(std::uint32_t, Uint32);
    case PrimitiveType::kUint64: QW_INT(std::uint64_t, Uint64);
    case PrimitiveType::kSint32: QW_INT(std::int32_t, Sint32);
    case PrimitiveType::kSint64: QW_INT(std::int64_t, Sint64);
    case PrimitiveType::kFixed32: QW_INT(std::uint32_t, Fixed32);
    case PrimitiveType::kFixed64: QW_INT(std::uint64_t, Fixed64);
    case PrimitiveType::kSfixed32: QW_INT(std::int32_t, Sfixed32);
    case PrimitiveType::kSfixed64: QW_INT(std::int64_t, Sfixed64);
    default: return true;
  }
#undef QW_INT
}

// Options, lists and maps are all JSON arrays: an option has zero or one element, a list one
// element per value, a map one {"key", "value"} object per entry. List values and map entries are
// added repeatedly under the same field ID.
template <typename V>
bool ReadFieldFromJson(JsonReadContext& context, const SchemaPathNode& path,
                       const FieldDefinition& field, V value, Schema_Object* target) {
  if (field.is_singular()) {
    return ReadValueFromJson(context, path, field.value_type, field.field_id, value, target);
  }
  const char* kind = field.is_option ? "JSON value for option field"
                     : field.is_list ? "JSON value for list field"
                                     : "JSON value for map field";
  if (!value.is_array()) return Fail(context, path, KindMessage(kind, value, "an array"));
  const std::size_t n = value.size();
  if (field.is_option) {
    if (n >= 2) {
      return Fail(context, path, "JSON value for option field has " + std::to_string(n) +
                                     " elements. Expected 0 or 1 elements.");
    }
    // An empty array is an absent option and adds nothing. ReadComponentUpdateT has to mark that
    // case as cleared itself, because the target does not show it.
    if (n == 0) return true;
    return ReadValueFromJson(context, path, field.value_type, field.field_id, value.at(0), target);
  }
  bool result = true;
  for (std::size_t i = 0; i < n; ++i) {
    SchemaPathNode node = path.Next(ArrayIndexLocation{i});
    const V element = value.at(i);
    if (field.is_list) {
      // The read stands left of "&&" on purpose: with result first, one bad element would
      // short-circuit the rest, and their errors would not be reported.
      result = ReadValueFromJson(context, node, field.value_type, field.field_id, element,
                                 target) &&
               result;
      continue;
    }
    const std::string prefix = "JSON value for map field '" + std::string(field.name) + "'";
    std::optional<V> key;
    std::optional<V> entry_value;
    // An element that is not an object leaves both optionals empty, so it is reported as lacking
    // "key" and as lacking "value" rather than as a wrong kind.
    if (element.is_object()) {
      key = element.find("key");
      entry_value = element.find("value");
    }
    if (!key) {
      result = Fail(context, node, prefix + " does not contain a \"key\" property.");
    }
    if (!entry_value) {
      result = Fail(context, node, prefix + " does not contain a \"value\" property.");
    }
    if (!key || !entry_value) continue;
    // Both members are known to exist here, so a size other than 2 means extra ones:
    // {"key":1,"value":2,"x":3} has 3 and is refused.
    if (element.size() != 2) {
      result = Fail(context, node, prefix + " contains " + std::to_string(element.size()) +
                                       " entries. Expected 2.");
      continue;
    }
    // One level pays for the entry object. A value that is itself an object is checked again with
    // the entry as its target: from a target at depth 255 the entry fits at 256, but an object
    // value inside it is refused.
    if (!RoomToNest(context, node, target, 1)) {
      result = false;
      continue;
    }
    Schema_Object* entry = Schema_AddObject(target, field.field_id);
    SchemaPathNode key_node = node.Next(FieldLocation{"key"});
    SchemaPathNode value_node = node.Next(FieldLocation{"value"});
    // A map entry is an object with the key in field 1 and the value in field 2. The value is read
    // even if the key failed, so both can be reported.
    result = ReadValueFromJson(context, key_node, field.key_type, 1, *key, entry) && result;
    result =
        ReadValueFromJson(context, value_node, field.value_type, 2, *entry_value, entry) && result;
  }
  return result;
}

// Every field must have a member; other members are ignored.
template <typename V>
bool ReadFields(JsonReadContext& context, const SchemaPathNode& path,
                const qsl::vector<FieldDefinition>& fields, V value,
                Schema_Object* target, std::string_view missing_prefix) {
  // The guard must stay a named local, so that it covers the recursive reads in the loop and ends
  // with this call. It bounds the nesting of the read itself, separately from RoomToNest, which
  // looks at the depth of the target object.
  NestingGuard guard(context);
  if (!guard.ok()) return Fail(context, path, kTooDeepMessage);
  bool result = true;
  for (const FieldDefinition& declared : fields) {
    // A declared field may stand for more than one single field, so the lookup happens inside the
    // callback. The return in there leaves just the current field; the remaining ones are still
    // read.
    ForEachSingleField(declared, [&](const FieldDefinition& field) {
      auto it = value.find(field.name);
      if (!it) {
        result = Fail(context, path,
                      std::string(missing_prefix) + " does not contain field '" +
                          std::string(field.name) + "'.");
        return;
      }
      SchemaPathNode node = path.Next(FieldLocation{field.name});
      result = ReadFieldFromJson(context, node, field, *it, target) && result;
    });
  }
  return result;
}

// Tells whether a member of an update asks for a field to be cleared: null, {} and [] do. Strings,
// numbers and booleans do not, whatever their value.
template <typename V>
bool IsEmptyValue(V value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

template <typename V>
bool ReadObjectT(JsonReadContext& context, const SchemaPathNode& path, const TypeDefinition& type,
                 V value, Schema_Object* target) {
  if (!value.is_object()) {
    return Fail(context, path, KindMessage("JSON value", value, "an object"));
  }
  return ReadFields(context, path, type.fields, value, target, "JSON object");
}

template <typename V>
bool ReadComponentDataT(JsonReadContext& context, const SchemaPathNode& path,
                        const ComponentDefinition& component, V value, Schema_Object* target) {
  if (!value.is_object()) {
    return Fail(context, path, KindMessage("JSON component data", value, "an object"));
  }
  // A component takes its fields either from a data type or from its own list. With a data type
  // the value is read like any object of that type, including the wording of a missing-field
  // error.
  if (component.data_type.type_definition != nullptr) {
    return ReadObjectT(context, path, *component.data_type.type_definition, value, target);
  }
  return ReadFields(context, path, component.fields, value, target, "JSON component data");
}

// An update is partial: a field or event without a member is left out silently, whereas ReadFields
// treats a missing field as an error. That leniency ends at this level, since objects nested in
// the update go through ReadFields and must be complete.
template <typename V>
bool ReadComponentUpdateT(JsonReadContext& context, const SchemaPathNode& path,
                          const ComponentDefinition& component, V value,
                          Schema_ComponentUpdate* target) {
  if (!value.is_object()) {
    return Fail(context, path, KindMessage("JSON component update", value, "an object"));
  }
  bool result = true;
  Schema_Object* fields = Schema_GetComponentUpdateFields(target);
  for (const FieldDefinition& declared : component.data_fields()) {
    ForEachSingleField(declared, [&](const FieldDefinition& field) {
      auto it = value.find(field.name);
      if (!it) return;
      SchemaPathNode node = path.Next(FieldLocation{field.name});
      result = ReadFieldFromJson(context, node, field, *it, fields) && result;
      // An empty option, list or map adds nothing to the fields, so without this mark {"items":[]}
      // would look the same as an update that does not mention the field. Singular fields are
      // excluded because an empty object there is a value.
      if (!field.is_singular() && IsEmptyValue(*it)) {
        Schema_AddComponentUpdateClearedField(target, field.field_id);
      }
    });
  }
  Schema_Object* events = Schema_GetComponentUpdateEvents(target);
  for (const ComponentDefinition::EventDefinition& event : component.events) {
    auto it = value.find(event.name);
    if (!it || event.type.type_definition == nullptr) continue;
    SchemaPathNode event_node = path.Next(FieldLocation{event.name});
    if (!it->is_array()) {
      result = Fail(context, event_node, KindMessage("JSON value for event", *it, "an array"));
      continue;
    }
    // Each array element is one occurrence of the event, added under the event's index in array
    // order. The object is added before the element is checked, so a malformed element leaves an
    // empty occurrence behind and makes the result false.
    for (std::size_t i = 0; i < it->size(); ++i) {
      SchemaPathNode node = event_node.Next(ArrayIndexLocation{i});
      result = ReadObjectT(context, node, *event.type.type_definition, it->at(i),
                                  Schema_AddObject(events, event.event_index)) &&
               result;
    }
  }
  return result;
}

// Members are component names, apart from "__entity_id". The caller supplies add_component to
// decide where a component's object is created, so nested and top-level entities share this code.
// entity_id is written only when a valid ID is found and otherwise keeps what the caller put in.
template <typename V>
bool ReadEntityT(JsonReadContext& context, const SchemaPathNode& path, V value,
                 const AddComponent& add_component, std::optional<std::int64_t>& entity_id) {
  if (!value.is_object()) {
    return Fail(context, path, KindMessage("JSON entity", value, "an object"));
  }
  NestingGuard guard(context);
  if (!guard.ok()) return Fail(context, path, kTooDeepMessage);
  bool result = true;
  value.ForEachMember([&](std::string_view name, V member) {
    if (name == "__entity_id") {
      SchemaPathNode node = path.Next(FieldLocation{"__entity_id"});
      if (!member.is_string()) {
        result = WrongKind(context, node, "string", member);
        return;
      }
      auto id = ReadEntityId(member.str());
      if (!id.ok()) {
        result = Fail(context, node, id.message());
        return;
      }
      entity_id = id.value();
      return;
    }
    SchemaPathNode node = path.Next(ComponentSetLocation{name});
    // The lookup comes before add_component, because the component ID is known only from the
    // definition. An unknown name therefore adds no object, and the other members are still read.
    auto component = context.bundle->FindComponentByQualifiedName(name);
    if (!component) {
      result = Fail(context, node, "Component '" + std::string(name) + "' not found in schema bundle.");
      return;
    }
    const ComponentDefinition& definition = component->get();
    result = ReadComponentDataT(context, node, definition, member,
                                       add_component(definition.component_id)) &&
             result;
  });
  return result;
}

}  // namespace

// Accepts plain decimal digits from 1 to 2^63 - 1. Parsing uses from_chars, which skips no spaces
// and takes no plus sign, so " 5" and "+5" are not valid, while "007" gives 7.
Result<std::int64_t> ReadEntityId(std::string_view text) {
  std::int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // No progress means there was no number at all, and leftover text after a good parse means
  // something like "12x". The second test requires a clean parse, so that an overflowing number
  // reaches the range message below.
  if (ptr == text.data() || (ec == std::errc() && ptr != end)) {
    return MakeError("Entity ID '" + std::string(text) + "' not valid. Should be a numerical value.");
  }
  // Overflow arrives as an error code with id still 0, and "0" or "-5" parse well but lie below 1.
  // The three cases share the range message.
  if (ec != std::errc() || id < 1) {
    return MakeError("Entity ID '" + std::string(text) +
                     "' is outside the range of valid entity IDs. Should be in the range [1, "
                     "2^63-1].");
  }
  return id;
}


// The Json variants take a path from the caller, so errors can be placed below a position in a
// larger document.
bool ReadObjectFromJson(JsonReadContext& context, const SchemaPathNode& path,
                        const TypeDefinition& type, const Json& value, Schema_Object* target) {
  return ReadObjectT(context, path, type, JsonView(value), target);
}
bool ReadComponentDataFromJson(JsonReadContext& context, const SchemaPathNode& path,
                               const ComponentDefinition& component, const Json& value,
                               Schema_Object* target) {
  return ReadComponentDataT(context, path, component, JsonView(value), target);
}
bool ReadComponentUpdateFromJson(JsonReadContext& context, const SchemaPathNode& path,
                                 const ComponentDefinition& component, const Json& value,
                                 Schema_ComponentUpdate* target) {
  return ReadComponentUpdateT(context, path, component, JsonView(value), target);
}
bool ReadEntityFromJson(JsonReadContext& context, const SchemaPathNode& path, const Json& value,
                        const AddComponent& add_component,
                        std::optional<std::int64_t>& entity_id) {
  return ReadEntityT(context, path, JsonView(value), add_component, entity_id);
}

// The tape variants read the value at index 0 of the tape as the whole document, so their error
// paths start from an empty node. Rules and messages come from the same templates as for Json, and
// a change there affects both inputs.
bool ReadObjectFromTape(JsonReadContext& context, const TypeDefinition& type, const JsonTape& tape,
                        Schema_Object* target) {
  return ReadObjectT(context, SchemaPathNode(), type, TapeView(tape, 0), target);
}
bool ReadComponentDataFromTape(JsonReadContext& context, const ComponentDefinition& component,
                               const JsonTape& tape, Schema_Object* target) {
  return ReadComponentDataT(context, SchemaPathNode(), component, TapeView(tape, 0), target);
}
bool ReadComponentUpdateFromTape(JsonReadContext& context, const ComponentDefinition& component,
                                 const JsonTape& tape, Schema_ComponentUpdate* target) {
  return ReadComponentUpdateT(context, SchemaPathNode(), component, TapeView(tape, 0), target);
}
bool ReadEntityFromTape(JsonReadContext& context, const JsonTape& tape,
                        const AddComponent& add_component,
                        std::optional<std::int64_t>& entity_id) {
  return ReadEntityT(context, SchemaPathNode(), TapeView(tape, 0), add_component, entity_id);
}

}  // namespace quendalith::schema
