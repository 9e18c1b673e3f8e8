// Exported schema bundle functions: argument conversion only.
#include "quendalith/c_schema.h"
#include "schema/bundle_handle.h"
#include "schema/component_update_conversion.h"

namespace worker::c {

Schema_Bundle* Schema_Bundle_Load(const uint8_t* buffer, uint32_t length) {
  return quendalith::schema::NewBundleHandle(
      std::span<const std::uint8_t>(length == 0 ? nullptr : buffer, length));
}

const char* Schema_Bundle_GetError(const Schema_Bundle* bundle) { return bundle->error(); }

void Schema_Bundle_Destroy(Schema_Bundle* bundle) {
  quendalith::schema::DestroyBundleHandle(bundle);
}

Schema_ComponentUpdate* Schema_ConvertComponentDataIntoUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, Schema_ComponentData* data,
    void* user_data, void (*callback)(void* user_data, const char* message)) {
  // Memory running out (describing the component, building the message)
  // must not reach the C caller: it is the one failure reported without a
  // message. The data is untouched until the update is built.
  try {
    auto update = quendalith::schema::ConvertComponentDataIntoUpdate(bundle, component_id, data);
    if (update.ok()) return update.value();
    if (callback != nullptr && update.error().code.report) {
      callback(user_data, update.message().c_str());
    }
  } catch (...) {
  }
  return nullptr;
}

}  // namespace worker::c
