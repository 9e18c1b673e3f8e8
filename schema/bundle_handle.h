// Schema_Bundle: what a bundle load hands back to the caller: the loaded
// bundle, or the reason it failed to load, never both. The handle's memory
// comes from the library allocator; nothing changes a handle until it is
// destroyed.
#ifndef QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_
#define QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_

#include <cstdint>
#include <span>
#include <utility>

#include "foundations/result.h"
#include "quendalith/c_schema.h"
#include "schema/bundle.h"

namespace worker::c {

struct Schema_Bundle {
  explicit Schema_Bundle(quendalith::Result<quendalith::schema::Bundle> loaded)
      : outcome(std::move(loaded)) {}
  // A failed load whose text is static: what is left when memory ran out
  // even for the error text. `text` must live as long as the process.
  explicit Schema_Bundle(const char* text) : static_error(text) {}

  bool load_failed() const { return static_error != nullptr || !outcome.ok(); }
  // The load error, or null when the bundle loaded.
  const char* error() const {
    if (static_error != nullptr) return static_error;
    return outcome.ok() ? nullptr : outcome.message().c_str();
  }
  // The bundle, or null when the load failed.
  const quendalith::schema::Bundle* bundle() const {
    return load_failed() ? nullptr : &outcome.value();
  }

  quendalith::Result<quendalith::schema::Bundle> outcome{quendalith::schema::Bundle()};
  const char* static_error = nullptr;
};

}  // namespace worker::c

namespace quendalith::schema {

// Loads the bytes into a new handle; null only when the handle itself
// cannot be allocated. Bytes that are null with a length are refused as a
// failed load.
worker::c::Schema_Bundle* NewBundleHandle(std::span<const std::uint8_t> bytes);
// A handle whose load failed for want of memory, with a static text; null
// when even the handle cannot be allocated.
worker::c::Schema_Bundle* NewOutOfMemoryBundleHandle() noexcept;
// Accepts null.
void DestroyBundleHandle(worker::c::Schema_Bundle* handle);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_
