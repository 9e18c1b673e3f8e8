// Credit-based flow control over a reliable, ordered connection.
//
// Each message carries a flow-control header in front of its body:
//
//   1 bit   credit present
//   30 bits credit (only when present): bytes the receiver's application has
//           taken, in units of its window / 16, modulo 2^30
//   1 bit   payload follows
//   rest    zero
//
// So a header is 1 byte (0x40: no credit, payload) or a 4-byte big-endian
// word 0x80000000 | credit << 1 | payload (credit 5 with payload: 80 00 00 0B).
// A header with neither credit nor payload is invalid; credit without
// payload is a standalone credit message.
//
// Byte counters wrap modulo window * 2^26 so that bytes / (window / 16) is a
// 30-bit credit. The sender sends while its bytes in flight stay within the
// peer's window past the peer's last credit (one message may overshoot). The
// receiver sends a standalone credit when its application has taken a
// quarter of the window since the last credit it reported.
//
// Not thread-safe: owned by one protocol, called under its connection lock.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_FLOW_CONTROL_H_
#define QUENDALITH_SHUNT_PROTOCOLS_FLOW_CONTROL_H_

#include <libdivide.h>

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/metric_impl.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/ring_queue.h"
#include "foundations/small_devector.h"
#include "shunt/protocols/wire_codec.h"
#include "shunt/runtime/received_blocks.h"

namespace quendalith {
class InternalMetrics;
}

namespace quendalith::shunt::protocol {

template <unsigned UnitsLog2, unsigned CreditBits>
struct FlowControlTraits {
  static constexpr std::uint64_t kUnitsPerWindow = std::uint64_t{1} << UnitsLog2;
  static constexpr unsigned kUnitsLog2 = UnitsLog2;
  static constexpr unsigned kCreditBits = CreditBits;
  static constexpr std::uint64_t kCreditModulus = std::uint64_t{1} << CreditBits;
  static constexpr std::uint64_t kWindowMultiplier = std::uint64_t{1} << (CreditBits - UnitsLog2);
};

using DefaultFlowControlTraits = FlowControlTraits<4, 30>;

struct FlowControlParameters {
  std::uint32_t local_window_bytes = 262144;
  std::uint32_t remote_window_bytes = 262144;
};

template <typename Traits>
struct FlowControlHeaderT {
  std::optional<std::uint32_t> credit;
  bool payload = false;

  template <typename V>
  void take(V& v) {
    wire::UnalignedBits<1, bool> present{credit.has_value()};
    present.take(v);
    if (present.value) {
      wire::UnalignedBits<Traits::kCreditBits, std::uint32_t> value{credit.value_or(0)};
      value.take(v);
      if constexpr (V::kReading) credit = value.value;
    } else if constexpr (V::kReading) {
      credit.reset();
    }
    wire::UnalignedBits<1, bool> flag{payload};
    flag.take(v);
    if constexpr (V::kReading) payload = flag.value;
  }
};

using FlowControlHeader = FlowControlHeaderT<DefaultFlowControlTraits>;

// Metric group tag.
struct FlowControlMetrics;

namespace detail {
void EnableFlowControlMetrics(InternalMetrics& metrics);
void UpdateFlowControlMetrics(InternalMetrics& metrics, std::uint32_t local_available,
                              std::uint32_t remote_available);
}  // namespace detail

inline constexpr std::string_view kFlowControlDecodeError = "failed to decode flow control message";
inline constexpr std::string_view kFlowControlOverrunError =
    "the peer sent more data than it is permitted to - this is either due to a buggy "
    "implementation, a misconfigured peer or a malicious peer";

class FlowControl {
 public:
  using Traits = DefaultFlowControlTraits;
  using Buffer = qsl::small_devector<std::uint8_t>;

  // Windows of 0 or above 4294967280 bytes are clamped into range.
  FlowControl(const FlowControlParameters& parameters, InternalMetrics& metrics);

  // Where the blocks of received payloads go once their last message was
  // taken (and no view into them is out), instead of being freed: the
  // connection's, for its next copies. Null (the default) frees them.
  void set_received_blocks(connection::ReceivedBlocks* blocks) { received_blocks_ = blocks; }

  // Calls send(header, payload) once and returns true when there is credit;
  // returns false without calling it otherwise.
  template <typename SendFn>
  bool Send(std::span<const std::uint8_t> payload, SendFn&& send) {
    const std::uint64_t available = RemoteAvailable();
    if (available == 0 || available > remote_window_) return false;
    std::uint8_t four[4];
    std::span<const std::uint8_t> header = MakeDataHeader(four);
    send(header, payload);
    bytes_sent_ = AddModulo(bytes_sent_, payload.size(), remote_modulus_);
    if (payload.size() > largest_sent_) largest_sent_ = payload.size();
    UpdateGaugeMetrics();
    return true;
  }

  // Parses and strips the header, applies credit, queues the payload.
  // With `update_gauges` false a successful call leaves the window gauges
  // to the caller, who updates them once after a run of messages.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> InputMessage(
      Buffer message, bool update_gauges = true);
  // The same for a message held elsewhere: the header is read in place and
  // only the payload is copied, into a block of its own that starts with
  // it (the copy's stores then never hold up this thread's next reads).
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> InputMessageCopy(
      std::span<const std::uint8_t> message, bool update_gauges = true);
  // InputMessage for each of `messages` in order, which lie in order in
  // one region of memory (a received payload): their payloads are queued
  // in place in `chunk`, which holds that region already (when it starts
  // at `messages[0]`'s region) or else gets one copy of it. One block and
  // one copy per run instead of per message; each payload is copied out
  // into a block of its own when it is received. Stops at the first
  // failure, as single calls would (the messages before it stay queued).
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> InputMessagesInChunk(
      std::span<const std::span<const std::uint8_t>> messages, Buffer chunk,
      bool update_gauges = true);

  // The oldest payload; may first emit a standalone credit through
  // send_credit(header, empty payload).
  template <typename SendCredit>
  std::optional<Buffer> Receive(SendCredit&& send_credit) {
    if (queue_.empty()) return std::nullopt;
    Buffer payload = TakeFront();
    Consumed(payload.size(), send_credit);
    UpdateGaugeMetrics();
    return payload;
  }

  // As Receive, but the payload is a view that stays valid until
  // ReleaseViews: no block of its own and no copy. Credit and gauges move
  // exactly as for Receive.
  template <typename SendCredit>
  std::optional<std::span<const std::uint8_t>> ReceiveView(SendCredit&& send_credit) {
    if (queue_.empty()) return std::nullopt;
    const std::span<const std::uint8_t> payload = TakeFrontView();
    Consumed(payload.size(), send_credit);
    UpdateGaugeMetrics();
    return payload;
  }
  // As ReceiveView for up to `max` payloads, appended to `out` in order;
  // how many. Ends early after a payload whose taking sent a credit, so the
  // caller can see whether that send failed. Credits go exactly as one
  // ReceiveView per payload sends them; the gauges are set once.
  template <typename Out, typename SendCredit>
  std::size_t ReceiveViews(Out& out, std::size_t max, SendCredit&& send_credit) {
    std::size_t taken = 0;
    while (taken < max && !queue_.empty()) {
      const std::span<const std::uint8_t> payload = TakeFrontViewInline();
      out.push_back(payload);
      ++taken;
      if (Consumed(payload.size(), send_credit)) break;
    }
    if (taken != 0) UpdateGaugeMetrics();
    return taken;
  }
  // Frees (or hands to the received blocks) what the views handed out so
  // far lie in (those still queued stay); they must no longer be used.
  void ReleaseViews();

  std::size_t ReceiveQueueSize() const { return queue_.size(); }
  void UpdateGaugeMetrics() const;

  std::uint32_t local_window() const { return local_window_; }
  std::uint32_t remote_window() const { return remote_window_; }

  static std::uint32_t RoundWindow(std::uint32_t window);

 private:
  // (counter + n) % modulus for a counter below the modulus, without a
  // division for the usual n below the modulus.
  static std::uint64_t AddModulo(std::uint64_t counter, std::uint64_t n, std::uint64_t modulus) {
    if (n >= modulus) n %= modulus;
    const std::uint64_t sum = counter + n;
    return sum >= modulus ? sum - modulus : sum;
  }
  // Parses the header at the front of `message` and applies its credit;
  // the header's length (0 with an error on a bad header).
  Result<std::size_t, ErrorCode> TakeHeader(std::span<const std::uint8_t> message,
                                            bool& payload);
  // A queued payload: `size` bytes at `data` in the oldest chunk of
  // `chunks_` (`in_chunk`), or its own buffer, the front of `owned_`. The
  // chunk goes once its last queued payload (`ends_chunk`) is taken. Small,
  // so that a run's entries share lines: the receiving thread reads them
  // right after the network thread wrote them.
  struct Queued {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool in_chunk = false;
    bool ends_chunk = false;
  };
  // Queues a payload of `size` bytes (`owned` holds it unless it lies in a
  // chunk); the overrun error when it overflows the window.
  Result<result_detail::PlaceholderT, ErrorCode> QueuePayload(Queued queued, Buffer owned,
                                                              std::size_t size, bool update_gauges);
  // Queued payloads are written by the network thread and taken on
  // another: the entry this many places behind the front is asked for as
  // one is taken, so that its miss overlaps the taker's work on the
  // messages before (some lines ahead: an entry is a third of a line).
  static constexpr std::size_t kTakeAhead = 8;
  void PrefetchAhead() const;
  // Pops the oldest payload, copied out when it lies in a chunk.
  Buffer TakeFront();
  // Pops the oldest payload as a view; what it lies in is kept (retired_)
  // until ReleaseViews.
  std::span<const std::uint8_t> TakeFrontView();
  // The same, inline for the usual payload: one in a chunk, not its last.
  std::span<const std::uint8_t> TakeFrontViewInline() {
    const Queued& front = queue_.front();
    if (!front.in_chunk || front.ends_chunk) return TakeFrontView();
    if (queue_.size() > kTakeAhead) PrefetchForRead(&queue_[kTakeAhead]);
    const std::span<const std::uint8_t> view(front.data, front.size);
    views_out_ = true;
    queue_.pop_front();
    return view;
  }
  // A chunk's last payload was taken: the chunk goes, or waits in retired_
  // while views may still point into it.
  void DropFrontChunk();
  // A block no payload lies in any more: to received_blocks_, or freed.
  void Recycle(Buffer block);
  // Counts `size` bytes as taken by the application; emits a standalone
  // credit once a quarter window was taken since the last one (then true).
  template <typename SendCredit>
  bool Consumed(std::size_t size, SendCredit& send_credit) {
    bytes_queued_ -= size;
    bytes_consumed_ = AddModulo(bytes_consumed_, size, local_modulus_);
    const std::uint64_t c = CreditValue();
    if (((c - last_credit_sent_) % Traits::kCreditModulus) > 3) {
      last_credit_sent_ = c;
      std::uint8_t four[4];
      send_credit(EncodeCredit(four, static_cast<std::uint32_t>(c), false),
                  std::span<const std::uint8_t>());
      return true;
    }
    return false;
  }
  std::uint64_t CreditValue() const {
    // bytes_consumed_ < window * 2^26, so * 16 stays far below 2^64.
    return (bytes_consumed_ * Traits::kUnitsPerWindow) / local_divider_;
  }
  std::uint64_t RemoteAvailable() const;
  std::span<const std::uint8_t> MakeDataHeader(std::uint8_t (&four)[4]);
  static std::span<const std::uint8_t> EncodeCredit(std::uint8_t (&four)[4], std::uint32_t credit,
                                                    bool payload);

  std::uint32_t local_window_;
  std::uint32_t remote_window_;
  libdivide::divider<std::uint64_t, libdivide::BRANCHFREE> local_divider_;
  std::uint64_t local_modulus_;
  std::uint64_t remote_modulus_;
  InternalMetrics& metrics_;
  // The window gauges, looked up once: they are set for every message.
  quendalith::detail::GaugeMetricImpl<unsigned long>* local_gauge_;
  quendalith::detail::GaugeMetricImpl<unsigned long>* remote_gauge_;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_consumed_ = 0;
  std::uint64_t last_credit_sent_ = 0;
  std::uint64_t peer_consumed_ = 0;
  std::uint64_t largest_sent_ = 0;
  std::uint64_t largest_received_ = 0;
  // A ring: the network thread fills it and the receiving thread drains
  // it, and neither frees the other's blocks.
  RingQueue<Queued> queue_;
  // The buffers of the queued payloads that are not in a chunk, in order.
  qsl::deque<Buffer> owned_;
  // Blocks of received payloads that queued payloads lie in, oldest first.
  qsl::deque<Buffer> chunks_;
  // Blocks that views handed out since the last ReleaseViews lie in, and
  // whether any view is out.
  qsl::vector<Buffer> retired_;
  bool views_out_ = false;
  connection::ReceivedBlocks* received_blocks_ = nullptr;
  // The thread that input payloads last, as ThisThreadTag gives it.
  const void* input_thread_ = nullptr;
  std::uint64_t bytes_queued_ = 0;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_FLOW_CONTROL_H_
