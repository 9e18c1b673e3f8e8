/*
 * Keeps a random share of the offered frames in a byte ring and hands them out as one contiguous
 * span. OfferFrame decides whether a frame stays, places it after the newest record and drops the
 * oldest ones in its way. GetTrainingData stops intake, joins the runs and clears the records. Its
 * span points into buffer_, so a caller must finish with it before Reset lets new frames overwrite
 * the bytes.
 */
#include "shunt/protocols/frame_sampler.h"

#include <algorithm>
#include <cstring>

namespace quendalith::shunt {

// Records hold raw pointers into buffer_, so it must not be resized after construction.
FrameSampler::FrameSampler(std::uint64_t sample_buffer_bytes, std::uint64_t samples_required,
                           std::uint64_t sample_limit, std::uint64_t seed)
    : samples_required_(samples_required),
      sample_limit_(sample_limit),
      buffer_(static_cast<std::size_t>(sample_buffer_bytes), 0),
      max_records_(static_cast<std::size_t>(5 * samples_required)),
      generator_(seed) {}

void FrameSampler::DropOldest() { records_.pop_front(); }

void FrameSampler::OfferFrame(std::span<const std::uint8_t> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!accepting_) return;
  const std::uint64_t seen = samples_seen_.fetch_add(1) + 1;
  std::uint64_t size = frame.size();
  if (sample_limit_ != 0) size = std::min(size, sample_limit_);
  if (size == 0 || size > buffer_.size() || max_records_ == 0) return;
  // The first samples_required_ frames pass without a draw; later ones stay with odds
  // samples_required_ / seen. With 100 required, the 400th frame has one chance in four.
  if (seen > samples_required_ && distribution_(generator_) >= static_cast<float>(samples_required_) /
                                                                  static_cast<float>(seen)) {
    return;
  }
  std::uint8_t* const start = buffer_.data();
  std::uint8_t* p = records_.empty() ? start : records_.back().data + records_.back().size;
  if (p + size > start + buffer_.size()) {
    // Wrap: the run behind the newest record is cut off by the ring's end.
    while (!records_.empty() && records_.front().data >= p) DropOldest();
    p = start;
  }
  // The ranges are half-open, so a record starting exactly at p + size stays. In a ring of 100
  // with 40-byte records at 0 and 40, another 40 bytes wrap to 0 and drop only the first.
  while (!records_.empty() && records_.front().data < p + size &&
         p < records_.front().data + records_.front().size) {
    DropOldest();
  }
  if (records_.size() >= max_records_) DropOldest();
  std::memcpy(p, frame.data(), static_cast<std::size_t>(size));
  records_.push_back({p, size});
  ++samples_kept_;
}

void FrameSampler::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  samples_seen_.store(0);
  samples_kept_ = 0;
  accepting_ = true;
}

FrameSampler::TrainingData FrameSampler::GetTrainingData() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
  }
  TrainingData out;
  if (records_.empty()) return out;
  std::uint8_t* const first = records_.front().data;
  std::uint8_t* const end = records_.back().data + records_.back().size;
  // Records keep their order: those of the older run lie at or after first.
  auto wrap = std::partition_point(records_.begin(), records_.end(),
                                   [first](const Record& r) { return r.data >= first; });
  out.sample_sizes.reserve(records_.size());
  if (wrap == records_.end()) {
    out.samples = {first, static_cast<std::size_t>(end - first)};
    for (const Record& r : records_) out.sample_sizes.push_back(r.size);
  } else {
    const auto& before = *std::prev(wrap);
    std::uint8_t* const older_end = before.data + before.size;
    std::uint8_t* const newer_start = wrap->data;
    const std::size_t l1 = static_cast<std::size_t>(older_end - first);
    const std::size_t l2 = static_cast<std::size_t>(end - newer_start);
    std::uint8_t* joined;
    // The newer run ends at or before first, so either move stays inside the buffer, though source
    // and target may overlap. With older bytes in [30, 90) and newer in [0, 20), the newer move to
    // 10 and the span is 80 bytes from there.
    if (l1 < l2) {
      std::memmove(end, first, l1);
      joined = newer_start;
    } else {
      std::memmove(first - l2, newer_start, l2);
      joined = first - l2;
    }
    out.samples = {joined, l1 + l2};
    for (auto it = wrap; it != records_.end(); ++it) out.sample_sizes.push_back(it->size);
    for (auto it = records_.begin(); it != wrap; ++it) out.sample_sizes.push_back(it->size);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  return out;
}

std::size_t FrameSampler::record_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

bool FrameSampler::accepting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepting_;
}

}  // namespace quendalith::shunt
