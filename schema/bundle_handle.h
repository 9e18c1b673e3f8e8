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

  bool load_failed() const { return !outcome.ok(); }
  // The load error, or null when the bundle loaded.
  const char* error() const { return outcome.ok() ? nullptr : outcome.message().c_str(); }
  // The bundle, or null when the load failed.
  const quendalith::schema::Bundle* bundle() const {
    return outcome.ok() ? &outcome.value() : nullptr;
  }

  quendalith::Result<quendalith::schema::Bundle> outcome;
};

}  // namespace worker::c

namespace quendalith::schema {

// Loads the bytes into a new handle; null only when the handle itself
// cannot be allocated.
worker::c::Schema_Bundle* NewBundleHandle(std::span<const std::uint8_t> bytes);
// Accepts null.
void DestroyBundleHandle(worker::c::Schema_Bundle* handle);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_
