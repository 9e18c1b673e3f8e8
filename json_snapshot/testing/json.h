// Tests only: one bundle holding every field type the JSON form knows, and
// helpers around the exported JSON functions.
#ifndef QUENDALITH_JSON_SNAPSHOT_TESTING_JSON_H_
#define QUENDALITH_JSON_SNAPSHOT_TESTING_JSON_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_schema_json.h"
#include "schema/testing/bundle.h"

namespace quendalith::schema::json_testing {

using namespace worker::c;
using bundle_testing::FieldKind;
using bundle_testing::Ty;

inline constexpr std::uint32_t kAllComponent = 100;  // data type qw.All
inline constexpr std::uint32_t kPlainComponent = 101;  // in-line fields, an event, a command
inline constexpr std::uint32_t kNodeComponent = 102;   // data type qw.Node (recursive)

// package qw:
//   enum Color { RED = 0; GREEN = 2; }
//   type Inner { int32 a = 1; }
//   type Node { list<Node> kids = 1; }
//   type All { double d = 1; float f = 2; int32 i32 = 3; int64 i64 = 4; uint32 u32 = 5;
//     uint64 u64 = 6; sint32 s32 = 7; sint64 s64 = 8; fixed32 f32 = 9; fixed64 f64 = 10;
//     sfixed32 sf32 = 11; sfixed64 sf64 = 12; bool b = 13; string s = 14; bytes by = 15;
//     EntityId e = 16; Color c = 17; option<int32> o = 18; list<Inner> l = 19;
//     map<string, bool> m = 20; Entity ent = 21; int32 arr[3] = 22; }
//   component Everything { id = 100; data All; }
//   component Plain { id = 101; double x = 1; event Inner moved; command Inner go(Inner); }
//   component Tree { id = 102; data Node; }
inline std::vector<std::uint8_t> TestBundleBytes() {
  using namespace bundle_testing;
  BundleBuilder builder;
  Pbio_Object* file = builder.File("qw/all.schema", "qw");
  Enum(file, "qw.Color", "Color", {{"RED", 0}, {"GREEN", 2}});
  Pbio_Object* inner = Type(file, "qw.Inner", "Inner");
  TypeField(inner, "a", 1, Ty::P("int32"));
  Pbio_Object* node = Type(file, "qw.Node", "Node");
  TypeField(node, "kids", 1, Ty::T("qw.Node"), FieldKind::kList);
  Pbio_Object* all = Type(file, "qw.All", "All");
  const char* primitives[] = {"double",  "float",    "int32",    "int64",    "uint32",
                              "uint64",  "sint32",   "sint64",   "fixed32",  "fixed64",
                              "sfixed32", "sfixed64", "bool",     "string",   "bytes",
                              "EntityId"};
  const char* names[] = {"d",   "f",   "i32", "i64",  "u32",  "u64", "s32", "s64",
                         "f32", "f64", "sf32", "sf64", "b",    "s",   "by",  "e"};
  for (std::uint32_t i = 0; i < 16; ++i) TypeField(all, names[i], i + 1, Ty::P(primitives[i]));
  TypeField(all, "c", 17, Ty::E("qw.Color"));
  TypeField(all, "o", 18, Ty::P("int32"), FieldKind::kOption);
  TypeField(all, "l", 19, Ty::T("qw.Inner"), FieldKind::kList);
  TypeField(all, "m", 20, Ty::P("bool"), FieldKind::kMap, Ty::P("string"));
  TypeField(all, "ent", 21, Ty::P("Entity"));
  FieldArray(TypeField(all, "arr", 22, Ty::P("int32")), "arr", 3);
  Component(file, "qw.Everything", "Everything", kAllComponent, "qw.All");
  Pbio_Object* plain = Component(file, "qw.Plain", "Plain", kPlainComponent);
  ComponentField(plain, "x", 1, Ty::P("double"));
  Event(plain, "moved", "qw.Inner", 1);
  Command(plain, "go", "qw.Inner", "qw.Inner", 1);
  Component(file, "qw.Tree", "Tree", kNodeComponent, "qw.Node");
  return builder.Bytes();
}

struct BundleDeleter {
  void operator()(Schema_Bundle* b) const { Schema_Bundle_Destroy(b); }
};
struct JsonDeleter {
  void operator()(Schema_Json* j) const { Schema_Json_Destroy(j); }
};
struct DataDeleter {
  void operator()(Schema_ComponentData* d) const { Schema_DestroyComponentData(d); }
};
struct UpdateDeleter {
  void operator()(Schema_ComponentUpdate* u) const { Schema_DestroyComponentUpdate(u); }
};
using BundlePtr = std::unique_ptr<Schema_Bundle, BundleDeleter>;
using JsonPtr = std::unique_ptr<Schema_Json, JsonDeleter>;
using DataPtr = std::unique_ptr<Schema_ComponentData, DataDeleter>;
using UpdatePtr = std::unique_ptr<Schema_ComponentUpdate, UpdateDeleter>;

inline BundlePtr LoadTestBundle() {
  std::vector<std::uint8_t> bytes = TestBundleBytes();
  return BundlePtr(Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

inline std::string Text(const char* text) { return text == nullptr ? "(null)" : text; }

// The object's wire bytes.
inline std::string Serialized(const Schema_Object* object) {
  std::string out(Schema_GetWriteBufferLength(object), '\0');
  Schema_SerializeToBuffer(object, reinterpret_cast<std::uint8_t*>(out.data()),
                           static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace quendalith::schema::json_testing

#endif  // QUENDALITH_JSON_SNAPSHOT_TESTING_JSON_H_
