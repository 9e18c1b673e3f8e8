/*
 * Runs the polling, training and waiting loop of the trainer thread. Polling and retraining waits
 * go through one helper that reports a stop, and a stop request reaches it through WakeUp, whose
 * mutex guards the flag. The sampler supplies the data, and the outcome leaves through the
 * callback, called on this thread without that mutex held.
 */
#include "shunt/protocols/dictionary_scheduler.h"

#include <chrono>
#include <new>

namespace quendalith::shunt {
namespace {

class SystemClock final : public TrainingClock {
 public:
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t period_ms,
               const bool& stop_requested) override {
    // The deadline is fixed once, so a spurious wake-up does not lengthen the wait.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(period_ms);
    cv.wait_until(lock, deadline, [&] { return stop_requested; });
  }
};

struct WakeUp {
  bool stop_requested = false;
  std::mutex mutex;
  std::condition_variable cv;
};

}  // namespace

TrainingClock& SystemTrainingClock() {
  static SystemClock clock;
  return clock;
}

std::uint32_t NextDictionaryId(std::uint32_t previous) {
  return previous == 0 || previous >= 255 ? 2 : previous + 1;
}

void RunScheduledDictionaryTraining(qsl::stop_token stop, DictionaryTrainingParameters parameters,
                                    FrameSampler* sampler, DictionaryTrainingCallback callback,
                                    TrainingClock* clock) {
  TrainingClock& waits = clock != nullptr ? *clock : SystemTrainingClock();
  WakeUp wake;
  qsl::stop_callback on_stop(stop, [&wake] {
    // Setting the flag under the mutex keeps the request from falling between a waiter's check of
    // the flag and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(wake.mutex);
    wake.stop_requested = true;
    wake.cv.notify_all();
  });
  // True when stop was requested during the wait.
  auto wait = [&](std::uint64_t period_ms) {
    std::unique_lock<std::mutex> lock(wake.mutex);
    if (wake.stop_requested) return true;
    waits.WaitFor(lock, wake.cv, period_ms, wake.stop_requested);
    return wake.stop_requested;
  };
  auto train_once = [&] {
    // Nothing above this thread catches: a round without memory is skipped
    // as a failed one is, and the connection keeps the dictionary it has.
    try {
      FrameSampler::TrainingData data = sampler->GetTrainingData();
      // The id advances before Train, so a failed training uses one up too: a failure with 2 is
      // followed by 3.
      parameters.training.dictionary_id = NextDictionaryId(parameters.training.dictionary_id);
      auto result =
          compression::ZstdDictionary::Train(parameters.training, data.samples, data.sample_sizes);
      sampler->Reset();
      data.sample_sizes = {};
      callback(std::move(result));
    } catch (const std::bad_alloc&) {
    }
  };

  parameters.training.dictionary_id = 0;
  // With a requirement of 0 the body never runs and the first training starts without a wait.
  while (sampler->SamplesSeen() < sampler->SamplesRequired()) {
    if (wait(parameters.sampling_poll_period_ms)) return;
  }
  train_once();
  for (;;) {
    if (wait(parameters.retraining_period_ms)) return;
    train_once();
  }
}

}  // namespace quendalith::shunt
