// Random entity queries through the conversion to the wire: constraint
// trees whose child pointers point anywhere in a small pool (cycles
// included), any types, counts and result types. The conversion must end,
// refuse what it cannot send, and what it accepts must serialise.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connection/entity_query_conversion.h"
#include "protocol/gen/system_command.pbio.h"

using namespace worker::c;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPool = 16;
  constexpr std::size_t kEntry = 6;  // type, child index, count, id bytes
  Worker_Constraint pool[kPool];
  std::memset(pool, 0, sizeof pool);
  if (size < 3) return 0;
  Worker_EntityQuery query{};
  query.result_type = data[0] % 4;
  const std::uint32_t ids[3] = {54, 55, 0xffffffffu};
  if (data[1] & 1) {
    query.snapshot_result_type_component_ids = ids;
    query.snapshot_result_type_component_id_count = data[1] % 4;
  }
  data += 2;
  size -= 2;
  for (std::size_t i = 0; i < kPool && size >= kEntry; ++i, data += kEntry, size -= kEntry) {
    Worker_Constraint& c = pool[i];
    c.constraint_type = data[0] % 8;
    Worker_Constraint* child = &pool[data[1] % kPool];
    const std::uint32_t count = data[2] % 4;
    // Arrays never run past the pool: a count beyond what is left is cut.
    const std::size_t room = kPool - static_cast<std::size_t>(child - pool);
    switch (c.constraint_type) {
      case WORKER_CONSTRAINT_TYPE_ENTITY_ID:
        c.constraint.entity_id_constraint.entity_id = static_cast<std::int64_t>(data[3]) - 128;
        break;
      case WORKER_CONSTRAINT_TYPE_COMPONENT:
        std::memcpy(&c.constraint.component_constraint.component_id, data + 3, 3);
        break;
      case WORKER_CONSTRAINT_TYPE_SPHERE:
        c.constraint.sphere_constraint = {data[3] * 1.0, data[4] * -1.0, 0.5, data[5] * 2.0};
        break;
      case WORKER_CONSTRAINT_TYPE_AND:
      case WORKER_CONSTRAINT_TYPE_OR:
        c.constraint.and_constraint.constraint_count = count < room ? count : static_cast<std::uint32_t>(room);
        c.constraint.and_constraint.constraints = (data[3] & 1) ? nullptr : child;
        break;
      case WORKER_CONSTRAINT_TYPE_NOT:
        c.constraint.not_constraint.constraint = (data[3] & 1) ? nullptr : child;
        break;
      default:
        break;
    }
  }
  query.constraint = pool[0];
  quendalith::pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::SystemCommandRequest> root;
  auto converted =
      quendalith::ConvertEntityQuery(query, root->add_entity_query_request().append_query());
  if (converted.ok() && !root->Serialize().ok()) __builtin_trap();
  return 0;
}
