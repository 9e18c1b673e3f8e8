// What the pipeline starts from: the worker's identity and flags as the
// runtime assigned them when the connection was made. The connection fills
// it from the networking stack's worker configuration (the fields match).
#ifndef QUENDALITH_PIPELINE_INITIAL_CONFIGURATION_H_
#define QUENDALITH_PIPELINE_INITIAL_CONFIGURATION_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "pipeline/flag_map.h"

namespace quendalith::message_pipeline {

struct InitialConfiguration {
  std::int64_t worker_entity_id = 0;
  qsl::string worker_id;
  // The worker's attributes (layers), in order.
  qsl::vector<qsl::string> worker_layers;
  FlagMap worker_flags;
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_INITIAL_CONFIGURATION_H_
