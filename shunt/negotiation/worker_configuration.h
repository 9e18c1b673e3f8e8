// What the runtime assigns a worker when its connection is made: the
// negotiation response carries it to the client, and the op pipeline starts
// from it. A plain value owning copies of all its text.
//
// The flag map hashes names with the library's string hash, like every
// other flag map of the library, so that flags come out in the same order
// wherever they are listed. A move leaves the source's id, layers and flags
// empty and its entity id unchanged.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_WORKER_CONFIGURATION_H_
#define QUENDALITH_SHUNT_NEGOTIATION_WORKER_CONFIGURATION_H_

#include <cstdint>
#include <functional>

#include "foundations/qsl_containers.h"
#include "foundations/string_hash.h"

namespace quendalith::shunt {

using WorkerFlagMap =
    qsl::unordered_map<qsl::string, qsl::string, qsl::string_hash, std::equal_to<>>;

struct WorkerConfiguration {
  WorkerConfiguration() = default;
  WorkerConfiguration(const WorkerConfiguration&) = default;
  WorkerConfiguration& operator=(const WorkerConfiguration&) = default;
  WorkerConfiguration(WorkerConfiguration&& other) noexcept
      : worker_entity_id(other.worker_entity_id),
        worker_id(std::move(other.worker_id)),
        worker_layers(std::move(other.worker_layers)),
        worker_flags(std::move(other.worker_flags)) {
    other.ClearTexts();
  }
  WorkerConfiguration& operator=(WorkerConfiguration&& other) noexcept {
    if (this != &other) {
      worker_entity_id = other.worker_entity_id;
      worker_id = std::move(other.worker_id);
      worker_layers = std::move(other.worker_layers);
      worker_flags = std::move(other.worker_flags);
      other.ClearTexts();
    }
    return *this;
  }
  bool operator==(const WorkerConfiguration&) const = default;

  std::int64_t worker_entity_id = 0;  // 0 when the runtime sends none
  qsl::string worker_id;
  // The worker's layers (attributes), in order.
  qsl::vector<qsl::string> worker_layers;
  // Flag name to value.
  WorkerFlagMap worker_flags;

 private:
  void ClearTexts() {
    worker_id.clear();
    worker_layers.clear();
    worker_flags.clear();
  }
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_NEGOTIATION_WORKER_CONFIGURATION_H_
