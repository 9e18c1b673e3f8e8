// Tests only: writes schema bundle messages with the object model, field by
// field, so tests can build well-formed and malformed bundles alike.
#ifndef QUENDALITH_SCHEMA_TESTING_BUNDLE_H_
#define QUENDALITH_SCHEMA_TESTING_BUNDLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/bundle.h"
#include "schema/bundle_format.h"
#include "schema/testing/printing.h"
#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith::schema::bundle_testing {

namespace pbio_lib = ::quendalith::pbio::lib;

// A type reference: a primitive keyword, an enum or a type by name.
struct Ty {
  // Says which member Reference writes. A default Ty is kNone, for which it writes nothing,
  // leaving a reference that names no type.
  enum Kind { kNone, kPrimitive, kEnum, kType } kind = kNone;
  std::string name;
  static Ty P(std::string keyword) { return {kPrimitive, std::move(keyword)}; }
  static Ty E(std::string name) { return {kEnum, std::move(name)}; }
  static Ty T(std::string name) { return {kType, std::move(name)}; }
};

// Picks the submessage that Field writes: number 6, 7, 8 or 9 in this order.
enum class FieldKind { kSingular, kOption, kList, kMap };

// Adds a text field. The bytes handed to Pbio_AddBytes are those of the copy made through the
// object, not of the caller's view.
inline void Text(Pbio_Object* object, std::uint32_t id, std::string_view text) {
  std::string_view copy = pbio_lib::PbioProtoBase(object).Copy(text);
  // An empty view may have a null data pointer, so the address of a static byte is passed with
  // length 0 instead.
  static const std::uint8_t kEmpty = 0;
  Pbio_AddBytes(object, id,
                copy.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(copy.data()),
                static_cast<std::uint32_t>(copy.size()));
}

// A source reference (field 1) of line and column.
inline void Pos(Pbio_Object* object, std::uint32_t line, std::uint32_t column) {
  Pbio_Object* source = Pbio_AddNewObject(object, 1);
  Pbio_AddUint32(source, 1, line);
  Pbio_AddUint32(source, 2, column);
}

// Finds the bundle's number for a keyword by trying 1 to 17. These numbers start at 1, unlike the
// model's PrimitiveType, which starts at 0. An unknown keyword gives 0, which Reference then
// writes as it is, so a test can build a bad primitive.
inline std::int32_t BundlePrimitive(std::string_view keyword) {
  for (std::int32_t i = 1; i <= 17; ++i) {
    if (pbio_temporary::quendalith::schema_bundle::PrimitiveName(i) == keyword) return i;
  }
  return 0;
}

inline void Reference(Pbio_Object* reference, const Ty& type) {
  // Each kind has its own field number: 1 for a primitive, 2 for an enum and 3 for a type. Names
  // aren't checked against the definitions in the bundle, so a reference may lead nowhere.
  switch (type.kind) {
    case Ty::kPrimitive: Pbio_AddInt32(reference, 1, BundlePrimitive(type.name)); break;
    case Ty::kEnum: Text(reference, 2, type.name); break;
    case Ty::kType: Text(reference, 3, type.name); break;
    case Ty::kNone: break;
  }
}

// Owns the root of one bundle message. The functions below return raw pointers to objects added
// under that root and never free them, so use those pointers only while the builder is alive.
class BundleBuilder {
 public:
  BundleBuilder() : root_(pbio_lib::detail::CreateRoot()) {}

  Pbio_Object* bundle() const { return Pbio_GetRootObject(root_.get()); }

  // Serializes the message as it stands at the time of the call; objects added afterwards need
  // another call.
  std::vector<std::uint8_t> Bytes() const {
    auto bytes = pbio_lib::PbioProtoBase(bundle()).Serialize();
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }

  // A file with a package (none when package is null).
  Pbio_Object* File(std::string_view path, const char* package) const {
    Pbio_Object* file = Pbio_AddNewObject(bundle(), 1);
    Text(file, 1, path);
    // Null leaves the package out altogether, while an empty string writes a package with an empty
    // name. Tests can therefore tell the two cases apart.
    if (package != nullptr) {
      Pbio_Object* p = Pbio_AddNewObject(file, 2);
      Pos(p, 1, 1);
      Text(p, 2, package);
    }
    return file;
  }

 private:
  std::unique_ptr<Pbio_Root, pbio_lib::detail::RootDeleter> root_;
};

inline Pbio_Object* Import(Pbio_Object* file, std::string_view path, std::uint32_t line = 2) {
  Pbio_Object* import = Pbio_AddNewObject(file, 3);
  Pos(import, line, 1);
  Text(import, 2, path);
  return import;
}

// The qualified and short names are passed separately and not compared, so a test can make them
// disagree. An empty outer name is left out.
inline Pbio_Object* Type(Pbio_Object* file, std::string_view qualified, std::string_view name,
                         std::string_view outer = {}, std::uint32_t line = 3) {
  Pbio_Object* type = Pbio_AddNewObject(file, 5);
  Pos(type, line, 1);
  Text(type, 3, qualified);
  Text(type, 4, name);
  if (!outer.empty()) Text(type, 5, outer);
  return type;
}

// An enum with values numbered as given; a nested one names its outer type.
inline Pbio_Object* Enum(Pbio_Object* file, std::string_view qualified, std::string_view name,
                         const std::vector<std::pair<std::string, std::uint32_t>>& values,
                         const char* outer = nullptr, std::uint32_t line = 4) {
  Pbio_Object* e = Pbio_AddNewObject(file, 4);
  Pos(e, line, 1);
  Text(e, 3, qualified);
  Text(e, 4, name);
  // The test here is for null, not for emptiness as in Type, so an enum can carry an empty outer
  // name.
  if (outer != nullptr) Text(e, 5, outer);
  // Values share the enum's line but take columns 3, 4, 5 and so on, which gives each one a
  // distinct position.
  std::uint32_t column = 3;
  for (const auto& [value_name, number] : values) {
    Pbio_Object* v = Pbio_AddNewObject(e, 6);
    Pos(v, line, column++);
    Text(v, 3, value_name);
    Pbio_AddUint32(v, 4, number);
  }
  return e;
}

inline Pbio_Object* Component(Pbio_Object* file, std::string_view qualified,
                              std::string_view name, std::uint32_t id,
                              std::string_view data = {}, std::uint32_t line = 5) {
  Pbio_Object* c = Pbio_AddNewObject(file, 6);
  Pos(c, line, 1);
  Text(c, 3, qualified);
  Text(c, 4, name);
  Pbio_AddUint32(c, 5, id);
  // Without a data type the member is omitted, and fields can be added with ComponentField
  // instead.
  if (!data.empty()) Text(c, 6, data);
  return c;
}

// A field of a type (owner field 6) or of a component (owner field 7).
inline Pbio_Object* Field(Pbio_Object* owner, std::uint32_t owner_field, std::string_view name,
                          std::uint32_t id, FieldKind kind, const Ty& value, const Ty& key = {},
                          std::uint32_t line = 6) {
  Pbio_Object* f = Pbio_AddNewObject(owner, owner_field);
  Pos(f, line, 3);
  Text(f, 3, name);
  Pbio_AddUint32(f, 4, id);
  // Each kind wraps its references in its own submessage. Option, list and singular hold the value
  // at 1; a map holds the key at 1 and the value at 2.
  switch (kind) {
    case FieldKind::kSingular:
      Reference(Pbio_AddNewObject(Pbio_AddNewObject(f, 6), 1), value);
      break;
    case FieldKind::kOption:
      Reference(Pbio_AddNewObject(Pbio_AddNewObject(f, 7), 1), value);
      break;
    case FieldKind::kList:
      Reference(Pbio_AddNewObject(Pbio_AddNewObject(f, 8), 1), value);
      break;
    case FieldKind::kMap: {
      Pbio_Object* map = Pbio_AddNewObject(f, 9);
      // The key counts only for maps. If it is left at its default, an empty key reference is
      // still added, which gives a map without a key type.
      Reference(Pbio_AddNewObject(map, 1), key);
      Reference(Pbio_AddNewObject(map, 2), value);
      break;
    }
  }
  return f;
}
// Fixes the owner number at 6, where a type keeps its fields. The same number means a value in an
// enum and the data type in a component, so pass only objects made by Type.
inline Pbio_Object* TypeField(Pbio_Object* type, std::string_view name, std::uint32_t id,
                              const Ty& value, FieldKind kind = FieldKind::kSingular,
                              const Ty& key = {}) {
  return Field(type, 6, name, id, kind, value, key);
}
// The counterpart for objects made by Component, whose fields are at number 7.
inline Pbio_Object* ComponentField(Pbio_Object* component, std::string_view name,
                                   std::uint32_t id, const Ty& value,
                                   FieldKind kind = FieldKind::kSingular, const Ty& key = {}) {
  return Field(component, 7, name, id, kind, value, key);
}

// Turns a field that was already added into an array by giving it a size. The name is written
// separately from the field's own and isn't compared with it, so the two can be made to differ.
inline void FieldArray(Pbio_Object* field, std::string_view name, std::uint32_t size) {
  Pbio_Object* array = Pbio_AddNewObject(field, 10);
  Text(array, 1, name);
  Pbio_AddUint32(array, 3, size);
}

// The index is given by the caller and not counted here, so tests can create gaps and duplicates.
// All events have the same position, 7:3.
inline Pbio_Object* Event(Pbio_Object* component, std::string_view name, std::string_view type,
                          std::uint32_t index) {
  Pbio_Object* e = Pbio_AddNewObject(component, 8);
  Pos(e, 7, 3);
  Text(e, 3, name);
  Text(e, 4, type);
  Pbio_AddUint32(e, 5, index);
  return e;
}

// Works like Event but has two type names, request at 4 and response at 5, which moves the index
// to 6.
inline Pbio_Object* Command(Pbio_Object* component, std::string_view name,
                            std::string_view request, std::string_view response,
                            std::uint32_t index) {
  Pbio_Object* c = Pbio_AddNewObject(component, 9);
  Pos(c, 8, 3);
  Text(c, 3, name);
  Text(c, 4, request);
  Text(c, 5, response);
  Pbio_AddUint32(c, 6, index);
  return c;
}

// An annotation (field 2 of any definition) of a type; returns its type
// value, to which FieldValue adds named values.
inline Pbio_Object* Annotate(Pbio_Object* owner, std::string_view type, std::uint32_t line = 9) {
  // Works on any definition made above, since none of them uses number 2 for anything else.
  Pbio_Object* annotation = Pbio_AddNewObject(owner, 2);
  Pos(annotation, line, 1);
  Pbio_Object* value = Pbio_AddNewObject(annotation, 2);
  Text(value, 1, type);
  return value;
}

// A value of a type value (named when name is not empty); the caller sets
// one member on the returned Value (e.g. Pbio_AddInt64(v, 6, -3)).
inline Pbio_Object* FieldValue(Pbio_Object* type_value, std::string_view name) {
  // The field and its value get different columns, 5 and 9, so an error shows which of the two it
  // concerns.
  Pbio_Object* field = Pbio_AddNewObject(type_value, 2);
  Pos(field, 9, 5);
  Text(field, 2, name);
  Pbio_Object* value = Pbio_AddNewObject(field, 3);
  Pos(value, 9, 9);
  return value;
}

// The load's error text, or "loaded" (the bundle then moves into `out` when
// given).
inline std::string LoadText(const BundleBuilder& builder,
                            std::optional<Bundle>* out = nullptr) {
  // Serializes and loads again, so tests go through the same bytes a real load would read.
  // Returning text lets one comparison with "loaded" cover both outcomes and show the error when
  // it fails.
  const std::vector<std::uint8_t> bytes = builder.Bytes();
  auto loaded = Bundle::LoadFromBuffer(bytes);
  // On failure `out` is left untouched, so a bundle from an earlier call would still be in it.
  if (!loaded.ok()) return std::string(loaded.message());
  if (out != nullptr) out->emplace(std::move(loaded.value()));
  return "loaded";
}

}  // namespace quendalith::schema::bundle_testing

#endif  // QUENDALITH_SCHEMA_TESTING_BUNDLE_H_
