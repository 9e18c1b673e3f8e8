// JSON text of any shape loaded as component data, an update and an object
// of a test bundle that has every field type, including a recursive type:
// it must fail cleanly, never crash or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_snapshot/json_test_support.h"

using namespace quendalith::schema::json_testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Schema_Bundle* bundle = LoadTestBundle().release();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::uint32_t id : {kAllComponent, kPlainComponent, kNodeComponent}) {
    DataPtr loaded(Schema_Json_LoadComponentData(bundle, id, text.c_str()));
    if (loaded != nullptr) {
      JsonPtr dumped(Schema_Json_DumpComponentData(bundle, id, loaded.get()));
    }
    UpdatePtr update(Schema_Json_LoadComponentUpdate(bundle, id, text.c_str()));
  }
  return 0;
}
