// FrameSampler: sampled frames kept in one preallocated byte ring, for
// dictionary training.
//
// Ring layout: records (pointer, size) oldest first; their bytes form one
// run, or two: a newer run from the buffer's start that ends before the
// older run's first byte. OfferFrame writes after the newest record, or
// from the buffer's start when the frame does not fit there, dropping the
// oldest records it overwrites; it keeps at most 5 x samples_required
// records. GetTrainingData joins the runs in place (one move of the shorter
// run) into one span, newer samples first.
//
// Threads: OfferFrame, Reset and GetTrainingData may run on any thread; the
// mutex guards the records, `accepting` and the counters; SamplesSeen reads
// an atomic. Once GetTrainingData has set accepting to false nothing changes
// the records or the bytes until Reset, so the trainer reads them unlocked.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_FRAME_SAMPLER_H_
#define QUENDALITH_SHUNT_PROTOCOLS_FRAME_SAMPLER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>

#include "foundations/qsl_containers.h"

namespace quendalith::shunt {

class FrameSampler {
 public:
  struct TrainingData {
    std::span<const std::uint8_t> samples;
    qsl::vector<std::uint64_t> sample_sizes;
  };

  FrameSampler(std::uint64_t sample_buffer_bytes, std::uint64_t samples_required,
               std::uint64_t sample_limit, std::uint64_t seed);
  FrameSampler(const FrameSampler&) = delete;
  FrameSampler& operator=(const FrameSampler&) = delete;

  std::uint64_t SamplesSeen() const { return samples_seen_.load(); }
  std::uint64_t SamplesRequired() const { return samples_required_; }

  // Counts the frame and, while accepting, keeps (up to sample_limit bytes
  // of) it: every frame until samples_required were seen, then a random
  // share that keeps the ring spread over the whole period.
  void OfferFrame(std::span<const std::uint8_t> frame);
  void Reset();
  TrainingData GetTrainingData();

  std::size_t record_count() const;
  bool accepting() const;

 private:
  struct Record {
    std::uint8_t* data;
    std::uint64_t size;
  };

  void DropOldest();

  const std::uint64_t samples_required_;
  const std::uint64_t sample_limit_;
  qsl::vector<std::uint8_t> buffer_;
  qsl::deque<Record> records_;
  std::size_t max_records_;
  mutable std::mutex mutex_;
  std::mt19937_64 generator_;
  std::uniform_real_distribution<float> distribution_{0.0f, 1.0f};
  std::atomic<std::uint64_t> samples_seen_{0};
  std::uint64_t samples_kept_ = 0;
  bool accepting_ = true;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_PROTOCOLS_FRAME_SAMPLER_H_
