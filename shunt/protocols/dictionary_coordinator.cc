/*
 * Wires the sampler, the trainer thread and the store together. RunScheduledDictionaryTraining
 * reads the sampled frames on the trainer thread and passes each result to OnTrained on that same
 * thread. OnTrained puts a success in the store, where other threads can pick it up, and leaves
 * the store as it was on a failure.
 */
#include "shunt/protocols/dictionary_coordinator.h"

#include <memory>
#include <random>

#include "foundations/logger.h"
#include "foundations/qsl_allocator.h"

namespace quendalith::shunt {
namespace {

std::uint64_t RandomSeed() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

}  // namespace

DictionaryCoordinator::DictionaryCoordinator(const std::optional<TrainedCompressionParameters>& parameters,
                                             const logging::Logger& logger, TrainingClock* clock)
    : logger_(logger),
      sampler_(parameters ? parameters->sample_buffer_bytes : 0, parameters ? parameters->samples_required : 0,
               parameters ? parameters->sample_limit : 0, RandomSeed()) {
  if (!parameters.has_value()) return;
  DictionaryTrainingParameters training;
  training.retraining_period_ms = parameters->retraining_period_ms;
  training.sampling_poll_period_ms = parameters->sampling_poll_period_ms;
  training.training = {0, parameters->level, parameters->dictionary_capacity};
  // Started last, when sampler_, store_ and logger_ are initialised: with samples_required at 0
  // the thread trains without polling and may call OnTrained before this constructor returns.
  trainer_ = qsl::jthread(
      [](qsl::stop_token stop, DictionaryTrainingParameters p, FrameSampler* sampler,
         DictionaryCoordinator* self, TrainingClock* waits) {
        RunScheduledDictionaryTraining(
            std::move(stop), p, sampler,
            [self](Result<compression::ZstdDictionary> result) { self->OnTrained(std::move(result)); },
            waits);
      },
      training, &sampler_, this, clock);
}

DictionaryCoordinator::~DictionaryCoordinator() {
  if (trainer_.joinable()) {
    // The request must come before the join: the trainer's loop has no other normal end, so join
    // would not return.
    trainer_.request_stop();
    trainer_.join();
  }
}

void DictionaryCoordinator::OnTrained(Result<compression::ZstdDictionary> result) {
  const logging::Categories category(logging::Category::kNetStatus);
  if (!result.ok()) {
    logger_.Log(category, logging::Level::kError, "dictionary training failed, " + result.message());
    return;
  }
  logger_.Log(category, logging::Level::kInfo, "trained new dictionary");
  store_.SetDictionary(std::allocate_shared<compression::ZstdDictionary>(
      qsl::allocator<compression::ZstdDictionary>(), std::move(*result)));
}

}  // namespace quendalith::shunt
