// DictionaryCoordinator: owns the frame sampler, the dictionary store and,
// when training parameters are given, the trainer thread, and logs each
// training's outcome under "(NetStatus)".
//
// Without parameters it is inert: no thread, a sampler without a buffer, an
// empty store. With parameters the trainer thread starts at construction
// (no affinity mask); the destructor requests stop, which wakes the trainer
// at once, and joins it before any member goes. The logger must outlive the
// coordinator.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_COORDINATOR_H_
#define QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_COORDINATOR_H_

#include <cstdint>
#include <optional>

#include "foundations/jthread.h"
#include "shunt/protocols/dictionary_scheduler.h"
#include "shunt/protocols/dictionary_store.h"
#include "shunt/protocols/frame_sampler.h"

namespace quendalith::logging {
class Logger;
}

namespace quendalith::shunt {

struct TrainedCompressionParameters {
  std::uint64_t sample_buffer_bytes = 0;
  std::uint64_t sample_limit = 0;
  std::uint32_t samples_required = 0;
  std::uint32_t sampling_poll_period_ms = 0;
  std::uint32_t retraining_period_ms = 0;
  std::int32_t level = 3;
  std::uint64_t dictionary_capacity = 0;
};

class DictionaryCoordinator {
 public:
  // clock: the trainer's waits (tests); the system clock when null.
  DictionaryCoordinator(const std::optional<TrainedCompressionParameters>& parameters,
                        const logging::Logger& logger, TrainingClock* clock = nullptr);
  ~DictionaryCoordinator();
  DictionaryCoordinator(const DictionaryCoordinator&) = delete;
  DictionaryCoordinator& operator=(const DictionaryCoordinator&) = delete;

  FrameSampler& sampler() { return sampler_; }
  const DictionaryStore& store() const { return store_; }
  bool trainer_running() const { return trainer_.joinable(); }

 private:
  void OnTrained(Result<compression::ZstdDictionary> result);

  const logging::Logger& logger_;
  FrameSampler sampler_;
  DictionaryStore store_;
  qsl::jthread trainer_;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_COORDINATOR_H_
