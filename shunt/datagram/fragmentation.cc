/*
 * Splits a message into at most 256 fragments of limited size and joins them again. Fragment puts
 * one byte in front of the payload, the number of fragments after the first; AddFragment reads it
 * and counts down to zero. Fragments carry no position, so those of one stream must arrive
 * complete and in order. Each stream has its own defragmenter, so streams may interleave.
 */
#include "shunt/datagram/fragmentation.h"

#include <algorithm>
#include <utility>

#include "foundations/isprintf.h"

namespace quendalith::shunt::protocol {

Result<std::optional<FragmentBuffer>, ErrorCode> MessageDefragmenter::AddFragment(
    FragmentBuffer fragment) {
  if (fragment.empty()) return std::optional<FragmentBuffer>{};
  // No count means that this fragment starts a message. A first byte of 2 announces two more,
  // which take the count to 1 and then 0.
  if (!expected_.has_value()) {
    expected_ = fragment[0];
    fragment.consume_front(1);
  } else {
    --*expected_;  // never 0 here: the fragment that brings it to 0 ends the payload
  }
  const std::uint64_t total = static_cast<std::uint64_t>(buffer_.size()) + fragment.size();
  // Dropping the count as well as the data makes the next fragment start a new message.
  if (total > max_message_size_) {
    expected_.reset();
    buffer_ = FragmentBuffer();
    return MakeError(ErrorCode::PAYLOAD,
                     qsl::isprintf("defragmented message of size %llu"
                                   "B exceeds maximum message size of %lluB",
                                   static_cast<unsigned long long>(total),
                                   static_cast<unsigned long long>(max_message_size_)));
  }
  if (buffer_.empty()) {
    buffer_ = std::move(fragment);
  } else {
    if (buffer_.back_room() < fragment.size()) {
      // Reserve once for the fragments announced (each as large as this
      // one), never past the maximum message size.
      const std::uint64_t estimate = std::min<std::uint64_t>(
          max_message_size_, total + static_cast<std::uint64_t>(fragment.size()) * *expected_);
      // With total = 2000, a fragment of 1000 and 3 to come, the estimate is 5000. It is never
      // below total, so this fragment always fits.
      buffer_.ensure_remaining_capacity_back_internal(
          static_cast<std::size_t>(estimate - buffer_.size()));
    }
    buffer_.append(fragment.data(), fragment.size());
  }
  if (*expected_ != 0) return std::optional<FragmentBuffer>{};
  expected_.reset();
  std::optional<FragmentBuffer> out(std::move(buffer_));
  buffer_ = FragmentBuffer();
  return out;
}

Fragmentation::Fragmentation(std::uint64_t max_fragment_size, std::uint64_t max_message_size,
                             std::uint64_t stream_count)
    : max_fragment_size_(max_fragment_size) {
  defragmenters_.reserve(static_cast<std::size_t>(stream_count));
  for (std::uint64_t i = 0; i < stream_count; ++i) defragmenters_.emplace_back(max_message_size);
}

Result<FragmentedSerializedMessage, ErrorCode> Fragmentation::Fragment(
    FragmentBuffer payload, std::uint64_t stream_index) const {
  const std::uint64_t n = max_fragment_size_;
  const std::uint64_t length = payload.size();
  // ceil((L + 1) / n) > 256, written so that nothing overflows.
  if (n == 0 || length / n >= 256) {
    return MakeError(ErrorCode::PAYLOAD, "outgoing message too large");
  }
  // The count byte is part of the length: for n = 1000, 1999 bytes give 2 fragments and 2000 give
  // 3, the last holding one byte.
  const std::uint64_t count = (length + 1 + n - 1) / n;
  if (count > 256) return MakeError(ErrorCode::PAYLOAD, "outgoing message too large");
  // Storing count - 1 lets 256 fit in a byte. An empty payload becomes the single byte 0, which
  // AddFragment returns as an empty message, not as nullopt.
  payload.push_front(static_cast<std::uint8_t>(count - 1));
  FragmentedSerializedMessage out;
  out.stream_index = stream_index;
  out.fragments.reserve(static_cast<std::size_t>(count));
  const auto piece = static_cast<std::size_t>(n);
  while (payload.size() > n) {
    FragmentBuffer fragment(kFragmentBufferFrontRoom, piece, qsl::initial_capacity_tag{});
    fragment.append(payload.data(), piece);
    out.fragments.push_back(std::move(fragment));
    payload.consume_front(piece);
  }
  out.fragments.push_back(std::move(payload));
  return out;
}

Result<std::optional<FragmentBuffer>, ErrorCode> Fragmentation::Defragment(
    FragmentBuffer fragment, std::uint64_t stream_index) {
  if (stream_index >= defragmenters_.size()) {
    return MakeError(ErrorCode::PAYLOAD, qsl::isprintf("fragment for unknown stream %llu",
                                                       static_cast<unsigned long long>(stream_index)));
  }
  return defragmenters_[static_cast<std::size_t>(stream_index)].AddFragment(std::move(fragment));
}

}  // namespace quendalith::shunt::protocol
