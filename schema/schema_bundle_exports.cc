// Exported schema bundle functions: argument conversion only.
#include "quendalith/c_schema.h"
#include "schema/bundle_handle.h"
#include "schema/component_update_conversion.h"

namespace worker::c {

const char* Schema_Bundle_GetError(const Schema_Bundle* bundle) {
  return bundle->load_failed ? bundle->error.c_str() : nullptr;
}

Schema_ComponentUpdate* Schema_ConvertComponentDataIntoUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, Schema_ComponentData* data,
    void* user_data, void (*callback)(void* user_data, const char* message)) {
  auto update = quendalith::schema::ConvertComponentDataIntoUpdate(bundle, component_id, data);
  if (update.ok()) return update.value();
  if (callback != nullptr && update.error().code.report) {
    callback(user_data, update.message().c_str());
  }
  return nullptr;
}

}  // namespace worker::c
