/*
 * Converts schema objects into a JSON tree and records errors and warnings with the path at which
 * they arose. WriteFieldsToJson goes through an object's fields, WriteFieldToJson shapes options,
 * lists and maps as arrays, and WriteValueToJson stores one value or recurses through
 * WriteObjectToJson or WriteEntityToJson. The context passed along carries the bundle, the message
 * lists, the nesting state and the limit on defaults of absent objects. Most failures do not stop
 * the walk: the result turns false while sibling values are still converted, so one run can report
 * several errors.
 */
#include "json_snapshot/json_writer.h"

#include <cmath>
#include <iterator>
#include <new>

#include <utf8.h>

#include "foundations/base64.h"
#include "schema_object/pbio_object.h"

namespace quendalith::schema {
namespace {

using namespace worker::c;  // the object model's accessors

constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr std::string_view kAboveSafe =
    "Storing a number greater than 2^53-1 may lose information in some JSON processors.";
constexpr std::string_view kBelowSafe =
    "Storing a number less than -2^53+1 may lose information in some JSON processors.";

// Declared ahead because WriteFieldsToJson calls it before its definition.
bool WriteFieldToJson(JsonWriteContext& context, const SchemaPathNode& path,
                      const FieldDefinition& field, Schema_Object* object, Json& out);

// One value of a field: value `index` when given, else the field's last value.
#define QW_READ(T) (index ? Schema_Index##T(object, field_id, *index) : Schema_Get##T(object, field_id))

// JSON has no number for NaN or the infinities, so these become strings, while finite values are
// stored as doubles whatever their declared width.
template <typename F>
void WriteFloating(F value, Json& out) {
  if (std::isnan(value)) {
    out = "NaN";
  } else if (std::isfinite(value)) {
    out = static_cast<double>(value);
  } else {
    out = value > 0 ? "Infinity" : "-Infinity";
  }
}

// Passing the safe range is a warning, not a failure: the exact 64-bit integer is stored either
// way. 9007199254740992 warns, 9007199254740991 does not.
void WriteSigned64(JsonWriteContext& context, const SchemaPathNode& path, std::int64_t value,
                   Json& out) {
  if (value > kMaxSafeInteger) context.warnings->Add(path, kAboveSafe);
  if (value < -kMaxSafeInteger) context.warnings->Add(path, kBelowSafe);
  out = value;
}

void WriteUnsigned64(JsonWriteContext& context, const SchemaPathNode& path, std::uint64_t value,
                     Json& out) {
  if (value > static_cast<std::uint64_t>(kMaxSafeInteger)) context.warnings->Add(path, kAboveSafe);
  out = value;
}

// Stores the name of the first value with this number. When there is none, out keeps what the
// caller put there and the error names both the enum and the number.
bool WriteEnum(JsonWriteContext& context, const SchemaPathNode& path, const EnumDefinition& e,
               std::uint32_t number, Json& out) {
  for (const EnumValueDefinition& value : e.values) {
    if (value.value == number) {
      out = value.name;
      return true;
    }
  }
  qsl::string message = "Enum '";
  message += e.qualified_name;
  message += "' has no value assigned to ";
  message += std::to_string(number);
  message += ".";
  context.errors->Add(path, message);
  return false;
}

void WriteString(JsonWriteContext& context, const SchemaPathNode& path, const std::uint8_t* bytes,
                 std::uint32_t length, Json& out) {
  const char* begin = reinterpret_cast<const char*>(bytes);
  const char* end = begin + length;
  // An empty string is accepted before its bytes are looked at, so the pointer does not matter
  // when length is 0.
  if (length == 0 || utf8::is_valid(begin, end)) {
    out = qsl::string(begin, end);
    return;
  }
  context.warnings->Add(path,
                        "string field contains an invalid UTF-8 code point. Invalid characters "
                        "will be replaced with the UTF-8 replacement character.");
  qsl::string fixed;
  // The text can grow: in the bytes 'a', 0xFF, 'b' the middle one becomes the three bytes of
  // U+FFFD, giving five bytes from three. The field still counts as written.
  utf8::replace_invalid(begin, end, std::back_inserter(fixed), 0xFFFD);
  out = std::move(fixed);
}

// Counts one value written below an absent object against the cap; false
// (the error recorded once) when the cap is passed.
bool ChargeAbsentValue(JsonWriteContext& context, const SchemaPathNode& path) {
  // Values of objects that are present are not counted, so the cap does not limit real data.
  if (context.absent_depth == 0) return true;
  // The value that brings the count exactly to the cap still passes. The count lasts as long as
  // the context, so separate absent objects draw on the same allowance.
  if (++context.absent_values <= kMaxAbsentFieldValues) return true;
  if (!context.absent_limit_reported) {
    context.absent_limit_reported = true;
    context.errors->Add(path, kAbsentTooLargeMessage);
  }
  return false;
}

// Faults of lazily parsed records (nested objects, packed runs) met while
// one object's fields are written. The root's error text is sticky, so an
// older fault would hide a new one: it is set aside meanwhile and put back
// unless a new one came. The shared empty object's root is never written.
class FaultWatch {
 public:
  // Must be built before the object's fields are read, since a fault met earlier would be set
  // aside as an old one.
  explicit FaultWatch(Schema_Object* object)
      : root_(::pbio::IsSharedEmpty(object) ? nullptr : object->root) {
    if (root_ == nullptr) return;
    saved_ = root_->error;
    root_->error = nullptr;
  }
  ~FaultWatch() {
    // A new fault stays in the root, so an enclosing watch on the same root sees it too. Without
    // one, nested watches unwind in turn: the inner puts back the null it found, then the outer
    // puts back the older text.
    if (root_ != nullptr && root_->error == nullptr) root_->error = saved_;
  }
  FaultWatch(const FaultWatch&) = delete;
  FaultWatch& operator=(const FaultWatch&) = delete;

  // Null means that no fault has come since the watch was built, or that the object is the shared
  // empty one.
  const char* fault() const { return root_ == nullptr ? nullptr : root_->error; }

 private:
  // Null switches the watch off, which the constructor, the destructor and fault() each test for.
  Pbio_Root* root_;
  const char* saved_ = nullptr;
};

// Fails the conversion once for a fault the watch saw: the values read
// from a malformed record are only those before its fault.
bool CheckFaults(JsonWriteContext& context, const SchemaPathNode& path, const FaultWatch& watch) {
  // Returns false at each check once a fault is there, but records the message a single time per
  // context, so enclosing objects that see the same fault do not repeat it.
  const char* fault = watch.fault();
  if (fault == nullptr) return true;
  if (!context.malformed_reported) {
    context.malformed_reported = true;
    context.errors->Add(path, qsl::string("Schema data is malformed: ") + fault + ".");
  }
  return false;
}

// The object without fields from which absent values are written.
Schema_Object* EmptyObject(JsonWriteContext& context) {
  // Made on first need and kept in the context, so later absent values reuse it.
  if (context.empty == nullptr) context.empty = Schema_CreateGenericData();
  // Out of memory: the exported calls hold the exception at their boundary.
  if (context.empty == nullptr) throw std::bad_alloc();
  return Schema_GetGenericDataObject(context.empty);
}

// Marks the values written during its life as defaults of an absent object.
class AbsentScope {
 public:
  // A counter rather than a flag, because absent objects nest: leaving the inner one must not end
  // the outer one. The destructor also runs on early returns and exceptions, which keeps the count
  // balanced.
  explicit AbsentScope(JsonWriteContext& context) : context_(context) { ++context_.absent_depth; }
  ~AbsentScope() { --context_.absent_depth; }
  AbsentScope(const AbsentScope&) = delete;
  AbsentScope& operator=(const AbsentScope&) = delete;

 private:
  JsonWriteContext& context_;
};

// Reads an entity stored as a field: each field id of the nested object is a component id, and the
// object under it holds that component's data. The ids are copied out first and then served one by
// one to WriteEntityToJson.
bool WriteEntityValue(JsonWriteContext& context, const SchemaPathNode& path,
                      Schema_Object* nested, Json& out) {
  qsl::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(nested));
  if (!ids.empty()) Schema_GetUniqueFieldIds(nested, ids.data());
  std::size_t next = 0;
  NextComponent next_component = [&ids, &next, nested](std::uint32_t& id) -> Schema_Object* {
    if (next == ids.size()) return nullptr;
    id = ids[next++];
    return Schema_GetObject(nested, id);
  };
  // An entity inside a field has no id of its own to show, so "__entity_id" is left out.
  return WriteEntityToJson(context, path, std::nullopt, next_component, out);
}

// Writes one value into out. Without an index it reads the field's last value, which serves
// singular fields, options and the two halves of a map entry; with one it reads that list element.
// The enum test comes first, then absent objects, then present ones, so the switch deals with
// primitives and present entities.
bool WriteValueToJson(JsonWriteContext& context, const SchemaPathNode& path,
                      const TypeReference& type, std::uint32_t field_id,
                      std::optional<std::uint32_t> index, Schema_Object* object, Json& out) {
  if (type.enum_definition != nullptr) {
    return WriteEnum(context, path, *type.enum_definition, QW_READ(Enum), out);
  }
  // An absent singular object is written from the shared empty object: the
  // object model would make a new one in the caller's root for every read.
  const bool absent_object = (type.type_definition != nullptr ||
                              type.primitive == PrimitiveType::kEntity) &&
                             !index && Schema_GetObjectCount(object, field_id) == 0;
  if (absent_object) {
    // The scope has to live through the recursive call, because the fields written there are the
    // ones charged against the cap.
    AbsentScope scope(context);
    Schema_Object* empty = EmptyObject(context);
    if (type.type_definition != nullptr) {
      return WriteObjectToJson(context, path, *type.type_definition, empty, out);
    }
    return WriteEntityValue(context, path, empty, out);
  }
  if (type.type_definition != nullptr) {
    return WriteObjectToJson(context, path, *type.type_definition, QW_READ(Object), out);
  }
  switch (type.primitive) {
    case PrimitiveType::kDouble: WriteFloating(QW_READ(Double), out); return true;
    case PrimitiveType::kFloat: WriteFloating(QW_READ(Float), out); return true;
    case PrimitiveType::kInt32: out = QW_READ(Int32); return true;
    case PrimitiveType::kSint32: out = QW_READ(Sint32); return true;
    case PrimitiveType::kSfixed32: out = QW_READ(Sfixed32); return true;
    case PrimitiveType::kUint32: out = QW_READ(Uint32); return true;
    case PrimitiveType::kFixed32: out = QW_READ(Fixed32); return true;
    case PrimitiveType::kInt64: WriteSigned64(context, path, QW_READ(Int64), out); return true;
    case PrimitiveType::kSint64: WriteSigned64(context, path, QW_READ(Sint64), out); return true;
    case PrimitiveType::kSfixed64:
      WriteSigned64(context, path, QW_READ(Sfixed64), out);
      return true;
    case PrimitiveType::kUint64: WriteUnsigned64(context, path, QW_READ(Uint64), out); return true;
    case PrimitiveType::kFixed64:
      WriteUnsigned64(context, path, QW_READ(Fixed64), out);
      return true;
    case PrimitiveType::kBool: out = QW_READ(Bool) != 0; return true;
    case PrimitiveType::kString:
    case PrimitiveType::kBytes: {
      const std::uint8_t* bytes = QW_READ(Bytes);
      const std::uint32_t length = QW_READ(BytesLength);
      if (type.primitive == PrimitiveType::kString) {
        WriteString(context, path, bytes, length, out);
      } else {
        // For no bytes the span is built from a null pointer and length 0, so whatever pointer
        // came back is not used.
        out = Base64Encode(std::span<const std::uint8_t>(length == 0 ? nullptr : bytes, length));
      }
      return true;
    }
    case PrimitiveType::kEntityId: {
      const std::int64_t id = QW_READ(EntityId);
      // Id 0, the usual result of a field that was never set, fails here just as a negative one
      // does.
      if (id < 1) {
        qsl::string message = "Entity ID '";
        message += std::to_string(id);
        message +=
            "' is outside the range of valid entity IDs. Should be in the range [1, 2^63-1].";
        context.errors->Add(path, message);
        return false;
      }
      // Written as a string because ids may go up to 2^63-1, which many JSON readers could not
      // hold exactly as a number.
      out = qsl::string(std::to_string(id));
      return true;
    }
    case PrimitiveType::kEntity: return WriteEntityValue(context, path, QW_READ(Object), out);
  }
  return true;
}

#undef QW_READ

// Writes one object with a member for each field, including fields without a value, which show
// their defaults. It is the common end of the type and component calls, and the place where
// nesting, absent defaults and faults are checked.
bool WriteFieldsToJson(JsonWriteContext& context, const SchemaPathNode& path,
                       const qsl::vector<FieldDefinition>& fields, Schema_Object* object,
                       Json& out) {
  // Set before the nesting check, so an object refused for depth is left as {} and not as null.
  out = Json::object();
  NestingGuard guard(context);
  if (!guard.ok()) {
    context.errors->Add(path, kTooDeepMessage);
    return false;
  }
  bool result = true;
  const FaultWatch watch(object);
  for (const FieldDefinition& declared : fields) {
    // A declared field array is visited as its single fields, each with its own name and id, so
    // the code inside deals with one plain field at a time.
    ForEachSingleField(declared, [&](const FieldDefinition& field) {
      SchemaPathNode node = path.Next(FieldLocation{field.name});
      if (!ChargeAbsentValue(context, node)) {
        result = false;
        // Leaves only this callback, so the remaining fields are still visited; each is refused in
        // the same way without being written.
        return;
      }
      // The call stands left of && so that it runs even after an earlier failure; with result
      // first, the later fields would be skipped and their errors lost.
      result = WriteFieldToJson(context, node, field, object, out[field.name]) && result;
      // Checked after each field, so the error carries the path of the field whose reading brought
      // up the fault.
      result = CheckFaults(context, node, watch) && result;
    });
  }
  return result;
}

// Singular fields store their value directly and the other shapes become arrays: an option has
// zero or one element, a list one per value, and a map one object with "key" and "value" per
// entry.
bool WriteFieldToJson(JsonWriteContext& context, const SchemaPathNode& path,
                      const FieldDefinition& field, Schema_Object* object, Json& out) {
  if (field.is_singular()) {
    return WriteValueToJson(context, path, field.value_type, field.field_id, std::nullopt, object,
                            out);
  }
  out = Json::array();
  if (field.is_option) {
    const std::uint32_t n = GetFieldCount(field, object);
    if (n == 0) return true;
    // The array stays empty in this case, as choosing one of several values would hide the
    // conflict.
    if (n >= 2) {
      context.errors->Add(path, "Option field has " + std::to_string(n) +
                                    " elements. Expected 0 or 1 elements.");
      return false;
    }
    // A null element is appended first and then filled in place. back() has to be asked for after
    // the push, which may move the array's elements.
    out.push_back(Json());
    return WriteValueToJson(context, path, field.value_type, field.field_id, std::nullopt, object,
                            out.back());
  }
  bool result = true;
  if (field.is_list) {
    const std::uint32_t n = GetFieldCount(field, object);
    for (std::uint32_t i = 0; i < n; ++i) {
      out.push_back(Json());
      SchemaPathNode node = path.Next(ArrayIndexLocation{i});
      result = WriteValueToJson(context, node, field.value_type, field.field_id, i, object,
                                out.back()) &&
               result;
    }
    return result;
  }
  // Neither option nor list, so a map. An entry keeps its key in field 1 and its value in field 2,
  // and an entry lacking either is written with that half's default.
  const std::uint32_t n = Schema_GetObjectCount(object, field.field_id);
  for (std::uint32_t i = 0; i < n; ++i) {
    out.push_back(Json::object());
    // This reference is good for one turn of the loop only, since the next push_back may move the
    // elements.
    Json& element = out.back();
    Schema_Object* entry = Schema_IndexObject(object, field.field_id, i);
    SchemaPathNode node = path.Next(ArrayIndexLocation{i});
    SchemaPathNode key_node = node.Next(FieldLocation{"key"});
    SchemaPathNode value_node = node.Next(FieldLocation{"value"});
    result = WriteValueToJson(context, key_node, field.key_type, 1, std::nullopt, entry,
                              element["key"]) &&
             result;
    result = WriteValueToJson(context, value_node, field.value_type, 2, std::nullopt, entry,
                              element["value"]) &&
             result;
  }
  return result;
}

}  // namespace

// Picks the count call that matches the declared value type, as the object model has one for each
// kind. Maps are tested first because their entries are objects whatever the value type: a map
// from string to int32 is counted as objects, not as int32 values.
std::uint32_t GetFieldCount(const FieldDefinition& field, Schema_Object* object) {
  const std::uint32_t id = field.field_id;
  const TypeReference& type = field.value_type;
  if (field.is_map || type.type_definition != nullptr) return Schema_GetObjectCount(object, id);
  if (type.enum_definition != nullptr) return Schema_GetEnumCount(object, id);
  switch (type.primitive) {
    case PrimitiveType::kDouble: return Schema_GetDoubleCount(object, id);
    case PrimitiveType::kFloat: return Schema_GetFloatCount(object, id);
    case PrimitiveType::kInt32: return Schema_GetInt32Count(object, id);
    case PrimitiveType::kInt64: return Schema_GetInt64Count(object, id);
    case PrimitiveType::kUint32: return Schema_GetUint32Count(object, id);
    case PrimitiveType::kUint64: return Schema_GetUint64Count(object, id);
    case PrimitiveType::kSint32: return Schema_GetSint32Count(object, id);
    case PrimitiveType::kSint64: return Schema_GetSint64Count(object, id);
    case PrimitiveType::kFixed32: return Schema_GetFixed32Count(object, id);
    case PrimitiveType::kFixed64: return Schema_GetFixed64Count(object, id);
    case PrimitiveType::kSfixed32: return Schema_GetSfixed32Count(object, id);
    case PrimitiveType::kSfixed64: return Schema_GetSfixed64Count(object, id);
    case PrimitiveType::kBool: return Schema_GetBoolCount(object, id);
    case PrimitiveType::kString:
    case PrimitiveType::kBytes: return Schema_GetBytesCount(object, id);
    case PrimitiveType::kEntityId: return Schema_GetEntityIdCount(object, id);
    case PrimitiveType::kEntity: return Schema_GetObjectCount(object, id);
  }
  return 0;
}

bool WriteObjectToJson(JsonWriteContext& context, const SchemaPathNode& path,
                       const TypeDefinition& type, Schema_Object* object, Json& out) {
  return WriteFieldsToJson(context, path, type.fields, object, out);
}

bool WriteComponentDataToJson(JsonWriteContext& context, const SchemaPathNode& path,
                              const ComponentDefinition& component, Schema_Object* fields,
                              Json& out) {
  return WriteFieldsToJson(context, path, component.data_fields(), fields, out);
}

// Writes only what the update touches, unlike component data, where each field appears. Fields
// come first, then events under their own names in the same object, each as an array of
// occurrences.
bool WriteComponentUpdateToJson(JsonWriteContext& context, const SchemaPathNode& path,
                                const ComponentDefinition& component,
                                Schema_ComponentUpdate* update, Json& out) {
  out = Json::object();
  bool result = true;
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  const FaultWatch watch(fields);
  for (const FieldDefinition& declared : component.data_fields()) {
    ForEachSingleField(declared, [&](const FieldDefinition& field) {
      // A field without values is skipped unless the update clears it. A cleared list thus shows
      // as [], while an untouched one has no member at all.
      if (GetFieldCount(field, fields) == 0 &&
          Schema_IsComponentUpdateFieldCleared(update, field.field_id) == 0) {
        return;
      }
      SchemaPathNode node = path.Next(FieldLocation{field.name});
      result = WriteFieldToJson(context, node, field, fields, out[field.name]) && result;
    });
  }
  Schema_Object* events = Schema_GetComponentUpdateEvents(update);
  for (const ComponentDefinition::EventDefinition& event : component.events) {
    // The event's index serves as the field id in the events object, and each object stored under
    // it is one occurrence.
    const std::uint32_t n = Schema_GetObjectCount(events, event.event_index);
    if (n == 0 || event.type.type_definition == nullptr) continue;
    Json occurrences = Json::array();
    SchemaPathNode event_node = path.Next(FieldLocation{event.name});
    for (std::uint32_t i = 0; i < n; ++i) {
      occurrences.push_back(Json());
      SchemaPathNode node = event_node.Next(ArrayIndexLocation{i});
      result = WriteObjectToJson(context, node, *event.type.type_definition,
                                 Schema_IndexObject(events, event.event_index, i),
                                 occurrences.back()) &&
               result;
    }
    // Stored only once complete; an event that did not occur was skipped above and leaves no
    // member.
    out[event.name] = std::move(occurrences);
  }
  // One check for the whole update, so a fault found only here is reported at the update's path.
  // It stands left of && so that it is made even when a field has already failed.
  return CheckFaults(context, path, watch) && result;
}

// Pulls components from next_component until it returns null and writes each under its qualified
// name. Unlike the text writer it needs each object only until the next call, as nothing is
// gathered first.
bool WriteEntityToJson(JsonWriteContext& context, const SchemaPathNode& path,
                       std::optional<std::int64_t> entity_id, const NextComponent& next_component,
                       Json& out) {
  out = Json::object();
  NestingGuard guard(context);
  if (!guard.ok()) {
    context.errors->Add(path, kTooDeepMessage);
    return false;
  }
  bool result = true;
  if (entity_id) out["__entity_id"] = qsl::string(std::to_string(*entity_id));
  for (;;) {
    std::uint32_t id = 0;
    Schema_Object* fields = next_component(id);
    if (fields == nullptr) break;
    auto component = context.bundle->FindComponentById(id);
    if (!component) {
      context.errors->Add(path, "Component ID " + std::to_string(id) +
                                    " not found in schema bundle.");
      result = false;
      // An unknown component costs only its own member: the error is recorded and the remaining
      // components are still converted.
      continue;
    }
    const ComponentDefinition& definition = component->get();
    SchemaPathNode node = path.Next(ComponentSetLocation{definition.qualified_name});
    // If the same component comes twice, the later one replaces the earlier, because its member is
    // reset to an empty object before it is filled.
    result = WriteComponentDataToJson(context, node, definition, fields,
                                      out[definition.qualified_name]) &&
             result;
  }
  return result;
}

}  // namespace quendalith::schema
