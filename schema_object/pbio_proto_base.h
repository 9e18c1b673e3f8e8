// The base of every generated message class: a typed view over one object of
// the schema object model.
//
// A view holds one Pbio_Object pointer, owns nothing and frees nothing; it is
// valid while the object's root lives. A view whose pointer is null is an
// empty default message: it reads as empty everywhere, its writers do
// nothing, and no read of it touches any shared state, so empty defaults can
// be handed to any number of threads at once.
//
// PbioRoot<T> owns a root of the object model together with one message T on
// its root object, for code that needs a message that owns its memory.
//
// Threading: a root, with every message on it, is used by one thread at a
// time; reads change objects too (parsing on first read, lookup cursors).
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_PROTO_BASE_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_PROTO_BASE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema_object/pbio.h"
#include "schema_object/pbio_json.h"
#include "schema_object/pbio_json_text.h"

namespace quendalith::pbio::lib {

using ByteSpan = std::span<const std::uint8_t>;

// Nesting deeper than this is not rendered field by field: a peer chooses the
// depth, and rendering recurses. What lies below is shown as hex of its bytes.
inline constexpr std::uint32_t kMaxJsonDepth = 100;

namespace detail {

// Two lowercase hex digits per byte, pairs joined by "-"; "" for no bytes.
qsl::string ToHex(ByteSpan bytes);

// Hex (as ToHex) of the wire encoding of an object; "" when it is too large to
// serialise.
qsl::string ObjectToHex(Pbio_Object* object);

// The index-th bytes value of a field, as a span into the object.
ByteSpan IndexBytes(Pbio_Object* object, std::uint32_t field_id, std::uint32_t index);

// Hex (as ToHex) of each length-delimited value of a field, read from the
// wire form without parsing anything in the object: what lies below the
// rendering depth cap is shown this way, and leaving it unparsed keeps the
// message as serialisable as it was. Empty when the field is too large.
qsl::vector<qsl::string> FieldValuesHex(Pbio_Object* object, std::uint32_t field_id);

// The values' hex joined into one (the hex of their concatenation, which is
// how a singular message field that occurs several times reads).
qsl::string JoinHex(const qsl::vector<qsl::string>& parts);

// Display text of a value that is no message: the bytes as they are when
// any byte is printable, else their hex, else "".
qsl::string AsciiOrHex(ByteSpan bytes);

// Renders every field of an object by number (an object with no declared
// fields); depth is the nesting level of the object.
void RenderAllFieldsToJson(Pbio_Object* object, Json& out, std::uint32_t depth);
// The same as text ("null" for no fields).
qsl::string RenderAllFieldsToText(Pbio_Object* object, std::uint32_t depth);

}  // namespace detail

class PbioProtoBase {
 public:
  explicit PbioProtoBase(Pbio_Object* object) : object_(object) {}

  // Writes the wire encoding into out (resized to fit). Fails, leaving out
  // empty, when the encoding would reach 2 GiB or objects nest deeper than
  // the object model writes.
  [[nodiscard]] Result<> Serialize(qsl::vector<std::uint8_t>& out) const;
  [[nodiscard]] Result<qsl::vector<std::uint8_t>> Serialize() const;
  // The same for a message this code built: a part the root could not make
  // (memory ran out, a refused add) leaves the root's error text, and such a
  // message fails with that text instead of being written without the part.
  [[nodiscard]] Result<> SerializeBuilt(qsl::vector<std::uint8_t>& out) const;
  [[nodiscard]] Result<qsl::vector<std::uint8_t>> SerializeBuilt() const;

  // Parses bytes into the object, after the fields it already has. The bytes
  // are referenced, not copied: they must outlive the root (or come from
  // Copy). On malformed input the fields before the fault stay.
  [[nodiscard]] Result<> MergeFrom(ByteSpan bytes);
  [[nodiscard]] Result<> MergeFrom(std::string_view bytes) {
    return MergeFrom(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // Copies caller bytes into the root's arena (16-byte aligned); the copy
  // lives until the root is destroyed. An empty default copies nothing; when
  // the arena cannot grow the view is empty and the root's error text says
  // so.
  ByteSpan Copy(ByteSpan bytes) const;
  std::string_view Copy(std::string_view text) const;

  // The root's error text; empty when no failure happened on the root.
  std::optional<std::string_view> GetError() const;

  // Removes every field of the object.
  void Clear() const;

  Pbio_Object* GetPbioObject() const { return object_; }
  bool IsEmptyDefault() const { return object_ == nullptr; }

  // Distinct field numbers present, ascending.
  qsl::vector<std::uint32_t> GetUniqueFieldIds() const;

  // Adds each listed field under its decimal number, by its wire form alone:
  // nested messages as objects, other length-delimited values as text or hex,
  // numbers as their raw unsigned wire values. out must be null or an object.
  void UnknownFieldsToJson(Json& out, const qsl::vector<std::uint32_t>& ids) const {
    UnknownFieldsToJson(out, ids, 0);
  }
  // As above, for an object at the given nesting depth.
  void UnknownFieldsToJson(Json& out, const qsl::vector<std::uint32_t>& ids,
                           std::uint32_t depth) const;
  // The same members, put as text into `out`.
  void UnknownFieldsToText(JsonObjectText& out, const qsl::vector<std::uint32_t>& ids,
                           std::uint32_t depth) const;

 protected:
  Pbio_Object* object_;
};

// Distinct field numbers of an object that are not among the sorted known
// numbers, ascending.
template <std::size_t N>
qsl::vector<std::uint32_t> UnknownFieldIdsOf(const PbioProtoBase& message,
                                             const std::uint32_t (&known)[N]) {
  qsl::vector<std::uint32_t> ids = message.GetUniqueFieldIds();
  std::size_t kept = 0;
  for (std::uint32_t id : ids) {
    bool is_known = false;
    for (std::uint32_t k : known) is_known = is_known || k == id;
    if (!is_known) ids[kept++] = id;
  }
  ids.resize(kept);
  return ids;
}
inline qsl::vector<std::uint32_t> UnknownFieldIdsOf(const PbioProtoBase& message) {
  return message.GetUniqueFieldIds();
}

namespace detail {

struct RootDeleter {
  void operator()(Pbio_Root* root) const {
    if (root != nullptr) Pbio_Destroy(root);
  }
};

// A new root on the library's allocator; null when it gives no memory.
Pbio_Root* TryCreateRoot();
// As TryCreateRoot, but throws std::bad_alloc instead of returning null.
Pbio_Root* CreateRoot();

}  // namespace detail

// A root of the object model and the message T on its root object. Move-only;
// destroying it frees every object and copy made on the root. Construction
// throws std::bad_alloc when the allocator gives no memory for the root.
template <typename T>
class PbioRoot {
 public:
  PbioRoot() : root_(detail::CreateRoot()), message_(Pbio_GetRootObject(root_.get())) {}
  // No root and an empty view, as after a move: only to be assigned to or
  // destroyed.
  explicit PbioRoot(std::nullptr_t) : root_(nullptr), message_(nullptr) {}
  PbioRoot(PbioRoot&& other) noexcept = default;
  PbioRoot& operator=(PbioRoot&& other) noexcept = default;
  PbioRoot(const PbioRoot&) = delete;
  PbioRoot& operator=(const PbioRoot&) = delete;

  T& message() { return message_; }
  const T& message() const { return message_; }
  T& operator*() { return message_; }
  const T& operator*() const { return message_; }
  T* operator->() { return &message_; }
  const T* operator->() const { return &message_; }
  Pbio_Root* root() const { return root_.get(); }

 private:
  std::unique_ptr<Pbio_Root, detail::RootDeleter> root_;
  T message_;
};

}  // namespace quendalith::pbio::lib

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_PROTO_BASE_H_
