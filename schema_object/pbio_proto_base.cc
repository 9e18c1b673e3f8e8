/*
 * Wraps a wire-format message object with length-checked writing, merging, copying and error
 * reporting, and renders fields known only by number as JSON. There are two renderers, one filling
 * a Json value and one producing JSON text, and they walk the ids by the same steps. Rendering is
 * recursive: UnknownFieldsToJson and UnknownFieldsToText hand each nested message to a
 * RenderAllFields function, which wraps it in a new PbioProtoBase and calls back with depth + 1
 * until kMaxJsonDepth. Values still held as bytes are trial-parsed on a scratch root that is freed
 * after each id. The object pointer may be null, and each method here has a defined answer for
 * that.
 */
#include "schema_object/pbio_proto_base.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundations/allocator.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_wire.h"

namespace quendalith::pbio::lib {
namespace {

// Lengths at or above this are refused, so the longest accepted is 2147483647 bytes. Serialize
// also looks for the nested-too-deep case only within this range, so the comparison catches both
// kinds of refused length.
constexpr std::uint32_t kTwoGiB = 0x80000000u;

// The longest result, "4294967295", needs 11 chars with its terminator, so the buffer cannot
// overflow.
qsl::string Decimal(std::uint32_t value) {
  char text[16];
  int n = std::snprintf(text, sizeof(text), "%u", value);
  return qsl::string(text, static_cast<std::size_t>(n));
}

// One rendering per value: a single value goes straight under the key,
// several make an array in order.
void PutValues(Json& out, const qsl::string& key, qsl::vector<Json>& values) {
  // With key "7", the single value 5 becomes "7": 5, while 5 and 6 become "7": [5, 6]. An empty
  // vector writes no key at all. The values are moved out, so the caller must not read them
  // afterwards.
  if (values.size() == 1) {
    AsObject(out)[key] = std::move(values[0]);
    return;
  }
  for (Json& value : values) ArrayAt(out, key).push_back(std::move(value));
}

// Renders n length-delimited values of `id` held as bytes in `source`: as
// nested messages when every one parses (trial parses into `target`, which
// lives on a scratch root), otherwise each as text or hex.
void RenderBytesValues(Json& out, const qsl::string& key, Pbio_Object* source,
                       Pbio_Object* target, std::uint32_t id, std::uint32_t n,
                       std::uint32_t depth) {
  qsl::vector<Json> rendered;
  rendered.reserve(n);
  // At the depth limit this starts false, which skips the trial loop and goes straight to the byte
  // rendering below.
  bool all_parsed = depth + 1 <= kMaxJsonDepth;
  for (std::uint32_t i = 0; all_parsed && i < n; ++i) {
    // A merge adds to what the object already holds, so without this clear the fields of one value
    // would show up in the next.
    Pbio_Clear(target);
    ByteSpan bytes = detail::IndexBytes(source, id, i);
    if (Pbio_MergeFromBuffer(target, bytes.data(), static_cast<std::uint32_t>(bytes.size())) == 0) {
      all_parsed = false;
      break;
    }
    Json value;
    detail::RenderAllFieldsToJson(target, value, depth + 1);
    rendered.push_back(std::move(value));
  }
  if (!all_parsed) {
    // One failed parse discards the nested messages rendered so far. If the third of three values
    // fails, the first two are rendered again from their bytes, so the output still has one entry
    // per value, in order.
    rendered.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      ByteSpan bytes = detail::IndexBytes(source, id, i);
      // Too deep to parse further: every value is shown as the hex of its
      // bytes, whether or not it would parse.
      rendered.emplace_back(depth + 1 <= kMaxJsonDepth ? detail::AsciiOrHex(bytes)
                                                       : detail::ToHex(bytes));
    }
  }
  PutValues(out, key, rendered);
}

// Fixed-width and varint values of an id without length-delimited values:
// the first kind present wins, as raw unsigned wire values.
template <typename Count, typename Get, typename Index>
bool RenderNumbers(Json& out, const qsl::string& key, Pbio_Object* object, std::uint32_t id,
                   Count count, Get get, Index index) {
  // A false return means no value of this kind, which tells the caller to try the next kind. The
  // declared type is not known here, so a fixed32 that holds the float 1.0 appears as 1065353216.
  std::uint32_t n = count(object, id);
  if (n == 0) return false;
  if (n == 1) {
    AsObject(out)[key] = static_cast<std::uint64_t>(get(object, id));
    return true;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    ArrayAt(out, key).push_back(static_cast<std::uint64_t>(index(object, id, i)));
  }
  return true;
}

// The text forms of the three above, value for value.
void PutValuesText(JsonObjectText& out, const qsl::string& key, qsl::vector<qsl::string>& values) {
  // Needed because the array below is written even when nothing was added to it; PutValues gets
  // the same result from a loop that does not run.
  if (values.empty()) return;
  if (values.size() == 1) {
    out.Put(key, std::move(values[0]));
    return;
  }
  JsonArrayText array;
  for (const qsl::string& value : values) array.Add(value);
  out.Put(key, array.Finish());
}

// Follows RenderBytesValues step by step, and a change to one must be made in the other to keep
// both outputs equal. The vector holds finished JSON text rather than plain strings.
void RenderBytesValuesText(JsonObjectText& out, const qsl::string& key, Pbio_Object* source,
                           Pbio_Object* target, std::uint32_t id, std::uint32_t n,
                           std::uint32_t depth) {
  qsl::vector<qsl::string> rendered;
  rendered.reserve(n);
  bool all_parsed = depth + 1 <= kMaxJsonDepth;
  for (std::uint32_t i = 0; all_parsed && i < n; ++i) {
    Pbio_Clear(target);
    ByteSpan bytes = detail::IndexBytes(source, id, i);
    if (Pbio_MergeFromBuffer(target, bytes.data(), static_cast<std::uint32_t>(bytes.size())) == 0) {
      all_parsed = false;
      break;
    }
    rendered.push_back(detail::RenderAllFieldsToText(target, depth + 1));
  }
  if (!all_parsed) {
    rendered.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      ByteSpan bytes = detail::IndexBytes(source, id, i);
      // JsonString makes a JSON value of the plain text or hex. The nested messages pushed above
      // are JSON already and must not pass through it.
      rendered.push_back(JsonString(depth + 1 <= kMaxJsonDepth ? detail::AsciiOrHex(bytes)
                                                               : detail::ToHex(bytes)));
    }
  }
  PutValuesText(out, key, rendered);
}

template <typename Count, typename Get, typename Index>
bool RenderNumbersText(JsonObjectText& out, const qsl::string& key, Pbio_Object* object,
                       std::uint32_t id, Count count, Get get, Index index) {
  // The same contract as RenderNumbers: false writes nothing and lets the caller go on to the next
  // kind.
  std::uint32_t n = count(object, id);
  if (n == 0) return false;
  if (n == 1) {
    out.Put(key, JsonNumber(static_cast<std::uint64_t>(get(object, id))));
    return true;
  }
  JsonArrayText array;
  for (std::uint32_t i = 0; i < n; ++i) {
    array.Add(JsonNumber(static_cast<std::uint64_t>(index(object, id, i))));
  }
  out.Put(key, array.Finish());
  return true;
}

}  // namespace

namespace detail {

qsl::string ToHex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  qsl::string text;
  // Must come before the reserve, where 0 * 3 - 1 would wrap around to a huge size.
  if (bytes.empty()) return text;
  // Two digits per byte and a dash between bytes: 0x0a, 0xff gives "0a-ff", which is 2 * 3 - 1 = 5
  // chars.
  text.reserve(bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

// An empty string can mean a null object, an object with no bytes to write, a refused length or a
// failed write; the caller cannot tell these apart.
qsl::string ObjectToHex(Pbio_Object* object) {
  if (object == nullptr) return qsl::string();
  std::uint32_t n = Pbio_GetWriteBufferLength(object);
  if (n >= kTwoGiB) return qsl::string();
  qsl::vector<std::uint8_t> bytes(n);
  if (n != 0 && Pbio_WriteToBuffer(object, bytes.data(), n) == 0) return qsl::string();
  return ToHex(bytes);
}

// Gives one hex string per length-delimited value, whether it is held as a parsed object or as
// bytes. The result is empty for a null object, for an id that has only numbers, and when a step
// of the round trip fails.
qsl::vector<qsl::string> FieldValuesHex(Pbio_Object* object, std::uint32_t field_id) {
  qsl::vector<qsl::string> values;
  if (object == nullptr || Pbio_GetObjectCount(object, field_id) == 0) return values;
  // Copy the records (not what they point to) into a scratch root, write
  // them out and read them back there: every value is then plain bytes.
  std::unique_ptr<Pbio_Root, RootDeleter> scratch(TryCreateRoot());
  if (scratch == nullptr) return values;
  Pbio_Object* field = Pbio_GetRootObject(scratch.get());
  Pbio_ShallowCopyField(object, field, field_id);
  std::uint32_t n = Pbio_GetWriteBufferLength(field);
  if (n >= kTwoGiB) return values;
  std::uint8_t* buffer = Pbio_AllocateBuffer(field, n);
  if (buffer == nullptr || (n != 0 && Pbio_WriteToBuffer(field, buffer, n) == 0)) return values;
  // A second object receives the parsed bytes, so they do not mix with the records already copied
  // into `field`. Both belong to the scratch root, which is freed on return; only the hex strings
  // outlive it.
  Pbio_Object* reread = Pbio_AllocateObject(field);
  if (Pbio_MergeFromBuffer(reread, buffer, n) == 0) return values;
  std::uint32_t count = Pbio_GetBytesCount(reread, field_id);
  values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(ToHex(IndexBytes(reread, field_id, i)));
  return values;
}

// Skipping empty parts avoids doubled dashes: "0a-ff", "" and "01" join to "0a-ff-01". The borders
// between parts cannot be recovered from the result.
qsl::string JoinHex(const qsl::vector<qsl::string>& parts) {
  qsl::string joined;
  for (const qsl::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('-');
    joined.append(part);
  }
  return joined;
}

// The span is a view of the object's own data, not a copy, so it must not be used after that data
// is cleared or freed. Null data gives an empty span whatever length is reported.
ByteSpan IndexBytes(Pbio_Object* object, std::uint32_t field_id, std::uint32_t index) {
  const std::uint8_t* data = Pbio_IndexBytes(object, field_id, index);
  std::uint32_t length = Pbio_IndexBytesLength(object, field_id, index);
  if (data == nullptr) return ByteSpan();
  return ByteSpan(data, length);
}

qsl::string AsciiOrHex(ByteSpan bytes) {
  for (std::uint8_t byte : bytes) {
    // isprint requires a value in the unsigned char range, which a uint8_t always is; its answer
    // depends on the C locale.
    if (std::isprint(byte)) {
      return qsl::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  return ToHex(bytes);
}

// Treats every id in the object as unknown, so nested messages are rendered purely by field
// number. `depth` is the level of this object. An object without fields leaves `out` untouched.
void RenderAllFieldsToJson(Pbio_Object* object, Json& out, std::uint32_t depth) {
  PbioProtoBase view(object);
  view.UnknownFieldsToJson(out, view.GetUniqueFieldIds(), depth);
}

qsl::string RenderAllFieldsToText(Pbio_Object* object, std::uint32_t depth) {
  PbioProtoBase view(object);
  JsonObjectText out;
  view.UnknownFieldsToText(out, view.GetUniqueFieldIds(), depth);
  return out.Finish(true);
}

// The caller owns the root and must release it, as RootDeleter does for the scratch roots here.
// The result can be null and has to be tested.
Pbio_Root* TryCreateRoot() {
  return Pbio_Create2(&Allocator::AllocateStateful, &Allocator::DeallocateStateful, nullptr);
}

Pbio_Root* CreateRoot() {
  Pbio_Root* root = TryCreateRoot();
  // As the library's containers do when the allocator gives nothing.
  if (root == nullptr) throw std::bad_alloc();
  return root;
}

}  // namespace detail

// Replaces the contents of `out`, and leaves it empty on failure so that no partial message can be
// taken for a whole one. A null object succeeds with zero bytes.
Result<> PbioProtoBase::Serialize(qsl::vector<std::uint8_t>& out) const {
  std::uint32_t n = object_ == nullptr ? 0 : Pbio_GetWriteBufferLength(object_);
  if (n >= kTwoGiB) {
    out.clear();
    // The object model also refuses objects nested too deep to write; say
    // so rather than blame the length.
    if (::pbio::ObjectLength(object_) == ::pbio::kDepthExceeded) {
      return MakeError(qsl::string("Pbio serialization failed: ") + ::pbio::kErrorTooDeep);
    }
    return MakeError("Pbio serialization failed: serialized length exceeds the 2GiB maximum");
  }
  out.assign(n, 0);
  // Nothing is written for length 0, where the data pointer of an empty vector may be null.
  if (n != 0 && Pbio_WriteToBuffer(object_, out.data(), n) == 0) {
    out.clear();
    const char* error = Pbio_GetError(object_);
    return MakeError(qsl::string("Pbio serialization failed: ") +
                     (error != nullptr ? error : "the object could not be written"));
  }
  return {};
}

Result<qsl::vector<std::uint8_t>> PbioProtoBase::Serialize() const {
  qsl::vector<std::uint8_t> bytes;
  Result<> result = Serialize(bytes);
  if (result.has_error()) return result.forward_error();
  return bytes;
}

// Refuses to write if the object already reports an error. Building steps such as Copy return an
// empty view when memory runs out and leave only the error text, so without this check an
// incomplete message would be written as if it were whole.
Result<> PbioProtoBase::SerializeBuilt(qsl::vector<std::uint8_t>& out) const {
  if (auto error = GetError()) {
    out.clear();
    return MakeError(qsl::string("message could not be built: ") + qsl::string(*error));
  }
  return Serialize(out);
}

Result<qsl::vector<std::uint8_t>> PbioProtoBase::SerializeBuilt() const {
  qsl::vector<std::uint8_t> bytes;
  Result<> result = SerializeBuilt(bytes);
  if (result.has_error()) return result.forward_error();
  return bytes;
}

// Adds to the fields already present; call Clear first to replace them. A return of 0 from the
// pbio parser means failure.
Result<> PbioProtoBase::MergeFrom(ByteSpan bytes) {
  if (object_ == nullptr) return MakeError("cannot merge into an empty default message");
  // Must come before the cast to 32 bits, which would turn a size of 4294967297 into 1 and parse a
  // single byte.
  if (bytes.size() >= kTwoGiB) {
    return MakeError("cannot merge bytes: length exceeds the 2GiB maximum");
  }
  if (Pbio_MergeFromBuffer(object_, bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0) {
    return {};
  }
  const char* error = Pbio_GetError(object_);
  return MakeError(error != nullptr ? error : "Error occurred but no pbio error string was set.");
}

// The copy is allocated through the object, so the result does not depend on the caller's buffer
// staying alive. An empty span comes back for empty input as well as for a null object, an
// oversized input or lack of memory.
ByteSpan PbioProtoBase::Copy(ByteSpan bytes) const {
  if (object_ == nullptr || bytes.size() >= kTwoGiB) return ByteSpan();
  auto length = static_cast<std::uint32_t>(bytes.size());
  std::uint8_t* copy = Pbio_AllocateBuffer(object_, length);
  // Out of memory: the root's error text says so.
  if (copy == nullptr) return ByteSpan();
  // memcpy requires valid pointers even for zero bytes, and an empty span may hold a null one.
  if (length != 0) std::memcpy(copy, bytes.data(), length);
  return ByteSpan(copy, length);
}

std::string_view PbioProtoBase::Copy(std::string_view text) const {
  ByteSpan copy = Copy(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size());
}

// The view points at pbio's own text, so copy it before keeping it, as SerializeBuilt does. A null
// object reports no error.
std::optional<std::string_view> PbioProtoBase::GetError() const {
  const char* error = object_ == nullptr ? nullptr : Pbio_GetError(object_);
  if (error == nullptr) return std::nullopt;
  return std::string_view(error);
}

// Can be const because only the pointer is a member; the message it points to does change.
void PbioProtoBase::Clear() const {
  if (object_ != nullptr) Pbio_Clear(object_);
}

// An id with several values is listed once. The vector is sized first because pbio fills the array
// it is given.
qsl::vector<std::uint32_t> PbioProtoBase::GetUniqueFieldIds() const {
  qsl::vector<std::uint32_t> ids;
  if (object_ == nullptr) return ids;
  ids.resize(Pbio_GetUniqueFieldIdCount(object_));
  if (!ids.empty()) Pbio_GetUniqueFieldIds(object_, ids.data());
  return ids;
}

// Writes only the ids it is given, so the caller decides which fields count as unknown. For each
// id the first kind found wins: length-delimited values, then varints, then fixed64, then fixed32.
// Other kinds under the same id are not shown, and an id without values adds no key.
void PbioProtoBase::UnknownFieldsToJson(Json& out, const qsl::vector<std::uint32_t>& ids,
                                        std::uint32_t depth) const {
  if (object_ == nullptr) return;
  for (std::uint32_t id : ids) {
    qsl::string key = Decimal(id);
    std::uint32_t bytes_count = Pbio_GetBytesCount(object_, id);
    // The object count covers values held as bytes too. With three values of which one is parsed,
    // object_count is 3 and bytes_count is 2; equal counts mean that none is parsed yet.
    std::uint32_t object_count = Pbio_GetObjectCount(object_, id);

    if (object_count > 0 && bytes_count == 0) {
      // Every value already parsed into an object.
      qsl::vector<Json> rendered;
      rendered.reserve(object_count);
      // This bounds the recursion: an object at kMaxJsonDepth still lists its fields, but the
      // messages inside it appear as hex.
      if (depth + 1 > kMaxJsonDepth) {
        for (std::uint32_t i = 0; i < object_count; ++i) {
          rendered.emplace_back(detail::ObjectToHex(Pbio_IndexObject(object_, id, i)));
        }
      } else if (object_count == 1) {
        rendered.emplace_back();
        detail::RenderAllFieldsToJson(Pbio_GetObject(object_, id), rendered.back(), depth + 1);
      } else {
        for (std::uint32_t i = 0; i < object_count; ++i) {
          rendered.emplace_back();
          detail::RenderAllFieldsToJson(Pbio_IndexObject(object_, id, i), rendered.back(),
                                        depth + 1);
        }
      }
      PutValues(out, key, rendered);
      continue;
    }

    if (object_count > 0) {
      // Trial parses go to a scratch root, so their error texts never reach
      // this message's root.
      // Without memory for it the id is left out, as one that cannot be
      // serialised is.
      std::unique_ptr<Pbio_Root, detail::RootDeleter> scratch(detail::TryCreateRoot());
      if (scratch == nullptr) continue;
      Pbio_Object* scratch_object = Pbio_GetRootObject(scratch.get());
      // Kept apart from scratch_object, which may hold the values being read, while `target` is
      // cleared before each trial parse.
      Pbio_Object* target = Pbio_AllocateObject(scratch_object);
      if (bytes_count < object_count) {
        // Some values are parsed objects, some still bytes: serialise the
        // field and read it back so that every value is bytes again.
        Pbio_Object* field = Pbio_AllocateObject(object_);
        Pbio_ShallowCopyField(object_, field, id);
        std::uint32_t n = Pbio_GetWriteBufferLength(field);
        if (n >= kTwoGiB) continue;
        std::uint8_t* buffer = Pbio_AllocateBuffer(scratch_object, n);
        if (buffer == nullptr || (n != 0 && Pbio_WriteToBuffer(field, buffer, n) == 0)) continue;
        if (Pbio_MergeFromBuffer(scratch_object, buffer, n) == 0) continue;
        // After the round trip all object_count values are bytes in scratch_object, so that is the
        // source and the count to use.
        RenderBytesValues(out, key, scratch_object, target, id, object_count, depth);
      } else {
        // Here every value is still bytes, so they are read straight from this message without a
        // round trip.
        RenderBytesValues(out, key, object_, target, id, bytes_count, depth);
      }
      continue;
    }

    if (RenderNumbers(out, key, object_, id, Pbio_GetUint64Count, Pbio_GetUint64,
                      Pbio_IndexUint64)) {
      continue;
    }
    if (RenderNumbers(out, key, object_, id, Pbio_GetFixed64Count, Pbio_GetFixed64,
                      Pbio_IndexFixed64)) {
      continue;
    }
    // The last kind to try, so its result is not needed; if it finds nothing, the id leaves no
    // trace in the output.
    RenderNumbers(out, key, object_, id, Pbio_GetFixed32Count, Pbio_GetFixed32, Pbio_IndexFixed32);
  }
}

// Takes the same branches in the same order as UnknownFieldsToJson, including the cases that leave
// an id out. Change the two together, or the same message will render differently as text and as
// Json.
void PbioProtoBase::UnknownFieldsToText(JsonObjectText& out, const qsl::vector<std::uint32_t>& ids,
                                        std::uint32_t depth) const {
  if (object_ == nullptr) return;
  for (std::uint32_t id : ids) {
    qsl::string key = Decimal(id);
    std::uint32_t bytes_count = Pbio_GetBytesCount(object_, id);
    std::uint32_t object_count = Pbio_GetObjectCount(object_, id);

    if (object_count > 0 && bytes_count == 0) {
      qsl::vector<qsl::string> rendered;
      rendered.reserve(object_count);
      for (std::uint32_t i = 0; i < object_count; ++i) {
        Pbio_Object* value =
            object_count == 1 ? Pbio_GetObject(object_, id) : Pbio_IndexObject(object_, id, i);
        // The depth test is made per value here but gives the same answer for all of them, so an
        // id is shown either all as hex or all as nested messages.
        rendered.push_back(depth + 1 > kMaxJsonDepth
                               ? JsonString(detail::ObjectToHex(Pbio_IndexObject(object_, id, i)))
                               : detail::RenderAllFieldsToText(value, depth + 1));
      }
      PutValuesText(out, key, rendered);
      continue;
    }

    if (object_count > 0) {
      // The root is released at the end of each pass, also through the `continue` exits, so
      // scratch memory does not build up over many ids.
      std::unique_ptr<Pbio_Root, detail::RootDeleter> scratch(detail::TryCreateRoot());
      if (scratch == nullptr) continue;
      Pbio_Object* scratch_object = Pbio_GetRootObject(scratch.get());
      Pbio_Object* target = Pbio_AllocateObject(scratch_object);
      if (bytes_count < object_count) {
        Pbio_Object* field = Pbio_AllocateObject(object_);
        Pbio_ShallowCopyField(object_, field, id);
        std::uint32_t n = Pbio_GetWriteBufferLength(field);
        if (n >= kTwoGiB) continue;
        std::uint8_t* buffer = Pbio_AllocateBuffer(scratch_object, n);
        if (buffer == nullptr || (n != 0 && Pbio_WriteToBuffer(field, buffer, n) == 0)) continue;
        if (Pbio_MergeFromBuffer(scratch_object, buffer, n) == 0) continue;
        RenderBytesValuesText(out, key, scratch_object, target, id, object_count, depth);
      } else {
        RenderBytesValuesText(out, key, object_, target, id, bytes_count, depth);
      }
      continue;
    }

    // The order of these three attempts must match the Json version, since it decides which kind
    // is shown when an id carries more than one.
    if (RenderNumbersText(out, key, object_, id, Pbio_GetUint64Count, Pbio_GetUint64,
                          Pbio_IndexUint64)) {
      continue;
    }
    if (RenderNumbersText(out, key, object_, id, Pbio_GetFixed64Count, Pbio_GetFixed64,
                          Pbio_IndexFixed64)) {
      continue;
    }
    RenderNumbersText(out, key, object_, id, Pbio_GetFixed32Count, Pbio_GetFixed32,
                      Pbio_IndexFixed32);
  }
}

}  // namespace quendalith::pbio::lib
