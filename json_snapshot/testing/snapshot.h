// Tests only: a bundle with the three components every snapshot entity
// needs, user vtables that keep one int64 per component, and entity
// builders for the snapshot streams.
#ifndef QUENDALITH_JSON_SNAPSHOT_TESTING_SNAPSHOT_H_
#define QUENDALITH_JSON_SNAPSHOT_TESTING_SNAPSHOT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_snapshot.h"
#include "quendalith/c_worker.h"
#include "schema/testing/bundle.h"

namespace quendalith::snapshot_testing {

using namespace worker::c;

inline constexpr std::uint32_t kAcl = 50;
inline constexpr std::uint32_t kPosition = 54;
inline constexpr std::uint32_t kPersistence = 55;
inline constexpr std::uint32_t kHealth = 1000;  // qw.Health { int64 value = 1; string name = 2; }

// package quendalith: EntityAcl (50), Position (54), Persistence (55), each
// with "int64 value = 1"; package qw: Health (1000) with value and a string.
inline std::vector<std::uint8_t> SnapshotBundleBytes() {
  using namespace schema::bundle_testing;
  BundleBuilder builder;
  Pbio_Object* file = builder.File("quendalith/standard.schema", "quendalith");
  const struct {
    const char* qualified;
    const char* name;
    std::uint32_t id;
  } kStandard[] = {{"quendalith.EntityAcl", "EntityAcl", kAcl},
                   {"quendalith.Position", "Position", kPosition},
                   {"quendalith.Persistence", "Persistence", kPersistence}};
  for (const auto& c : kStandard) {
    ComponentField(Component(file, c.qualified, c.name, c.id), "value", 1, Ty::P("int64"));
  }
  Pbio_Object* qw = builder.File("qw/health.schema", "qw");
  Pbio_Object* health = Component(qw, "qw.Health", "Health", kHealth);
  ComponentField(health, "value", 1, Ty::P("int64"));
  ComponentField(health, "name", 2, Ty::P("string"));
  return builder.Bytes();
}

struct BundleDeleter {
  void operator()(Schema_Bundle* b) const { Schema_Bundle_Destroy(b); }
};
using BundlePtr = std::unique_ptr<Schema_Bundle, BundleDeleter>;

inline BundlePtr LoadSnapshotBundle() {
  std::vector<std::uint8_t> bytes = SnapshotBundleBytes();
  return BundlePtr(Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// The user's representation of a component: field 1 of its data.
struct UserValue {
  std::int64_t value = 0;
};

// Counts calls; the vtables' user_data points at one.
struct VtableCalls {
  int deserialized = 0;
  int serialized = 0;
  int freed = 0;
};

inline std::uint8_t DeserializeValue(std::uint32_t, void* user_data, Schema_ComponentData* source,
                                     Worker_ComponentDataHandle** handle_out) {
  static_cast<VtableCalls*>(user_data)->deserialized++;
  auto* value = new UserValue{Schema_GetInt64(Schema_GetComponentDataFields(source), 1)};
  *handle_out = reinterpret_cast<Worker_ComponentDataHandle*>(value);
  return 1;
}
inline void SerializeValue(std::uint32_t, void* user_data, Worker_ComponentDataHandle* handle,
                           Schema_ComponentData** target_out) {
  static_cast<VtableCalls*>(user_data)->serialized++;
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt64(Schema_GetComponentDataFields(data), 1,
                  reinterpret_cast<UserValue*>(handle)->value);
  *target_out = data;
}
inline void FreeValue(std::uint32_t, void* user_data, Worker_ComponentDataHandle* handle) {
  static_cast<VtableCalls*>(user_data)->freed++;
  delete reinterpret_cast<UserValue*>(handle);
}

inline Worker_ComponentVtable UserVtable(std::uint32_t component_id, VtableCalls* calls) {
  Worker_ComponentVtable vtable{};
  vtable.component_id = component_id;
  vtable.user_data = calls;
  vtable.component_data_free = &FreeValue;
  vtable.component_data_deserialize = &DeserializeValue;
  vtable.component_data_serialize = &SerializeValue;
  return vtable;
}

// Owns the schema data of the components of entities built for writing.
class EntityBuilder {
 public:
  EntityBuilder() = default;
  EntityBuilder(const EntityBuilder&) = delete;
  EntityBuilder& operator=(const EntityBuilder&) = delete;
  ~EntityBuilder() {
    for (Schema_ComponentData* d : owned_) Schema_DestroyComponentData(d);
  }

  // A component whose field 1 holds `value`.
  EntityBuilder& Add(std::uint32_t component_id, std::int64_t value) {
    Schema_ComponentData* data = Schema_CreateComponentData();
    owned_.push_back(data);
    Schema_AddInt64(Schema_GetComponentDataFields(data), 1, value);
    records_.push_back(Worker_ComponentData{nullptr, component_id, data, nullptr});
    return *this;
  }
  // A component whose field 1 holds `value` and field 2 `text` (qw.Health).
  EntityBuilder& AddText(std::uint32_t component_id, std::int64_t value, const std::string& text) {
    Add(component_id, value);
    const std::string& kept = texts_.emplace_back(text);  // the data refers to it
    Schema_AddBytes(Schema_GetComponentDataFields(owned_.back()), 2,
                    reinterpret_cast<const std::uint8_t*>(kept.data()),
                    static_cast<std::uint32_t>(kept.size()));
    return *this;
  }
  // A component given only as a user object (the vtable serialises it).
  EntityBuilder& AddUser(std::uint32_t component_id, UserValue* value) {
    records_.push_back(Worker_ComponentData{nullptr, component_id, nullptr,
                                            reinterpret_cast<Worker_ComponentDataHandle*>(value)});
    return *this;
  }
  // Position, EntityAcl and Persistence.
  EntityBuilder& AddRequired() { return Add(kPosition, 1).Add(kAcl, 2).Add(kPersistence, 3); }

  Worker_Entity Entity(std::int64_t id) const {
    return Worker_Entity{id, static_cast<std::uint32_t>(records_.size()),
                         records_.empty() ? nullptr : records_.data()};
  }
  Schema_ComponentData* data(std::size_t i) const { return records_[i].schema_type; }

 private:
  std::vector<Schema_ComponentData*> owned_;
  std::vector<Worker_ComponentData> records_;
  std::deque<std::string> texts_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder for one test, removed with the object.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qw_snapshot_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::size_t Count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  std::string path_;
};

inline std::string StateText(const Worker_SnapshotState& state) {
  return std::to_string(state.state_code) + " " + (state.message ? state.message : "(null)");
}

}  // namespace quendalith::snapshot_testing

#endif  // QUENDALITH_JSON_SNAPSHOT_TESTING_SNAPSHOT_H_
