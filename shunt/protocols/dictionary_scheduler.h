// RunScheduledDictionaryTraining: the body of the dictionary trainer thread.
//
// It waits until the sampler has seen samples_required frames (checking
// every sampling_poll_period_ms), trains once, then trains again every
// retraining_period_ms on whatever the sampler holds, until stop is
// requested. Each training takes the sampler's data, trains with the next
// dictionary id (2, 3, ..., 255, 2, ...: 0 and 1 are never used), resets the
// sampler and hands the result to the callback. A stop request wakes every
// wait at once; a training in progress finishes first.
//
// Waits run on a TrainingClock: the system clock by default, a test clock
// in tests.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_SCHEDULER_H_
#define QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_SCHEDULER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundations/function.h"
#include "foundations/jthread.h"
#include "foundations/result.h"
#include "shunt/protocols/frame_sampler.h"
#include "shunt/protocols/zstd_compression.h"

namespace quendalith::shunt {

struct DictionaryTrainingParameters {
  std::uint64_t retraining_period_ms = 0;
  std::uint64_t sampling_poll_period_ms = 0;
  compression::ZstdDictionary::TrainingParameters training;
};

class TrainingClock {
 public:
  virtual ~TrainingClock() = default;
  // With lock held on cv's mutex: waits until stop_requested is true or
  // period_ms have passed; spurious wake-ups wait again.
  virtual void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::uint64_t period_ms, const bool& stop_requested) = 0;
};

// The system (wall) clock.
TrainingClock& SystemTrainingClock();

using DictionaryTrainingCallback = qsl::unique_function<void(Result<compression::ZstdDictionary>)>;

void RunScheduledDictionaryTraining(qsl::stop_token stop, DictionaryTrainingParameters parameters,
                                    FrameSampler* sampler, DictionaryTrainingCallback callback,
                                    TrainingClock* clock = nullptr);

// The id after previous: 2 after 0 or 255, else previous + 1.
std::uint32_t NextDictionaryId(std::uint32_t previous);

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_SCHEDULER_H_
