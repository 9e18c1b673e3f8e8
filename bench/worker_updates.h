// The component update the worker benchmarks send through the C API: one
// bytes field (field 1) holding a payload, no loopback.
#ifndef QUENDALITH_BENCH_WORKER_UPDATES_H_
#define QUENDALITH_BENCH_WORKER_UPDATES_H_

#include <cstdint>
#include <string>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

namespace quendalith::bench {

inline void SendBytesUpdate(worker::c::Worker_Connection* connection, std::int64_t entity,
                            std::uint32_t component, const std::string& payload) {
  using namespace worker::c;  // NOLINT: the C API, as a worker calls it
  Worker_ComponentUpdate update{};
  update.component_id = component;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddBytes(Schema_GetComponentUpdateFields(update.schema_type), 1,
                  reinterpret_cast<const std::uint8_t*>(payload.data()),
                  static_cast<std::uint32_t>(payload.size()));
  Worker_UpdateParameters no_loopback{};
  no_loopback.loopback = WORKER_COMPONENT_UPDATE_LOOPBACK_NONE;
  Worker_Connection_SendComponentUpdate(connection, entity, &update, &no_loopback);
}

// `count` of them, then the flush (the anchors write at once; without it a
// batch would wait for the upstream flush delay).
inline void SendBytesUpdates(worker::c::Worker_Connection* connection, int count,
                             std::int64_t entity, std::uint32_t component,
                             const std::string& payload) {
  for (int i = 0; i < count; ++i) SendBytesUpdate(connection, entity, component, payload);
  worker::c::Worker_Connection_Alpha_Flush(connection);
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_WORKER_UPDATES_H_
