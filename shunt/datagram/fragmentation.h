// Splits payloads into fragments that each fit one KCP message, and
// reassembles them per stream. A KCP stream is reliable and ordered, so a
// fragment carries no sequence number:
//   first fragment:   u8 F (further fragments, 0..255), then payload bytes
//   further fragments: payload bytes only
// With a maximum fragment size of n, every fragment but the last holds
// exactly n bytes (the first counting its header byte) and the last 1..n.
// A payload of L bytes travels as ceil((L + 1) / n) fragments, so at most
// 256 * n - 1 bytes fit. Example, n = 4, payload "abcdefg" (7 bytes, two
// fragments): 01 61 62 63, then 64 65 66 67.
//
// Reassembly is bounded by the maximum message size before any byte is
// appended, and the buffer is reserved once, from the announced count,
// never beyond that size. Errors carry ErrorCode::PAYLOAD.
//
// No threads: the KCP connection protocol calls it, one caller at a time.
#ifndef QUENDALITH_SHUNT_DATAGRAM_FRAGMENTATION_H_
#define QUENDALITH_SHUNT_DATAGRAM_FRAGMENTATION_H_

#include <cstdint>
#include <optional>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt::protocol {

using FragmentBuffer = qsl::small_devector<std::uint8_t>;

// Front room of the fragments cut from a payload: lower layers put their
// headers there in place.
inline constexpr std::size_t kFragmentBufferFrontRoom = 256;

struct FragmentedSerializedMessage {
  std::uint64_t stream_index = 0;
  qsl::vector<FragmentBuffer> fragments;  // in sending order
};

class MessageDefragmenter {
 public:
  explicit MessageDefragmenter(std::uint64_t max_message_size)
      : max_message_size_(max_message_size) {}

  // The complete payload when this fragment ends one, nothing while more
  // are expected (or for an empty fragment, which is ignored). A payload
  // beyond the maximum message size fails and the reassembly is dropped.
  [[nodiscard]] Result<std::optional<FragmentBuffer>, ErrorCode> AddFragment(
      FragmentBuffer fragment);

  bool reassembling() const { return expected_.has_value(); }

 private:
  std::uint64_t max_message_size_;
  std::optional<std::uint8_t> expected_;
  FragmentBuffer buffer_;
};

class Fragmentation {
 public:
  // max_fragment_size: the largest KCP message of a stream (Kcp::MaxMessageSize()).
  Fragmentation(std::uint64_t max_fragment_size, std::uint64_t max_message_size,
                std::uint64_t stream_count);

  // Fails with "outgoing message too large" when more than 256 fragments
  // would be needed.
  [[nodiscard]] Result<FragmentedSerializedMessage, ErrorCode> Fragment(FragmentBuffer payload,
                                                                        std::uint64_t stream_index) const;
  // As MessageDefragmenter::AddFragment, on that stream's reassembly.
  [[nodiscard]] Result<std::optional<FragmentBuffer>, ErrorCode> Defragment(
      FragmentBuffer fragment, std::uint64_t stream_index);

  std::uint64_t max_fragment_size() const { return max_fragment_size_; }
  std::uint64_t stream_count() const { return defragmenters_.size(); }

 private:
  std::uint64_t max_fragment_size_;
  qsl::vector<MessageDefragmenter> defragmenters_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_FRAGMENTATION_H_
