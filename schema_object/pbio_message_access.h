// Building blocks of the generated message accessors (tools/pbio_gen): thin,
// null-safe calls into the object model. A null object is an empty default
// message: it reads as empty, ignores writes and touches no shared state.
// Not meant for hand-written code; use the generated classes.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_MESSAGE_ACCESS_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_MESSAGE_ACCESS_H_

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "schema_object/pbio.h"
#include "schema_object/pbio_json.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith::pbio::lib::access {

inline ByteSpan Bytes(Pbio_Object* object, std::uint32_t id) {
  if (object == nullptr) return ByteSpan();
  const std::uint8_t* data = Pbio_GetBytes(object, id);
  if (data == nullptr) return ByteSpan();
  return ByteSpan(data, Pbio_GetBytesLength(object, id));
}
inline ByteSpan IndexBytes(Pbio_Object* object, std::uint32_t id, std::uint32_t index) {
  return object == nullptr ? ByteSpan() : detail::IndexBytes(object, id, index);
}
inline std::string_view Text(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline ByteSpan AsBytes(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::uint32_t BytesCount(Pbio_Object* object, std::uint32_t id) {
  return object == nullptr ? 0 : Pbio_GetBytesCount(object, id);
}
// Empty values still get a valid address: the object model copies from it.
inline const std::uint8_t* DataOrEmpty(ByteSpan bytes) {
  static constexpr std::uint8_t kEmpty[1] = {0};
  return bytes.data() != nullptr ? bytes.data() : kEmpty;
}
inline void AddBytes(Pbio_Object* object, std::uint32_t id, ByteSpan bytes) {
  if (object != nullptr) {
    Pbio_AddBytes(object, id, DataOrEmpty(bytes), static_cast<std::uint32_t>(bytes.size()));
  }
}
inline void ClearField(Pbio_Object* object, std::uint32_t id) {
  if (object != nullptr) Pbio_ClearField(object, id);
}
inline std::uint32_t ObjectCount(Pbio_Object* object, std::uint32_t id) {
  return object == nullptr ? 0 : Pbio_GetObjectCount(object, id);
}
// The field's one object (occurrences merged), or null when absent.
inline Pbio_Object* ObjectIfPresent(Pbio_Object* object, std::uint32_t id) {
  if (ObjectCount(object, id) == 0) return nullptr;
  return Pbio_GetObject(object, id);
}
// The index-th object, or null (an empty default) past the count, so that
// reading past the end allocates nothing.
inline Pbio_Object* IndexObject(Pbio_Object* object, std::uint32_t id, std::uint32_t index) {
  if (index >= ObjectCount(object, id)) return nullptr;
  return Pbio_IndexObject(object, id, index);
}
inline Pbio_Object* AppendObject(Pbio_Object* object, std::uint32_t id) {
  return object == nullptr ? nullptr : Pbio_AddNewObject(object, id);
}
inline Pbio_Object* ReplaceObject(Pbio_Object* object, std::uint32_t id) {
  if (object == nullptr) return nullptr;
  Pbio_ClearField(object, id);
  return Pbio_AddNewObject(object, id);
}
// Every value of a field through an index read, in order.
template <typename T, typename CountFn, typename IndexFn>
qsl::vector<T> List(Pbio_Object* object, std::uint32_t id, CountFn count, IndexFn index) {
  qsl::vector<T> values;
  if (object == nullptr) return values;
  std::uint32_t n = count(object, id);
  values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) values.push_back(static_cast<T>(index(object, id, i)));
  return values;
}
inline qsl::vector<std::string_view> TextList(Pbio_Object* object, std::uint32_t id) {
  qsl::vector<std::string_view> values;
  std::uint32_t n = BytesCount(object, id);
  values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) values.push_back(Text(IndexBytes(object, id, i)));
  return values;
}
inline qsl::vector<ByteSpan> BytesList(Pbio_Object* object, std::uint32_t id) {
  qsl::vector<ByteSpan> values;
  std::uint32_t n = BytesCount(object, id);
  values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) values.push_back(IndexBytes(object, id, i));
  return values;
}
template <typename M>
qsl::vector<M> MessageList(Pbio_Object* object, std::uint32_t id) {
  qsl::vector<M> values;
  std::uint32_t n = ObjectCount(object, id);
  values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) values.emplace_back(Pbio_IndexObject(object, id, i));
  return values;
}

// JSON helpers of the generated renderers.
inline Json BytesAsNumbers(ByteSpan bytes) {
  Json array = Json::array();
  for (std::uint8_t byte : bytes) array.push_back(static_cast<std::uint64_t>(byte));
  return array;
}
inline qsl::string KeyText(std::uint64_t key) {
  char text[24];
  int n = std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(key));
  return qsl::string(text, static_cast<std::size_t>(n));
}
inline qsl::string KeyText(std::int64_t key) {
  char text[24];
  int n = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(key));
  return qsl::string(text, static_cast<std::size_t>(n));
}
inline qsl::string KeyText(std::uint32_t key) { return KeyText(static_cast<std::uint64_t>(key)); }
inline qsl::string KeyText(std::int32_t key) { return KeyText(static_cast<std::int64_t>(key)); }
inline qsl::string KeyText(bool key) { return qsl::string(key ? "true" : "false"); }
inline qsl::string KeyText(std::string_view key) { return qsl::string(key); }

// The member name of a map entry in a map's JSON object. Names that begin
// with "_" are reserved for the map's own members ("_malformed_entries"), so
// a text key that begins with "_" gets one more "_" in front: the rendering
// stays unambiguous (strip one leading "_" to read such a key back).
template <typename K>
qsl::string MemberKeyText(K key) {
  return KeyText(key);
}
inline qsl::string MemberKeyText(std::string_view key) {
  if (key.empty() || key.front() != '_') return KeyText(key);
  qsl::string text;
  text.reserve(key.size() + 1);
  text.push_back('_');
  text.append(key);
  return text;
}

// Whether message values of a field of an object at `depth`, `levels`
// below it, are too deep to render field by field.
inline bool TooDeep(std::uint32_t depth, std::uint32_t levels) {
  return depth + levels > kMaxJsonDepth;
}

// A nested message, one level below `depth`, into a fresh value.
template <typename M>
Json Nested(const M& message, std::uint32_t depth) {
  Json value;
  message.ToJson(value, depth + 1);
  return value;
}

// A message field below the depth cap: hex of its values, unparsed.
inline Json SingularHex(Pbio_Object* object, std::uint32_t id) {
  return Json(detail::JoinHex(detail::FieldValuesHex(object, id)));
}
inline void AppendHex(Json& array, Pbio_Object* object, std::uint32_t id) {
  for (qsl::string& hex : detail::FieldValuesHex(object, id)) array.push_back(std::move(hex));
}

// The text forms of the helpers above (see pbio_json_text.h).
inline qsl::string BytesAsNumbersText(ByteSpan bytes) {
  JsonArrayText array;
  for (std::uint8_t byte : bytes) array.Add(JsonNumber(static_cast<std::uint64_t>(byte)));
  return array.Finish();
}
template <typename M>
qsl::string NestedText(const M& message, std::uint32_t depth, JsonRedact redact) {
  return message.ToJsonText(depth + 1, redact);
}
inline qsl::string SingularHexText(Pbio_Object* object, std::uint32_t id) {
  return JsonString(detail::JoinHex(detail::FieldValuesHex(object, id)));
}
inline void AppendHexText(JsonArrayText& array, Pbio_Object* object, std::uint32_t id) {
  for (const qsl::string& hex : detail::FieldValuesHex(object, id)) array.Add(JsonString(hex));
}

}  // namespace quendalith::pbio::lib::access

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_MESSAGE_ACCESS_H_
