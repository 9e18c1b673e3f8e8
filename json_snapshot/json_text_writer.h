// Schema values straight to JSON text, without building a JSON tree first:
// the text is byte for byte what printing the tree of json_writer.h would
// give (members in ascending byte order of their names; compact, or
// indented by a number of spaces; non-ASCII text unescaped).
//
// Only the common path is taken here: whenever the conversion would record
// an error or a warning, or meets a shape it leaves to the tree writer
// (a name given twice, a name that is not UTF-8, a
// nesting or default-size limit), a call returns false with `out` holding
// partial text, and the caller converts through the tree writer instead,
// which reports exactly as before.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_TEXT_WRITER_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_TEXT_WRITER_H_

#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"
#include "json_snapshot/json_context.h"
#include "json_snapshot/json_writer.h"
#include "quendalith/c_schema.h"
#include "schema/schema_model.h"

namespace quendalith::schema {

class JsonTextWriter {
 public:
  // `indent` below 0 is compact. Text is appended to `out`; the bundle is
  // read only to find components of entities.
  JsonTextWriter(const Bundle& bundle, int indent, qsl::string& out)
      : bundle_(bundle), indent_(indent), out_(out) {}
  ~JsonTextWriter();
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  bool WriteObject(const TypeDefinition& type, Schema_Object* object);
  bool WriteComponentData(const ComponentDefinition& component, Schema_Object* fields);
  bool WriteEntity(std::int64_t entity_id, const NextComponent& next_component);

 private:
  bool Entity(std::optional<std::int64_t> entity_id, const NextComponent& next_component);
  bool Fields(const qsl::vector<FieldDefinition>& fields, Schema_Object* object);
  bool Field(const FieldDefinition& field, Schema_Object* object);
  bool Value(const TypeReference& type, std::uint32_t field_id, const std::uint32_t* index,
             Schema_Object* object);
  bool Text(const std::uint8_t* bytes, std::uint32_t length);
  void Key(std::string_view name, bool first);
  void Close(char bracket, bool empty);
  void Newline();
  Schema_Object* Empty();

  const Bundle& bundle_;
  const int indent_;
  qsl::string& out_;
  std::uint32_t level_ = 0;  // of the container being written
  std::uint32_t depth_ = 0;  // objects entered, as the tree writer counts them
  std::uint32_t absent_depth_ = 0;
  std::uint64_t absent_values_ = 0;
  worker::c::Schema_GenericData* empty_ = nullptr;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_TEXT_WRITER_H_
