// FlexibleSequence: a sequence of elements (bytes in this library) made of
// segments in order. A segment either views memory owned elsewhere, which
// must outlive the sequence, or spans a vector the sequence owns: adding an
// owned segment moves the vector in, so its elements are never copied.
//
// Moving a sequence keeps every span valid (the owned vectors move their
// heap buffers); copying is not offered. Not thread-safe.
#ifndef QUENDALITH_FOUNDATIONS_FLEXIBLE_SEQUENCE_H_
#define QUENDALITH_FOUNDATIONS_FLEXIBLE_SEQUENCE_H_

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "foundations/qsl_containers.h"

namespace quendalith {

template <typename T>
class FlexibleSequence {
  static_assert(std::is_trivially_copyable_v<T>, "segments are joined with memcpy");

 public:
  using storage_t = qsl::vector<T>;
  using segment_t = std::span<const T>;

  FlexibleSequence() = default;
  FlexibleSequence(FlexibleSequence&&) noexcept = default;
  FlexibleSequence& operator=(FlexibleSequence&&) noexcept = default;
  FlexibleSequence(const FlexibleSequence&) = delete;
  FlexibleSequence& operator=(const FlexibleSequence&) = delete;

  // Appends a segment that owns `storage`'s elements.
  void AddOwned(storage_t&& storage) {
    storages_.emplace_back(std::move(storage));
    const storage_t& owned = *storages_.back();
    segments_.emplace_back(owned.data(), owned.size());
  }

  // Appends a segment that views `view`; the caller keeps it alive.
  void AddView(segment_t view) {
    storages_.emplace_back(std::nullopt);
    segments_.push_back(view);
  }

  const qsl::vector<segment_t>& segments() const { return segments_; }
  std::size_t segment_count() const { return segments_.size(); }
  bool has_segments() const { return !segments_.empty(); }
  // Whether segment i is owned by the sequence.
  bool IsOwned(std::size_t i) const { return storages_[i].has_value(); }

  // Total number of elements over all segments.
  std::size_t size() const {
    std::size_t total = 0;
    for (const segment_t& s : segments_) total += s.size();
    return total;
  }

  // Writes every segment in order to `out`, which holds size() elements.
  void CopyTo(T* out) const {
    for (const segment_t& s : segments_) {
      if (!s.empty()) std::memcpy(out, s.data(), s.size_bytes());
      out += s.size();
    }
  }

  // One contiguous run of all elements. A single owned segment is moved out
  // instead of copied; the sequence is left without segments then.
  storage_t Join() && {
    if (segments_.size() == 1 && storages_[0].has_value()) {
      storage_t out = std::move(*storages_[0]);
      Clear();
      return out;
    }
    return Joined();
  }

  // A contiguous copy of all elements; the sequence is unchanged.
  storage_t Joined() const {
    storage_t out(size());
    CopyTo(out.data());
    return out;
  }

  void Clear() {
    segments_.clear();
    storages_.clear();
  }

 private:
  qsl::vector<segment_t> segments_;
  qsl::vector<std::optional<storage_t>> storages_;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_FLEXIBLE_SEQUENCE_H_
