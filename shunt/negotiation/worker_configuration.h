// What the runtime assigns a worker when its connection is made: the
// negotiation response carries it to the client, and the op pipeline starts
// from it. A plain value owning copies of all its text.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_WORKER_CONFIGURATION_H_
#define QUENDALITH_SHUNT_NEGOTIATION_WORKER_CONFIGURATION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith::shunt {

// Hashes library strings as their characters.
struct WorkerFlagHash {
  std::size_t operator()(const qsl::string& text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

struct WorkerConfiguration {
  std::int64_t worker_entity_id = 0;
  qsl::string worker_id;
  // The worker's layers (attributes), in order.
  qsl::vector<qsl::string> worker_layers;
  // Flag name to value.
  qsl::unordered_map<qsl::string, qsl::string, WorkerFlagHash> worker_flags;
  bool operator==(const WorkerConfiguration&) const = default;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_NEGOTIATION_WORKER_CONFIGURATION_H_
