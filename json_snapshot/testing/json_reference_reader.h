// Tests and fuzzing only: the reference behaviour of the JSON snapshot
// reader, taken straight from the JSON library over a standard stream
// (parse one value, leave the rest, skip white space with std::ws), and a
// side-by-side comparison with the reader the library uses.
#ifndef QUENDALITH_JSON_SNAPSHOT_TESTING_JSON_REFERENCE_READER_H_
#define QUENDALITH_JSON_SNAPSHOT_TESTING_JSON_REFERENCE_READER_H_

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json_snapshot/json_reader.h"
#include "json_snapshot/json_snapshot_file.h"
#include "quendalith/c_schema.h"

namespace quendalith::schema::json_testing {

using namespace worker::c;

// One read: the error text, or the entity id and each component's id and
// serialised fields.
struct ReadOutcome {
  std::string error;
  std::int64_t entity_id = 0;
  std::vector<std::pair<std::uint32_t, std::string>> components;
  bool operator==(const ReadOutcome&) const = default;
};

inline std::string FieldBytes(Schema_ComponentData* data) {
  Schema_Object* o = Schema_GetComponentDataFields(data);
  std::string out(Schema_GetWriteBufferLength(o), '\0');
  Schema_SerializeToBuffer(o, reinterpret_cast<std::uint8_t*>(out.data()),
                           static_cast<std::uint32_t>(out.size()));
  return out;
}

class ReferenceJsonReader {
 public:
  ReferenceJsonReader(const Bundle& bundle, const std::string& text)
      : bundle_(bundle), in_(text) {}

  bool HasNext() {
    if (in_.eof()) return false;
    in_ >> std::ws;
    return in_.peek() != std::istream::traits_type::eof();
  }

  ReadOutcome Read() {
    ReadOutcome outcome;
    Json value;
    try {
      in_ >> value;
    } catch (const Json::exception& e) {
      outcome.error = std::string("Failed to parse JSON entity. Error: ") + e.what();
      return outcome;
    }
    ErrorList errors;
    JsonReadContext context{&bundle_, &errors};
    std::vector<std::pair<std::uint32_t, Schema_ComponentData*>> made;
    AddComponent add = [&made](std::uint32_t id) {
      made.emplace_back(id, Schema_CreateComponentData());
      return Schema_GetComponentDataFields(made.back().second);
    };
    std::optional<std::int64_t> id;
    const bool ok = ReadEntityFromJson(context, SchemaPathNode(), value, add, id);
    if (!ok) {
      outcome.error = "Entity contains invalid JSON. Errors:\n" + std::string(errors.Str());
    } else if (!id) {
      outcome.error = "Entity does not have an entity ID.";
    } else {
      outcome.entity_id = *id;
      for (auto& [component_id, data] : made) outcome.components.emplace_back(component_id, FieldBytes(data));
    }
    for (auto& [component_id, data] : made) Schema_DestroyComponentData(data);
    return outcome;
  }

 private:
  const Bundle& bundle_;
  std::istringstream in_;
};

inline ReadOutcome ToOutcome(SnapshotResult<SnapshotEntityData>& read) {
  ReadOutcome outcome;
  if (!read.ok()) {
    outcome.error = std::string(read.error().message);
    return outcome;
  }
  outcome.entity_id = read->entity_id;
  for (auto& [id, data] : read->components) outcome.components.emplace_back(id, FieldBytes(data.get()));
  return outcome;
}

// Reads `text` with both readers; the first step at which they differ, or
// -1 when they agree to the end. `limit` bounds the steps.
inline int FirstDifference(const Bundle& bundle, const std::string& text, int limit,
                           std::string* detail = nullptr) {
  ReferenceJsonReader reference(bundle, text);
  std::istringstream in(text);
  JsonSnapshotReader reader(bundle, in);
  for (int step = 0; step < limit; ++step) {
    const bool more = reference.HasNext();
    if (reader.HasNext() != more) {
      if (detail != nullptr) *detail = "HasNext differs";
      return step;
    }
    if (!more) return -1;
    ReadOutcome expected = reference.Read();
    auto read = reader.ReadEntity();
    ReadOutcome actual = ToOutcome(read);
    if (!(actual == expected)) {
      if (detail != nullptr) *detail = "expected \"" + expected.error + "\", got \"" + actual.error + "\"";
      return step;
    }
  }
  return -1;
}

}  // namespace quendalith::schema::json_testing

#endif  // QUENDALITH_JSON_SNAPSHOT_TESTING_JSON_REFERENCE_READER_H_
