// Cutting a message into numbered fragments for a transport whose payload
// is smaller than the message, and joining them again on the other side.
// Fragments travel as connection messages (connection_message.h); the
// negotiation exchange is their only user.
#ifndef QUENDALITH_SHUNT_RUNTIME_SIMPLE_FRAGMENTER_H_
#define QUENDALITH_SHUNT_RUNTIME_SIMPLE_FRAGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/runtime/connection_message.h"

namespace quendalith::shunt::datagram {

// Cuts `data` into fragments whose encoding (index byte, LEB128 index
// continuation, data) takes at most `max_size` bytes each; every fragment
// but the last is full. The spans borrow `data`. An empty vector means no
// fragment fits (max_size below one fragment header, or equal to it while
// data remains). Empty data gives one empty last fragment.
qsl::vector<SimpleFragment> SimpleFragmenterSplitFragments(std::span<const std::uint8_t> data,
                                                           std::uint64_t max_size);

// Collects fragments in any order, with duplicates, until every index from
// 0 to the last fragment's is present.
//
// Bounded: the joined message may hold at most `max_message_size` bytes and
// the bytes accounted to stored fragments (data plus 32 per fragment) at most
// twice that; a fragment that would pass either bound, whose index could not
// belong to a message of that size, or that is empty without being the
// whole (empty) message is refused with a PAYLOAD error and everything
// stored is dropped, so a peer cannot make the collector grow.
class SimpleDefragmenter {
 public:
  static constexpr std::uint64_t kDefaultMaxMessageSize = 1048576;
  static constexpr std::uint64_t kPerFragmentOverhead = 32;

  explicit SimpleDefragmenter(std::uint64_t max_message_size = kDefaultMaxMessageSize)
      : max_message_size_(max_message_size) {}

  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> InputFragment(
      const SimpleFragment& fragment);
  // The joined message once complete (then the collector starts afresh), or
  // nothing while fragments are missing.
  std::optional<qsl::vector<std::uint8_t>> GetDefragmentedMessage();

  std::uint64_t current_allocated_size() const { return allocated_size_; }
  std::uint64_t max_message_size() const { return max_message_size_; }

 private:
  void Reset();

  std::uint64_t max_message_size_;
  std::uint64_t allocated_size_ = 0;
  std::uint64_t data_size_ = 0;  // data bytes of the fragments kept
  bool last_known_ = false;
  std::uint64_t fragment_count_ = 0;
  qsl::map<std::uint64_t, qsl::vector<std::uint8_t>> fragments_;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_SIMPLE_FRAGMENTER_H_
