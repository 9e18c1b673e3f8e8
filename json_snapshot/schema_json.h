// The exported JSON functions' logic: argument checks, look-ups in the
// bundle, parsing and printing of the text, and the calling thread's last
// error and warning. The exported functions forward here one to one.
#ifndef QUENDALITH_JSON_SNAPSHOT_SCHEMA_JSON_H_
#define QUENDALITH_JSON_SNAPSHOT_SCHEMA_JSON_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "quendalith/c_schema_json.h"

namespace worker::c {

// A JSON text made by a Dump function.
struct Schema_Json {
  quendalith::qsl::string text;
};

}  // namespace worker::c

namespace quendalith::schema::json_api {

using namespace worker::c;

Schema_Json* DumpObject(const Schema_Bundle* bundle, const char* type_name, Schema_Object* object);
Schema_Json* DumpComponentData(const Schema_Bundle* bundle, std::uint32_t component_id,
                               Schema_ComponentData* data);
Schema_Json* DumpComponentUpdate(const Schema_Bundle* bundle, std::uint32_t component_id,
                                 Schema_ComponentUpdate* update);
Schema_Json* DumpCommandRequest(const Schema_Bundle* bundle, std::uint32_t component_id,
                                std::uint32_t index, Schema_CommandRequest* request);
Schema_Json* DumpCommandResponse(const Schema_Bundle* bundle, std::uint32_t component_id,
                                 std::uint32_t index, Schema_CommandResponse* response);

bool LoadObject(const Schema_Bundle* bundle, const char* type_name, const char* json,
                Schema_Object* object);
Schema_ComponentData* LoadComponentData(const Schema_Bundle* bundle, std::uint32_t component_id,
                                        const char* json);
Schema_ComponentUpdate* LoadComponentUpdate(const Schema_Bundle* bundle,
                                            std::uint32_t component_id, const char* json);
Schema_CommandRequest* LoadCommandRequest(const Schema_Bundle* bundle, std::uint32_t component_id,
                                          std::uint32_t index, const char* json);
Schema_CommandResponse* LoadCommandResponse(const Schema_Bundle* bundle,
                                            std::uint32_t component_id, std::uint32_t index,
                                            const char* json);

void Destroy(Schema_Json* json);
// The calling thread's texts, or null when absent.
const char* LastWarning();
const char* LastError();
// Sets the calling thread's error to the out-of-memory text (no heap).
void FailOutOfMemory() noexcept;

}  // namespace quendalith::schema::json_api

#endif  // QUENDALITH_JSON_SNAPSHOT_SCHEMA_JSON_H_
