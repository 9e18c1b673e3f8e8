// Fragments of one oversized shove packet, sent one per datagram.
//
// Every fragment starts with a fragment_header, then its bytes to the end:
//   message_id varint (64-bit), message_length varint (32-bit),
//   offset varint (32-bit).
// Message 1 of 3000 bytes cut at 1000: 01 B8 17 00 + 996 bytes, then
// 01 B8 17 E4 07 + 995 bytes, ...
//
// The fragmenter cuts one message at a time, a fragment when asked; message
// ids start at 1 and only grow. The defragmenter rebuilds one message at a
// time; a fragment of a newer message replaces an unfinished one.
// Duplicated, stale and post-completion fragments are normal on datagrams:
// they are dropped, counted and reported as not accepted (the engine then
// does not acknowledge them, so the sender packs the ops again if they were
// needed). Memory follows the data that arrived, never the length a
// fragment announces: received bytes go to one growing store, the message
// is laid out once it is complete. The covered ranges sit in an ordered
// map, so each fragment costs O(log n) however many gaps are open, and the
// pieces are bounded in number (kMaxPieces plus one per 64 bytes of the
// message), so tiny fragments cannot multiply the bookkeeping.
//
// Both belong to one engine and run on its thread.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_FRAGMENTATION_H_
#define QUENDALITH_SHUNT_PROTOCOLS_FRAGMENTATION_H_

#include <cstdint>
#include <optional>
#include <utility>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/protocols/wire_codec.h"

namespace quendalith::shunt::protocol {

// Front room of every fragment: its packet header goes there.
inline constexpr std::size_t kFragmentFrontRoom = 3 + 2 * 255;

struct fragment_header {
  wire::VarintU<std::uint64_t> message_id;
  wire::VarintU<std::uint32_t> message_length;
  wire::VarintU<std::uint32_t> offset;

  template <typename V>
  void take(V& v) {
    message_id.take(v);
    message_length.take(v);
    offset.take(v);
  }
};

class fragmenter {
 public:
  using Bytes = qsl::small_devector<std::uint8_t>;

  // Errors "Fragmentation already in progress" (the message is dropped) and,
  // for 4 GiB or more, "Message too large".
  [[nodiscard]] Result<> start(Bytes message);
  bool has_data() const { return message_.has_value(); }
  std::uint64_t get_message_id() const { return message_id_; }
  // The next fragment, header included, at most limit bytes in all.
  [[nodiscard]] Result<Bytes> get_fragment(std::uint64_t limit);
  // Drops the message in progress when it is message_id.
  void abandon(std::uint64_t message_id);

 private:
  std::optional<Bytes> message_;
  std::uint64_t message_id_ = 0;
  std::size_t next_offset_ = 0;
};

class defragmenter {
 public:
  using Bytes = qsl::small_devector<std::uint8_t>;

  explicit defragmenter(std::uint64_t max_message_size) : max_message_size_(max_message_size) {}

  // True when the fragment joined the message being rebuilt; false when it
  // was dropped as a duplicate, stale or late one. Errors for malformed
  // fragments.
  [[nodiscard]] Result<bool> received_fragment(Bytes payload);
  // The complete message, once; nothing while a gap remains.
  std::optional<Bytes> get_message();
  [[nodiscard]] Result<> add_segment(std::pair<std::uint64_t, std::uint64_t> segment);

  std::uint64_t message_id() const { return message_id_; }
  bool in_progress() const { return in_progress_; }
  std::uint64_t dropped_fragments() const { return dropped_; }
  // Bytes held for the message being rebuilt.
  std::size_t buffered_bytes() const { return store_.size(); }
  std::size_t piece_count() const { return pieces_.size(); }

  static constexpr std::size_t kMaxPieces = 65536;

 private:
  struct Piece {
    std::uint64_t offset;  // in the message
    std::uint64_t at;      // in store_
    std::uint64_t length;
  };

  // The range lies within the segments received already.
  bool Covered(std::uint64_t begin, std::uint64_t end) const;
  void Reset();

  std::uint64_t message_id_ = 0;
  bool in_progress_ = false;
  std::uint64_t message_length_ = 0;
  // Covered ranges [begin, end), merged when they touch.
  qsl::map<std::uint64_t, std::uint64_t> segments_;
  qsl::vector<std::uint8_t> store_;
  qsl::vector<Piece> pieces_;
  std::uint64_t max_message_size_;
  std::uint64_t dropped_ = 0;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_FRAGMENTATION_H_
