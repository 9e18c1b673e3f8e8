#include "schema/bundle_handle.h"

#include "foundations/qsl_memory.h"

namespace quendalith::schema {

worker::c::Schema_Bundle* NewBundleHandle(std::span<const std::uint8_t> bytes) {
  return qsl::make_unique<worker::c::Schema_Bundle>(Bundle::LoadFromBuffer(bytes)).release();
}

void DestroyBundleHandle(worker::c::Schema_Bundle* handle) {
  qsl::unique_ptr<worker::c::Schema_Bundle> owned(handle);
}

}  // namespace quendalith::schema
