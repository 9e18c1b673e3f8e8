// The worker identity the runtime assigns when a connection is made: its
// entity id, worker id, layers (attributes, in the order received) and the
// flags at connect time. A plain value; header-only so that the negotiation
// codec can fill one without linking the runtime.
#ifndef QUENDALITH_SHUNT_RUNTIME_WORKER_CONFIGURATION_H_
#define QUENDALITH_SHUNT_RUNTIME_WORKER_CONFIGURATION_H_

#include <cstdint>
#include <functional>

#include "foundations/qsl_containers.h"
#include "foundations/string_hash.h"

namespace quendalith::shunt {

// Flag name to value, hashed with the library's string hash so that it
// iterates like every other flag map of the library.
using WorkerFlagMap =
    qsl::unordered_map<qsl::string, qsl::string, qsl::string_hash, std::equal_to<>>;

struct WorkerConfiguration {
  WorkerConfiguration() = default;
  WorkerConfiguration(const WorkerConfiguration&) = default;
  WorkerConfiguration& operator=(const WorkerConfiguration&) = default;
  // A move empties the source's id, layers and flags and keeps its entity id.
  WorkerConfiguration(WorkerConfiguration&& other) noexcept
      : worker_entity_id(other.worker_entity_id),
        worker_id(std::move(other.worker_id)),
        worker_layers(std::move(other.worker_layers)),
        worker_flags(std::move(other.worker_flags)) {
    other.Clear();
  }
  WorkerConfiguration& operator=(WorkerConfiguration&& other) noexcept {
    if (this != &other) {
      worker_entity_id = other.worker_entity_id;
      worker_id = std::move(other.worker_id);
      worker_layers = std::move(other.worker_layers);
      worker_flags = std::move(other.worker_flags);
      other.Clear();
    }
    return *this;
  }

  friend bool operator==(const WorkerConfiguration&, const WorkerConfiguration&) = default;

  std::int64_t worker_entity_id = 0;  // 0 when the runtime sends none
  qsl::string worker_id;
  qsl::vector<qsl::string> worker_layers;
  WorkerFlagMap worker_flags;

 private:
  void Clear() {
    worker_id.clear();
    worker_layers.clear();
    worker_flags.clear();
  }
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_RUNTIME_WORKER_CONFIGURATION_H_
