// The exported bundle functions of c_schema.h: argument conversion only,
// inside the export guard. The object functions are in
// schema_object/c_schema_c_api.cc.
#include "foundations/c_export_guard.h"
#include "quendalith/c_schema.h"
#include "schema/bundle_handle.h"
#include "schema/component_update_conversion.h"

namespace worker::c {

using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

namespace {

// A load that ran out of memory even for its error text: a handle with a
// static text, or null when the handle cannot be allocated either.
struct LoadFailure {
  Schema_Bundle* operator()() const noexcept {
    return quendalith::schema::NewOutOfMemoryBundleHandle();
  }
};

}  // namespace

Schema_Bundle* Schema_Bundle_Load(const uint8_t* buffer, uint32_t length) {
  return GuardExport(LoadFailure{}, [&] {
    return quendalith::schema::NewBundleHandle(
        std::span<const std::uint8_t>(length == 0 ? nullptr : buffer, length));
  });
}

const char* Schema_Bundle_GetError(const Schema_Bundle* bundle) {
  return GuardExport(Returns<const char*>{nullptr}, [&] { return bundle->error(); });
}

void Schema_Bundle_Destroy(Schema_Bundle* bundle) {
  GuardExport(ReturnsNothing{}, [&] { quendalith::schema::DestroyBundleHandle(bundle); });
}

Schema_ComponentUpdate* Schema_ConvertComponentDataIntoUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, Schema_ComponentData* data,
    void* user_data, void (*callback)(void* user_data, const char* message)) {
  // Memory running out (describing the component, building the message)
  // is the one failure reported without a message. The data is untouched
  // until the update is built.
  return GuardExport(Returns<Schema_ComponentUpdate*>{nullptr}, [&]() -> Schema_ComponentUpdate* {
    auto update = quendalith::schema::ConvertComponentDataIntoUpdate(bundle, component_id, data);
    if (update.ok()) return update.value();
    if (callback != nullptr && update.error().code.report) {
      callback(user_data, update.message().c_str());
    }
    return nullptr;
  });
}

}  // namespace worker::c
