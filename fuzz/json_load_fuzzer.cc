// JSON text of any shape loaded as component data, an update and an object
// of a test bundle that has every field type, including a recursive type:
// it must fail cleanly, never crash or recurse without bound. What loads
// through the tape loads to the same bytes through the JSON library, and
// fails where it fails; what dumps straight to text is the library's print
// of the tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_snapshot/json_reader.h"
#include "json_snapshot/testing/json.h"
#include "json_snapshot/json_writer.h"
#include "schema/bundle_handle.h"

using namespace quendalith::schema;
using namespace quendalith::schema::json_testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Schema_Bundle* bundle = LoadTestBundle().release();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const quendalith::schema::Bundle& checked = *bundle->bundle();
  for (std::uint32_t id : {kAllComponent, kPlainComponent, kNodeComponent}) {
    DataPtr loaded(Schema_Json_LoadComponentData(bundle, id, text.c_str()));
    // The library's own reading of the text.
    bool reference_ok = false;
    DataPtr reference(Schema_CreateComponentData());
    try {
      const Json value = Json::parse(std::string(text.c_str()));  // as the C call sees it
      ErrorList errors;
      JsonReadContext context{&checked, &errors};
      reference_ok = ReadComponentDataFromJson(context, SchemaPathNode(),
                                               checked.FindComponentById(id)->get(), value,
                                               Schema_GetComponentDataFields(reference.get()));
    } catch (const Json::exception&) {
    }
    if ((loaded != nullptr) != reference_ok) __builtin_trap();
    if (loaded != nullptr) {
      if (Serialized(Schema_GetComponentDataFields(loaded.get())) !=
          Serialized(Schema_GetComponentDataFields(reference.get()))) {
        __builtin_trap();
      }
      JsonPtr dumped(Schema_Json_DumpComponentData(bundle, id, loaded.get()));
      ErrorList warnings;
      ErrorList errors;
      JsonWriteContext context{&checked, &warnings, &errors};
      Json tree;
      if (WriteComponentDataToJson(context, SchemaPathNode(), checked.FindComponentById(id)->get(),
                                   Schema_GetComponentDataFields(loaded.get()), tree)) {
        std::string printed;
        try {
          printed = std::string(tree.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict));
        } catch (const Json::exception&) {
          printed = "(failed)";
        }
        if (dumped != nullptr && printed != Schema_Json_GetJsonString(dumped.get())) __builtin_trap();
      }
    }
    UpdatePtr update(Schema_Json_LoadComponentUpdate(bundle, id, text.c_str()));
  }
  return 0;
}
