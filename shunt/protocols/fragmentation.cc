/*
 * Cuts one message at a time into fragments that each carry message id, total length and offset,
 * and puts such fragments back together in whatever order they arrive. On the sending side,
 * start() takes the message and repeated get_fragment() calls walk through it until the last byte
 * is out. On the receiving side, received_fragment() appends payloads to one store and tracks the
 * covered byte ranges, and get_message() builds the result once those ranges have merged into one.
 */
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

// The offset advances only after the header was written, so a failed call leaves the position
// unchanged. Taking the last bytes clears message_, which lets start() accept the next message.
Result<fragmenter::Bytes> fragmenter::get_fragment(std::uint64_t limit) {
  if (!message_.has_value()) return MakeError("No fragmentation in progress");
  fragment_header header;
  header.message_id.value = message_id_;
  header.message_length.value = static_cast<std::uint32_t>(message_->size());
  header.offset.value = static_cast<std::uint32_t>(next_offset_);
  auto h = wire::compute_size(header);
  if (!h.ok()) return h.forward_error();
  // Guarantees room for at least one payload byte and keeps limit - *h from wrapping below zero.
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

// An id other than the current one is ignored, so a late call for an earlier message cannot drop
// the one in progress.
void fragmenter::abandon(std::uint64_t message_id) {
  if (message_id == message_id_) message_.reset();
}

// Leaves message_id_ alone, since received_fragment() needs it to recognise late fragments.
void defragmenter::Reset() {
  segments_.clear();
  pieces_.clear();
  store_.clear();
  store_.shrink_to_fit();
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
  // Checked before the id is adopted, so an oversized newcomer does not displace a partly received
  // message.
  if (length > max_message_size_) return MakeError("Message too large");
  // A newer id discards whatever was gathered for the older message.
  if (id > message_id_) {
    message_id_ = id;
    Reset();
    in_progress_ = true;
    message_length_ = length;
  }
  if (length != message_length_) return MakeError("Received invalid fragment size");
  if (offset + d > message_length_) return MakeError("Invalid fragment size");
  // With [0, 40) held, [10, 30) is dropped here as a repeat, while [30, 50) goes on and fails in
  // add_segment() as a partial overlap.
  if (d != 0 && Covered(offset, offset + d)) {
    ++dropped_;
    return false;
  }
  if (pieces_.size() >= kMaxPieces + message_length_ / 64) return MakeError("Too many fragments");
  auto added = add_segment({offset, offset + d});
  if (!added.ok()) return added.forward_error();
  // Records the store position before the insert below moves the end.
  pieces_.push_back({offset, store_.size(), d});
  store_.insert(store_.end(), payload.data(), payload.data() + d);
  return true;
}

bool defragmenter::Covered(std::uint64_t begin, std::uint64_t end) const {
  auto after = segments_.upper_bound(begin);
  if (after == segments_.begin()) return false;
  const auto& [b, e] = *std::prev(after);
  return b <= begin && end <= e;
}

// Keeps segments_ disjoint and merges neighbours that touch: with [0, 10) and [20, 30) held,
// adding [10, 20) leaves just [0, 30).
Result<> defragmenter::add_segment(std::pair<std::uint64_t, std::uint64_t> segment) {
  const auto [b, e] = segment;
  if (b >= e) return MakeError("Empty segment");
  auto after = segments_.lower_bound(b);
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
    // The map is keyed by segment start, so growing downwards means erasing and reinserting; the
    // end is read before the iterator dies.
    const std::uint64_t end = after->second;
    segments_.erase(after);
    segments_.emplace(b, end);
  } else {
    segments_.emplace(b, e);
  }
  return {};
}

std::optional<defragmenter::Bytes> defragmenter::get_message() {
  if (!in_progress_ || segments_.size() != 1 || segments_.begin()->first != 0 ||
      segments_.begin()->second != message_length_) {
    return std::nullopt;
  }
  // With message_id_ kept, further copies of this message's fragments now count as dropped.
  in_progress_ = false;
  Bytes out(0, static_cast<std::size_t>(message_length_), qsl::initial_capacity_tag{});
  out.resize(static_cast<std::size_t>(message_length_));
  // Pieces lie in the store in arrival order; each offset puts its bytes in place.
  for (const Piece& p : pieces_) {
    std::memcpy(out.data() + p.offset, store_.data() + p.at, static_cast<std::size_t>(p.length));
  }
  Reset();
  return out;
}

}  // namespace quendalith::shunt::protocol
