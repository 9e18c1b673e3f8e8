// Schema_Bundle: what a bundle load hands back to the caller: the loaded
// bundle, or the reason it failed to load.
#ifndef QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_
#define QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_

#include "foundations/qsl_containers.h"
#include "quendalith/c_schema.h"
#include "schema/bundle.h"

namespace worker::c {

struct Schema_Bundle {
  bool load_failed = false;
  quendalith::qsl::string error;  // the load error, when load_failed
  quendalith::schema::Bundle bundle;
};

}  // namespace worker::c

#endif  // QUENDALITH_SCHEMA_BUNDLE_HANDLE_H_
