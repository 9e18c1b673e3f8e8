/*
 * Cuts a message into numbered fragments and rebuilds it from fragments arriving in any order. The
 * splitter walks the data once and marks the fragment that reaches its end as last. The collector
 * copies accepted fragments into a map sorted by index, learns their count from the last one, and
 * joins them once that many are present. A finished message, or a fragment refused with an error,
 * empties it.
 */
#include "shunt/runtime/simple_fragmenter.h"

#include <algorithm>

#include "foundations/isprintf.h"

namespace quendalith::shunt::datagram {

qsl::vector<SimpleFragment> SimpleFragmenterSplitFragments(std::span<const std::uint8_t> data,
                                                           std::uint64_t max_size) {
  qsl::vector<SimpleFragment> fragments;
  std::size_t consumed = 0;
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t header = connection::FragmentHeaderSize(k);
    const std::size_t remaining = data.size() - consumed;
    // With no room beyond the header, the loop would add empty fragments forever. With 1-byte
    // headers, max_size 5 cuts 10 bytes into 4, 4 and 2.
    if (max_size < header || (max_size == header && remaining > 0)) return {};
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, max_size - header));
    fragments.push_back(SimpleFragment{false, k, data.subspan(consumed, take)});
    consumed += take;
    if (consumed == data.size()) {
      fragments.back().last = true;
      return fragments;
    }
  }
}

Result<result_detail::PlaceholderT, ErrorCode> SimpleDefragmenter::InputFragment(
    const SimpleFragment& fragment) {
  // The first copy of an index wins; a repeat is ignored whole, its last flag included.
  if (fragments_.contains(fragment.index)) return {};
  if (last_known_ && fragment.index >= fragment_count_) return {};
  const std::uint64_t size = fragment.data.size();
  // Only the lone fragment of an empty message carries no data, so a
  // message of at most max bytes has at most max fragments.
  if (size == 0 && !(fragment.index == 0 && fragment.last)) {
    Reset();
    return MakeError(ErrorCode::PAYLOAD, "empty negotiation fragment");
  }
  // The overhead on both sides cancels out: what counts is allocated_size_ + size against twice
  // the limit. One-byte fragments cost 33 each, so the default limit admits 63551 of them.
  if (fragment.index >= std::max<std::uint64_t>(max_message_size_, 1) ||
      data_size_ + size > max_message_size_ ||
      allocated_size_ + size + kPerFragmentOverhead > 2 * max_message_size_ + kPerFragmentOverhead) {
    Reset();
    return MakeError(ErrorCode::PAYLOAD,
                     qsl::isprintf("negotiation message larger than the limit of %lu bytes",
                              static_cast<unsigned long>(max_message_size_)));
  }
  if (fragment.last) {
    last_known_ = true;
    fragment_count_ = fragment.index + 1;
    // A later last fragment with a lower index shortens the message.
    for (auto it = fragments_.lower_bound(fragment_count_); it != fragments_.end();) {
      data_size_ -= it->second.size();
      it = fragments_.erase(it);
    }
  }
  fragments_.emplace(fragment.index,
                     qsl::vector<std::uint8_t>(fragment.data.begin(), fragment.data.end()));
  allocated_size_ += size + kPerFragmentOverhead;
  data_size_ += size;
  return {};
}

std::optional<qsl::vector<std::uint8_t>> SimpleDefragmenter::GetDefragmentedMessage() {
  // Stored indices are distinct and below fragment_count_ once the last is known, so an equal size
  // means none is missing. The count is then at least 1, which makes begin() valid below.
  if (!last_known_ || fragments_.size() < fragment_count_) return std::nullopt;
  std::size_t total = 0;
  for (const auto& [index, bytes] : fragments_) total += bytes.size();
  auto it = fragments_.begin();
  qsl::vector<std::uint8_t> message = std::move(it->second);
  message.reserve(total);
  for (++it; it != fragments_.end(); ++it) {
    message.insert(message.end(), it->second.begin(), it->second.end());
  }
  Reset();
  return message;
}

void SimpleDefragmenter::Reset() {
  allocated_size_ = 0;
  data_size_ = 0;
  last_known_ = false;
  fragment_count_ = 0;
  fragments_.clear();
}

}  // namespace quendalith::shunt::datagram
