/*
 * Makes and destroys the heap handles that carry the outcome of a load. Ownership leaves through
 * release() and returns in DestroyBundleHandle, so a handle may be passed there only once.
 */
#include "schema/bundle_handle.h"

#include "foundations/qsl_memory.h"

namespace quendalith::schema {

namespace {

constexpr const char kOutOfMemoryText[] = "could not load schema bundle: out of memory";
constexpr const char kNullBufferText[] =
    "could not load schema bundle as the byte buffer provided was null but its length was not 0";

}  // namespace

worker::c::Schema_Bundle* NewBundleHandle(std::span<const std::uint8_t> bytes) {
  // Null with length 0 goes on to LoadFromBuffer, which reports it as an empty buffer.
  if (bytes.data() == nullptr && !bytes.empty()) {
    return qsl::make_unique<worker::c::Schema_Bundle>(kNullBufferText).release();
  }
  try {
    return qsl::make_unique<worker::c::Schema_Bundle>(Bundle::LoadFromBuffer(bytes)).release();
  } catch (...) {
    // The load's own out-of-memory text could not be made either.
    return NewOutOfMemoryBundleHandle();
  }
}

worker::c::Schema_Bundle* NewOutOfMemoryBundleHandle() noexcept {
  try {
    return qsl::make_unique<worker::c::Schema_Bundle>(kOutOfMemoryText).release();
  } catch (...) {
    return nullptr;
  }
}

void DestroyBundleHandle(worker::c::Schema_Bundle* handle) {
  // The destructor does the work at the closing brace; for null it does nothing.
  qsl::unique_ptr<worker::c::Schema_Bundle> owned(handle);
}

}  // namespace quendalith::schema
