// What the runtime assigns a worker when its connection is made: its entity
// id, worker id, attributes (layers) and flags. The connection stack fills
// it; the op pipeline starts from it.
#ifndef QUENDALITH_PIPELINE_WORKER_CONFIGURATION_H_
#define QUENDALITH_PIPELINE_WORKER_CONFIGURATION_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "pipeline/flag_map.h"

namespace quendalith::shunt {

struct WorkerConfiguration {
  std::int64_t worker_entity_id = 0;
  qsl::string worker_id;
  qsl::vector<qsl::string> attributes;
  message_pipeline::FlagMap flags;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_PIPELINE_WORKER_CONFIGURATION_H_
