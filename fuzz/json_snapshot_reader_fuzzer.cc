// JSON snapshot files of any content, read to the end against a bundle with
// every field type and a recursive type: entities are read or rejected one
// by one, never a crash, a hang or unbounded recursion. Each read must move
// on through the text, so the loop ends within one read per byte. And the
// reader (blocks, a tape, the library for the rest) reads exactly what the
// JSON library reads from a stream, error texts and resume points included.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "json_snapshot/testing/json_reference_reader.h"
#include "json_snapshot/json_snapshot_file.h"
#include "json_snapshot/testing/json.h"
#include "schema/bundle_handle.h"

using namespace quendalith::schema::json_testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Schema_Bundle* bundle = LoadTestBundle().release();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (FirstDifference(*bundle->bundle(), text, static_cast<int>(size) + 2) != -1) __builtin_trap();
  std::istringstream in(text);
  quendalith::JsonSnapshotReader reader(*bundle->bundle(), in);
  if (!reader.ReadHeader().ok()) __builtin_trap();
  std::size_t reads = 0;
  while (reader.HasNext()) {
    if (++reads > size + 1) __builtin_trap();  // a read that consumed nothing
    auto entity = reader.ReadEntity();
    if (!entity.ok()) {
      if (entity.error().code != quendalith::SnapshotStateCode::kInvalidData) __builtin_trap();
      continue;
    }
    if (entity->entity_id < 1) __builtin_trap();
    for (auto& [id, component] : entity->components) {
      if (component == nullptr) __builtin_trap();
      // What was read dumps again (its values are all of the bundle's types).
      JsonPtr dumped(Schema_Json_DumpComponentData(bundle, id, component.get()));
      (void)dumped;
    }
  }
  return 0;
}
