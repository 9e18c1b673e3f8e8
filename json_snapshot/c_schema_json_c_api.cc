// Exported JSON functions: forwarding only, inside the export guard. A call
// that fails for want of memory sets the thread's error to "Out of memory."
// without needing the heap.
#include "foundations/c_export_guard.h"
#include "json_snapshot/schema_json.h"

namespace api = quendalith::schema::json_api;

namespace worker::c {

using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

namespace {

// What an export answers when memory runs out: it records the error, then returns a
// value-initialized R, which is null for the pointer results and 0 for the uint8_t of
// Schema_Json_LoadObject. It is noexcept because it runs when a call has already failed, with no
// further handler of its own to fall back on.
template <typename R>
struct JsonFailure {
  R operator()() const noexcept {
    api::FailOutOfMemory();
    return R();
  }
};

}  // namespace

// The result carries the JSON text that Schema_Json_GetJsonString reads, and is given back through
// Schema_Json_Destroy. Running out of memory yields null and leaves the reason for
// Schema_Json_GetLastError.
Schema_Json* Schema_Json_DumpObject(const Schema_Bundle* bundle, const char* qualified_type_name,
                                    Schema_Object* object) {
  return GuardExport(JsonFailure<Schema_Json*>{},
                     [&] { return api::DumpObject(bundle, qualified_type_name, object); });
}
Schema_Json* Schema_Json_DumpComponentData(const Schema_Bundle* bundle, uint32_t component_id,
                                           Schema_ComponentData* data) {
  return GuardExport(JsonFailure<Schema_Json*>{},
                     [&] { return api::DumpComponentData(bundle, component_id, data); });
}
Schema_Json* Schema_Json_DumpComponentUpdate(const Schema_Bundle* bundle, uint32_t component_id,
                                             Schema_ComponentUpdate* update) {
  return GuardExport(JsonFailure<Schema_Json*>{},
                     [&] { return api::DumpComponentUpdate(bundle, component_id, update); });
}
// A command is named by its component id together with its index; both are passed on unchanged, as
// in the other three command functions.
Schema_Json* Schema_Json_DumpCommandRequest(const Schema_Bundle* bundle, uint32_t component_id,
                                            uint32_t command_index,
                                            Schema_CommandRequest* request) {
  return GuardExport(JsonFailure<Schema_Json*>{},
                     [&] {
                       return api::DumpCommandRequest(bundle, component_id, command_index, request);
                     });
}
Schema_Json* Schema_Json_DumpCommandResponse(const Schema_Bundle* bundle, uint32_t component_id,
                                             uint32_t command_index,
                                             Schema_CommandResponse* response) {
  return GuardExport(JsonFailure<Schema_Json*>{},
                     [&] {
                       return api::DumpCommandResponse(bundle, component_id, command_index, response);
                     });
}
// Unlike the other Load functions, this one takes the target object from the caller and reports
// only success.
uint8_t Schema_Json_LoadObject(const Schema_Bundle* bundle, const char* qualified_type_name,
                               const char* json_string, Schema_Object* object) {
  return GuardExport(JsonFailure<uint8_t>{},
                     [&] {
                       // Makes the result exactly 1 or 0. Running out of memory also gives 0, so
                       // the caller needs Schema_Json_GetLastError to tell the causes apart.
                       return api::LoadObject(bundle, qualified_type_name, json_string, object) ? 1 : 0;
                     });
}
// The component is chosen by id alone and no target is passed in: the data comes back as the
// result, which is null when memory runs out.
Schema_ComponentData* Schema_Json_LoadComponentData(const Schema_Bundle* bundle,
                                                    uint32_t component_id,
                                                    const char* json_string) {
  return GuardExport(JsonFailure<Schema_ComponentData*>{},
                     [&] { return api::LoadComponentData(bundle, component_id, json_string); });
}
Schema_ComponentUpdate* Schema_Json_LoadComponentUpdate(const Schema_Bundle* bundle,
                                                        uint32_t component_id,
                                                        const char* json_string) {
  return GuardExport(JsonFailure<Schema_ComponentUpdate*>{},
                     [&] { return api::LoadComponentUpdate(bundle, component_id, json_string); });
}
Schema_CommandRequest* Schema_Json_LoadCommandRequest(const Schema_Bundle* bundle,
                                                      uint32_t component_id,
                                                      uint32_t command_index,
                                                      const char* json_string) {
  return GuardExport(JsonFailure<Schema_CommandRequest*>{},
                     [&] {
                       return api::LoadCommandRequest(bundle, component_id, command_index, json_string);
                     });
}
Schema_CommandResponse* Schema_Json_LoadCommandResponse(const Schema_Bundle* bundle,
                                                        uint32_t component_id,
                                                        uint32_t command_index,
                                                        const char* json_string) {
  return GuardExport(JsonFailure<Schema_CommandResponse*>{},
                     [&] {
                       return api::LoadCommandResponse(bundle, component_id, command_index, json_string);
                     });
}
// The pointer refers into the text held by `json`, so it must not be used after
// Schema_Json_Destroy. `json` is dereferenced without a check and must not be null.
const char* Schema_Json_GetJsonString(const Schema_Json* json) {
  return GuardExport(Returns<const char*>{nullptr}, [&] { return json->text.c_str(); });
}
// Ends the life of the text handed out by Schema_Json_GetJsonString as well. There is no result,
// so a failure for want of memory is not reported to the caller.
void Schema_Json_Destroy(Schema_Json* json) {
  GuardExport(ReturnsNothing{}, [&] { api::Destroy(json); });
}
// The fallback is a plain null and not JsonFailure, so a failure while asking for the warning does
// not replace the thread's last error.
const char* Schema_Json_GetLastWarning(void) {
  return GuardExport(Returns<const char*>{nullptr}, [&] { return api::LastWarning(); });
}
// JsonFailure would be wrong here, as it would overwrite the very error being asked for. The error
// belongs to the thread, so ask on the thread that made the failed call.
const char* Schema_Json_GetLastError(void) {
  return GuardExport(Returns<const char*>{nullptr}, [&] { return api::LastError(); });
}

}  // namespace worker::c
