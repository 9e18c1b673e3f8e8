#include "shunt/protocols/fragmentation.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace quendalith::shunt::protocol {

Result<> fragmenter::start(Bytes message) {
  if (message_.has_value()) return MakeError("Fragmentation already in progress");
  // message_length travels as a 32-bit value.
  if (message.size() > std::numeric_limits<std::uint32_t>::max()) return MakeError("Message too large");
  ++message_id_;
  message_ = std::move(message);
  next_offset_ = 0;
  return {};
}

Result<fragmenter::Bytes> fragmenter::get_fragment(std::uint64_t limit) {
  if (!message_.has_value()) return MakeError("No fragmentation in progress");
  fragment_header header;
  header.message_id.value = message_id_;
  header.message_length.value = static_cast<std::uint32_t>(message_->size());
  header.offset.value = static_cast<std::uint32_t>(next_offset_);
  auto h = wire::compute_size(header);
  if (!h.ok()) return h.forward_error();
  if (*h >= limit) return MakeError("Fragmentation size limit too small");
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit - *h, message_->size() - next_offset_));
  Bytes fragment(kFragmentFrontRoom, static_cast<std::size_t>(*h) + n, qsl::initial_capacity_tag{});
  auto written = wire::append(fragment, header);
  if (!written.ok()) return written.forward_error();
  fragment.append(message_->data() + next_offset_, n);
  next_offset_ += n;
  if (next_offset_ >= message_->size()) message_.reset();
  return fragment;
}

void fragmenter::abandon(std::uint64_t message_id) {
  if (message_id == message_id_) message_.reset();
}

Result<bool> defragmenter::received_fragment(Bytes payload) {
  auto header = wire::consume<fragment_header>(payload);
  if (!header.ok()) return header.forward_error("Failed to deserialize fragment");
  const std::uint64_t id = header->message_id.value;
  const std::uint64_t length = header->message_length.value;
  const std::uint64_t offset = header->offset.value;
  const std::uint64_t d = payload.size();
  if (id < message_id_ || (id == message_id_ && !in_progress_)) {
    // Late, or a copy of a fragment of a message already handed out.
    ++dropped_;
    return false;
  }
  if (length > max_message_size_) return MakeError("Message too large");
  if (id > message_id_) {
    message_id_ = id;
    buffer_.emplace();
    segments_.clear();
    in_progress_ = true;
    message_length_ = length;
  }
  if (length != message_length_) return MakeError("Received invalid fragment size");
  if (offset + d > message_length_) return MakeError("Invalid fragment size");
  if (d != 0 && Covered(offset, offset + d)) {
    ++dropped_;
    return false;
  }
  auto added = add_segment({offset, offset + d});
  if (!added.ok()) return added.forward_error();
  // Grow only as far as the data reaches; the limit was checked above.
  if (buffer_->size() < offset + d) buffer_->resize(static_cast<std::size_t>(offset + d));
  std::memcpy(buffer_->data() + offset, payload.data(), static_cast<std::size_t>(d));
  return true;
}

bool defragmenter::Covered(std::uint64_t begin, std::uint64_t end) const {
  for (const auto& [b, e] : segments_) {
    if (b <= begin && end <= e) return true;
  }
  return false;
}

Result<> defragmenter::add_segment(std::pair<std::uint64_t, std::uint64_t> segment) {
  const auto [b, e] = segment;
  if (b >= e) return MakeError("Empty segment");
  auto after = std::lower_bound(segments_.begin(), segments_.end(), segment,
                                [](const auto& s, const auto& v) { return s.first < v.first; });
  const bool has_before = after != segments_.begin();
  const bool has_after = after != segments_.end();
  if (has_before && b < std::prev(after)->second) return MakeError("Invalid fragment");
  if (has_after && after->first < e) return MakeError("Invalid fragment");
  const bool touches_before = has_before && std::prev(after)->second == b;
  const bool touches_after = has_after && after->first == e;
  if (touches_before && touches_after) {
    std::prev(after)->second = after->second;
    segments_.erase(after);
  } else if (touches_before) {
    std::prev(after)->second = e;
  } else if (touches_after) {
    after->first = b;
  } else {
    segments_.insert(after, segment);
  }
  return {};
}

std::optional<defragmenter::Bytes> defragmenter::get_message() {
  if (!in_progress_ || segments_.size() != 1 || segments_[0].first != 0 ||
      segments_[0].second != message_length_) {
    return std::nullopt;
  }
  in_progress_ = false;
  segments_.clear();
  Bytes out = std::move(*buffer_);
  buffer_.reset();
  return out;
}

}  // namespace quendalith::shunt::protocol
