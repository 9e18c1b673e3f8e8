// Loads arbitrary bytes as a schema bundle through the exported functions;
// a bundle that loads is walked through every look-up, which must find each
// component and type where the checked files hold it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "quendalith/c_schema.h"
#include "schema/bundle_handle.h"

namespace {

using quendalith::schema::Bundle;
using quendalith::schema::TypeDefinition;

void CheckTypes(const Bundle& bundle, const quendalith::qsl::vector<TypeDefinition>& types) {
  for (const TypeDefinition& type : types) {
    if (!bundle.FindTypeByQualifiedName(type.qualified_name)) std::abort();
    for (const auto& field : type.fields) (void)field.Str();
    CheckTypes(bundle, type.types);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  worker::c::Schema_Bundle* handle =
      worker::c::Schema_Bundle_Load(data, static_cast<std::uint32_t>(size));
  if (handle == nullptr) std::abort();
  const char* error = worker::c::Schema_Bundle_GetError(handle);
  if (error == nullptr) {
    const Bundle& bundle = *handle->bundle();
    for (const auto& [path, entry] : bundle.Files()) {
      for (const auto& component : entry.file.components) {
        if (!bundle.FindComponentById(component.component_id)) std::abort();
        if (!bundle.FindComponentByQualifiedName(component.qualified_name)) std::abort();
        (void)component.data_fields();
      }
      CheckTypes(bundle, entry.file.types);
    }
  } else if (error[0] == '\0') {
    std::abort();  // a failed load always says why
  }
  worker::c::Schema_Bundle_Destroy(handle);
  return 0;
}
