/*
 * Walks schema objects and appends their JSON text to out_ as it goes. Fields and Entity gather
 * their members, sort them by name and print each name through Key; Field adds the brackets of
 * options, lists and maps, and Value prints one value or recurses into Fields or Entity. level_
 * follows the indentation, depth_ the nesting of objects, and absent_depth_ with absent_values_
 * bounds the defaults written for missing objects. A false return passes straight up without
 * undoing these counters, so after one neither the text nor the writer may be used further.
 */
#include "json_snapshot/json_text_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string_view>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "foundations/base64.h"

namespace quendalith::schema {
namespace {

using namespace worker::c;  // the object model's accessors

// Beyond this a double cannot tell neighbours apart: 9007199254740993 reads back as
// 9007199254740992.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// One value of a field: value `*index` when given, else the field's last.
#define QW_READ(T) (index ? Schema_Index##T(object, field_id, *index) : Schema_Get##T(object, field_id))

template <typename I>
void AppendInteger(qsl::string& out, I value) {
  // The longest 64-bit value takes 20 characters, as -9223372036854775808 does, so to_chars cannot
  // run out of room and its error code is not looked at.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// As the JSON library prints a finite double.
void AppendDouble(qsl::string& out, double value) {
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// JSON has no literal for NaN or the infinities, so they go out as quoted strings. A finite float
// is widened before printing, so 0.1f gives 0.10000000149011612, the same digits the tree gets
// from its double.
template <typename F>
void AppendFloating(qsl::string& out, F value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isfinite(value)) {
    AppendDouble(out, static_cast<double>(value));
  } else {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  }
}

// Valid UTF-8, quoted and escaped as the JSON library escapes it with
// non-ASCII text left as it is.
void AppendQuoted(qsl::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A long text with room after it: growing by doubling at the next small
  // append would hold the old and a twice larger block at once.
  constexpr std::size_t kLong = 64 * 1024;
  // For a text of 102400 bytes with less than 167936 bytes free, this reserves 180736 bytes past
  // the present end: the text, an eighth more for escapes, and 64 KiB for what follows.
  if (text.size() >= kLong && out.capacity() - out.size() < text.size() + kLong) {
    out.reserve(out.size() + text.size() + text.size() / 8 + kLong);
  }
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes that need no escape are only passed over and copied later as one run. For a"b the
    // quote at index 1 flushes "a", sets plain to 2 and writes the escape; "b" follows after the
    // loop. Bytes from 0x80 up pass here, which keeps UTF-8 sequences whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Names come from the bundle: the tree printer refuses ones that are not
// UTF-8, so they are left to it.
bool ValidName(std::string_view name) { return utf8::is_valid(name.begin(), name.end()); }

// Borrows both the name and the definition, so the field lists it points into must stay in place
// while it is used.
struct NamedField {
  std::string_view name;
  const FieldDefinition* field;
};

// Sorts by name; false when a name is given twice (the tree keeps one
// member for both, which is left to the tree writer).
template <typename T>
bool SortUnique(qsl::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.name < b.name; });
  // Equal names are neighbours once sorted, so comparing each item with the one before it finds
  // any duplicate.
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i - 1].name == items[i].name) return false;
  }
  return true;
}

}  // namespace

JsonTextWriter::~JsonTextWriter() {
  if (empty_ != nullptr) Schema_DestroyGenericData(empty_);
}

// Creates the object without fields on first use and shares it among the absent values of this
// writer. Nothing may be written into it, or later defaults would show the change.
Schema_Object* JsonTextWriter::Empty() {
  if (empty_ == nullptr) empty_ = Schema_CreateGenericData();
  if (empty_ == nullptr) throw std::bad_alloc();
  return Schema_GetGenericDataObject(empty_);
}

void JsonTextWriter::Newline() {
  out_ += '\n';
  // With an indent of 2 at level_ 3 this adds 6 spaces. A negative indent must not get here, as
  // the cast would turn it into a huge count; callers test indent_ first.
  out_.append(static_cast<std::size_t>(indent_) * level_, ' ');
}

void JsonTextWriter::Key(std::string_view name, bool first) {
  if (!first) out_ += ',';
  if (indent_ >= 0) Newline();
  AppendQuoted(out_, name);
  out_ += indent_ >= 0 ? ": " : ":";
}

// Ends a container opened with level_ raised by one.
void JsonTextWriter::Close(char bracket, bool empty) {
  // The level drops before the line break, so the bracket lines up with the line that opened the
  // container. An empty container gets no break and prints as {} or [].
  --level_;
  if (indent_ >= 0 && !empty) Newline();
  out_ += bracket;
}

bool JsonTextWriter::WriteObject(const TypeDefinition& type, Schema_Object* object) {
  return Fields(type.fields, object);
}

bool JsonTextWriter::WriteComponentData(const ComponentDefinition& component,
                                        Schema_Object* fields) {
  return Fields(component.data_fields(), fields);
}

// Prints one object from its field list, each declared field included even when the object holds
// no value for it. Depth is counted on entry and given back only on success.
bool JsonTextWriter::Fields(const qsl::vector<FieldDefinition>& fields, Schema_Object* object) {
  if (++depth_ > kMaxJsonNesting) return false;
  qsl::vector<NamedField> sorted;
  sorted.reserve(fields.size());
  qsl::vector<qsl::vector<FieldDefinition>> arrays;  // expansions of field arrays
  for (const FieldDefinition& declared : fields) {
    if (!declared.array_size) {
      sorted.push_back({declared.name, &declared});
      continue;
    }
    arrays.push_back(ExpandFieldArray(declared));
  }
  // Pointers into the expansions are taken only now that arrays has stopped growing; taken in the
  // loop above, they would rest on how the vector moves its elements.
  for (const auto& expanded : arrays) {
    for (const FieldDefinition& field : expanded) sorted.push_back({field.name, &field});
  }
  if (!SortUnique(sorted)) return false;
  out_ += '{';
  ++level_;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Defaults multiply with nesting: an absent object with two object fields, each of two fields,
    // charges 2 + 4 = 6 values. The count is not reset between objects, so it bounds the writer's
    // total.
    if (absent_depth_ != 0 && ++absent_values_ > kMaxAbsentFieldValues) return false;
    if (!ValidName(sorted[i].name)) return false;
    Key(sorted[i].name, i == 0);
    if (!Field(*sorted[i].field, object)) return false;
  }
  Close('}', sorted.empty());
  --depth_;
  return true;
}

bool JsonTextWriter::Field(const FieldDefinition& field, Schema_Object* object) {
  // A singular field prints as a bare value, with no brackets, and takes the last value when
  // several are stored.
  if (field.is_singular()) return Value(field.value_type, field.field_id, nullptr, object);
  out_ += '[';
  ++level_;
  std::uint32_t n = 0;
  if (field.is_option) {
    n = GetFieldCount(field, object);
    // An option holds at most one value. More is an error with its own message, which the tree
    // writer produces.
    if (n >= 2) return false;
    if (n == 1) {
      if (indent_ >= 0) Newline();
      if (!Value(field.value_type, field.field_id, nullptr, object)) return false;
    }
  } else if (field.is_list) {
    n = GetFieldCount(field, object);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i != 0) out_ += ',';
      if (indent_ >= 0) Newline();
      if (!Value(field.value_type, field.field_id, &i, object)) return false;
    }
  } else {
    // What is left is a map: each entry is an object with its key in field 1 and its value in
    // field 2. Entries keep their stored order, and "key" sorts before "value", so the fixed order
    // here matches sorted members.
    n = Schema_GetObjectCount(object, field.field_id);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i != 0) out_ += ',';
      if (indent_ >= 0) Newline();
      Schema_Object* entry = Schema_IndexObject(object, field.field_id, i);
      out_ += '{';
      ++level_;
      Key("key", true);
      if (!Value(field.key_type, 1, nullptr, entry)) return false;
      Key("value", false);
      if (!Value(field.value_type, 2, nullptr, entry)) return false;
      Close('}', false);
    }
  }
  Close(']', n == 0);
  return true;
}

bool JsonTextWriter::Text(const std::uint8_t* bytes, std::uint32_t length) {
  const char* begin = reinterpret_cast<const char*>(bytes);
  // Malformed text is refused rather than repaired, since the tree writer replaces the bad bytes
  // and records a warning. With length 0 the pointer is not read at all.
  if (length != 0 && !utf8::is_valid(begin, begin + length)) return false;  // a warning
  AppendQuoted(out_, std::string_view(length == 0 ? "" : begin, length));
  return true;
}

bool JsonTextWriter::Value(const TypeReference& type, std::uint32_t field_id,
                           const std::uint32_t* index, Schema_Object* object) {
  if (type.enum_definition != nullptr) {
    const std::uint32_t number = QW_READ(Enum);
    for (const EnumValueDefinition& value : type.enum_definition->values) {
      // The first name with this number wins when several share it, as in the tree writer's
      // search.
      if (value.value != number) continue;
      if (!ValidName(value.name)) return false;
      AppendQuoted(out_, value.name);
      return true;
    }
    return false;
  }
  if (type.primitive == PrimitiveType::kEntity) {
    // As the tree writer: an absent value from the shared empty object.
    const bool absent = index == nullptr && Schema_GetObjectCount(object, field_id) == 0;
    Schema_Object* nested = absent ? Empty() : QW_READ(Object);
    // In an entity value the field ids are component ids, so the distinct ids are listed first and
    // then handed out one at a time.
    qsl::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(nested));
    if (!ids.empty()) Schema_GetUniqueFieldIds(nested, ids.data());
    std::size_t next = 0;
    // Captures ids and next by reference, so it may be called only while this block is running,
    // which holds for the Entity call below.
    NextComponent next_component = [&ids, &next, nested](std::uint32_t& id) -> Schema_Object* {
      if (next == ids.size()) return nullptr;
      id = ids[next++];
      return Schema_GetObject(nested, id);
    };
    if (absent) ++absent_depth_;
    const bool written = Entity(std::nullopt, next_component);
    if (absent) --absent_depth_;
    return written;
  }
  if (type.type_definition != nullptr) {
    // An absent singular object is written from one shared empty object,
    // as the tree writer does, and counts against the same limit.
    if (index == nullptr && Schema_GetObjectCount(object, field_id) == 0) {
      ++absent_depth_;
      const bool written = Fields(type.type_definition->fields, Empty());
      --absent_depth_;
      return written;
    }
    return Fields(type.type_definition->fields, QW_READ(Object));
  }
  switch (type.primitive) {
    case PrimitiveType::kDouble: AppendFloating(out_, QW_READ(Double)); return true;
    case PrimitiveType::kFloat: AppendFloating(out_, QW_READ(Float)); return true;
    case PrimitiveType::kInt32: AppendInteger(out_, QW_READ(Int32)); return true;
    case PrimitiveType::kSint32: AppendInteger(out_, QW_READ(Sint32)); return true;
    case PrimitiveType::kSfixed32: AppendInteger(out_, QW_READ(Sfixed32)); return true;
    case PrimitiveType::kUint32: AppendInteger(out_, QW_READ(Uint32)); return true;
    case PrimitiveType::kFixed32: AppendInteger(out_, QW_READ(Fixed32)); return true;
    case PrimitiveType::kInt64:
    case PrimitiveType::kSint64:
    case PrimitiveType::kSfixed64: {
      const std::int64_t v = type.primitive == PrimitiveType::kInt64    ? QW_READ(Int64)
                             : type.primitive == PrimitiveType::kSint64 ? QW_READ(Sint64)
                                                                        : QW_READ(Sfixed64);
      // 9007199254740991 and its negative still print here; one step further out on either side is
      // left to the tree writer.
      if (v > kMaxSafeInteger || v < -kMaxSafeInteger) return false;  // a warning
      AppendInteger(out_, v);
      return true;
    }
    case PrimitiveType::kUint64:
    case PrimitiveType::kFixed64: {
      const std::uint64_t v =
          type.primitive == PrimitiveType::kUint64 ? QW_READ(Uint64) : QW_READ(Fixed64);
      if (v > static_cast<std::uint64_t>(kMaxSafeInteger)) return false;  // a warning
      AppendInteger(out_, v);
      return true;
    }
    case PrimitiveType::kBool: out_ += QW_READ(Bool) != 0 ? "true" : "false"; return true;
    case PrimitiveType::kString: return Text(QW_READ(Bytes), QW_READ(BytesLength));
    case PrimitiveType::kBytes: {
      const std::uint8_t* bytes = QW_READ(Bytes);
      const std::uint32_t length = QW_READ(BytesLength);
      out_ += '"';
      // Base64 text has no character that JSON must escape, so the quotes are added directly
      // instead of through AppendQuoted.
      out_ += Base64Encode(std::span<const std::uint8_t>(length == 0 ? nullptr : bytes, length));
      out_ += '"';
      return true;
    }
    case PrimitiveType::kEntityId: {
      const std::int64_t id = QW_READ(EntityId);
      if (id < 1) return false;  // an error
      // Valid ids run up to 2^63-1, past what a double holds exactly, so they are written as
      // strings.
      out_ += '"';
      AppendInteger(out_, id);
      out_ += '"';
      return true;
    }
    // Entities have already returned above the switch.
    case PrimitiveType::kEntity: return false;
  }
  return false;
}

#undef QW_READ

bool JsonTextWriter::WriteEntity(std::int64_t entity_id, const NextComponent& next_component) {
  return Entity(entity_id, next_component);
}

// Collects the components before printing, since they arrive in the order of next_component but
// must appear by name. The objects it returns must therefore stay valid until the whole entity is
// written. An id is passed for a top-level entity and left out for an entity inside a field.
bool JsonTextWriter::Entity(std::optional<std::int64_t> entity_id,
                            const NextComponent& next_component) {
  if (++depth_ > kMaxJsonNesting) return false;
  struct Member {
    std::string_view name;
    const ComponentDefinition* component;  // null for the id
    Schema_Object* fields;
  };
  qsl::vector<Member> members;
  if (entity_id) members.push_back({"__entity_id", nullptr, nullptr});
  for (;;) {
    std::uint32_t id = 0;
    Schema_Object* fields = next_component(id);
    if (fields == nullptr) break;
    auto component = bundle_.FindComponentById(id);
    if (!component) return false;  // an error
    members.push_back({component->get().qualified_name, &component->get(), fields});
  }
  // The id takes its place by byte order like the other members: after a name starting with an
  // upper-case letter, before one starting with a lower-case letter. A component delivered twice
  // is caught here too.
  if (!SortUnique(members)) return false;
  out_ += '{';
  ++level_;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!ValidName(members[i].name)) return false;
    Key(members[i].name, i == 0);
    if (members[i].component == nullptr) {
      out_ += '"';
      AppendInteger(out_, *entity_id);
      out_ += '"';
    } else if (!Fields(members[i].component->data_fields(), members[i].fields)) {
      return false;
    }
  }
  Close('}', members.empty());
  --depth_;
  return true;
}

}  // namespace quendalith::schema
