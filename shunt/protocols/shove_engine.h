// shove_protocol: the engine of the shove protocol.
//
// Application messages become numbered ops. Every update (at most one
// packet per 16 ms) packs pending ops into one packet that fits the payload
// MTU, compressed when that is smaller (compressing_packetizer), or, when a
// single op is too large, sends the packet as fragments. Received packet ids
// ride back as acknowledgements on the next packet. A packet is lost when
// its retransmission timer (RFC 6298 estimate, doubled on every expiry up
// to the maximum RTO) runs out or when a packet sent two places later is
// acknowledged; its ops, never the packet, go back to the front of the
// pending ops. The receiver merges every packet's op state into a replica
// and hands ops out exactly once, in op-id order.
//
// Packet layout and payload types: a packet_header then the body; type 0
// carries an op_queue_state (or its zstd frame, or nothing: acknowledgements
// only), type 1 a fragment of a complete type-0 packet without acks. Any
// received type but 1 is taken as 0.
//
// Guards beyond the plain scheme: a packet id is never reused while a packet
// of that id is in flight; only ops below the oldest unacknowledged op +
// kOpWindow are sent, and the replica holds nothing beyond head + kOpWindow;
// decompression and reassembly are bounded by the message limit plus the
// framing headroom.
//
// Time is the coarse monotonic clock in ms, given by the owner. No locks:
// the owner runs everything on the thread that drives its connection.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_SHOVE_ENGINE_H_
#define QUENDALITH_SHUNT_PROTOCOLS_SHOVE_ENGINE_H_

#include <bitset>
#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/protocols/fragmentation.h"
#include "shunt/protocols/op_queue.h"
#include "shunt/protocols/packetizer.h"
#include "shunt/protocols/shove_packet.h"
#include "shunt/protocols/zstd_compression.h"
#include "shunt/runtime/connection_message.h"

namespace quendalith::shunt::protocol {

// Ops a replica holds above its head; the sender never runs further ahead.
inline constexpr std::uint64_t kOpWindow = 65536;
// Bytes a single op's packet adds around it: inner packet header and the
// state's varints. Decompression and reassembly allow that much beyond the
// message limit.
inline constexpr std::uint64_t kShoveFramingHeadroom = 64;

struct Timing {
  struct in_flight_packet {
    std::uint32_t packet_id = 0;
    bool acked = false;
    bool lost = false;
  };
  struct probe {
    std::int64_t send_time = 0;
    std::uint32_t packet_id = 0;
  };

  double initial_rto_ms = 200;
  double min_rto_ms = 20;
  double max_rto_ms = 60000;
  double clock_granularity_ms = 1000.0 / 60.0;
  double rto_ms = 200;
  std::optional<double> srtt_ms;
  std::optional<double> rttvar_ms;
  std::int64_t timer_rto_ms = 200;
  std::int64_t send_interval_ms = 16;
  qsl::deque<in_flight_packet> in_flight;
  std::optional<probe> rtt_probe;
  std::int64_t next_send_time = 0;
  std::optional<std::int64_t> retransmission_deadline;
  std::int64_t reorder_threshold = 1;

  // One RTT sample of r ms.
  void sample(double r);
  // The timer ran out: double the timer's RTO, never beyond max_rto_ms.
  void back_off();
};

class shove_protocol {
 public:
  using Bytes = qsl::small_devector<std::uint8_t>;
  using Op = crdt::Queue::Item;
  using EngineResult = Result<result_detail::PlaceholderT, ErrorCode>;
  using SendPacket = qsl::unique_function<void(Bytes, connection::PayloadType)>;
  using Deliver = qsl::unique_function<void(Bytes)>;
  using ScheduleUpdate = qsl::unique_function<void(std::int64_t)>;

  struct packet {
    Bytes bytes;
    bool reliable = false;
    bool fragment = false;
  };

  struct fragmented_packet {
    qsl::vector<Op> ops;
    std::int32_t fragments_in_flight = 0;
  };

  // max_message_size: the largest message; bodies and reassembled packets
  // may exceed it by kShoveFramingHeadroom. metrics must outlive the engine.
  shove_protocol(std::uint64_t payload_mtu, InternalMetrics* metrics, std::uint64_t max_message_size);
  shove_protocol(const shove_protocol&) = delete;
  shove_protocol& operator=(const shove_protocol&) = delete;

  void set_callables(SendPacket send_packet, Deliver deliver, ScheduleUpdate schedule_update);

  // Numbers the op and leaves it for the next update.
  void queue_op(Bytes bytes);
  [[nodiscard]] EngineResult Update(std::int64_t now);
  [[nodiscard]] EngineResult InputPayload(Bytes payload, connection::PayloadType type,
                                          std::int64_t now);
  // may_carry_ops false: acknowledgements only (the id is still in flight).
  [[nodiscard]] Result<packet, ErrorCode> make_packet(packet_id id, std::uint64_t limit,
                                                      bool may_carry_ops = true);
  [[nodiscard]] EngineResult handle_message(Bytes body, const packet_header& header);

  static Result<Bytes> serialize(const crdt::Queue::State& state) { return shove::serialize(state); }
  static Result<crdt::Queue::State> deserialize(std::span<const std::uint8_t> bytes) {
    return shove::deserialize(bytes);
  }

  const Timing& timing() const { return timing_; }
  Timing& timing() { return timing_; }
  std::size_t pending_op_count() const { return pending_ops_.size(); }
  // The pending ops are in strictly rising op-id order (the window check
  // relies on it).
  bool pending_ops_ordered() const;
  std::uint64_t next_op_id() const { return send_queue_.tail(); }
  // Lowest op id not yet known to have arrived.
  std::uint64_t oldest_unacknowledged_op() const { return acked_base_; }
  std::uint64_t delivered_op_count() const { return receive_queue_.head(); }
  packet_id next_packet_id() const { return next_packet_id_; }
  void set_next_packet_id(packet_id id) { next_packet_id_ = id; }
  const defragmenter& reassembly() const { return defragmenter_; }
  std::size_t acks_waiting() const { return acks_to_send_.size(); }
  double ratio_estimate() const { return packetizer_.ratio_estimate(); }

 private:
  // The packetizer's view of pending_ops: each fill restarts from the front.
  struct op_source {
    struct Start {
      bool set = false;
    };
    shove_protocol* engine;
    Start start;
    std::size_t taken = 0;
    [[nodiscard]] Result<Bytes> fill(std::uint64_t limit);
    qsl::vector<Op> finalize();
  };

  Result<packet, ErrorCode> SendFragment(packet_header& header, std::uint64_t budget);
  Result<packet, ErrorCode> Finish(packet_header& header, Bytes body, bool fragment,
                                   bool reliable);
  void Requeue(qsl::vector<Op>&& ops);
  void RequeuePacket(std::uint32_t id);
  void MarkDelivered(const qsl::vector<Op>& ops);
  void Acknowledge(std::uint32_t id, std::int64_t now);
  void PopInFlight();

  Timing timing_;
  std::uint64_t payload_mtu_;
  std::uint64_t max_message_size_;
  qsl::unordered_map<std::uint16_t, qsl::vector<Op>> sent_ops_;
  qsl::unordered_set<std::uint16_t> acks_to_send_;
  compression::ZstdCompression compression_;
  compressing_packetizer<compression::ZstdCompression> packetizer_;
  crdt::Queue send_queue_{false};
  crdt::Queue receive_queue_{true, kOpWindow};
  // Sorted by op id: new ops go to the back, requeued ones (older) in place.
  qsl::deque<Op> pending_ops_;
  SendPacket send_packet_;
  Deliver deliver_;
  ScheduleUpdate schedule_update_;
  packet_id next_packet_id_ = 0;
  fragmenter fragmenter_;
  defragmenter defragmenter_;
  qsl::unordered_map<std::uint16_t, std::uint64_t> fragment_packets_;
  qsl::unordered_map<std::uint64_t, fragmented_packet> fragmented_packets_;
  // Packet ids present in timing_.in_flight.
  std::bitset<kPacketIdModulus> ids_in_flight_;
  // Delivery flags of op ids from acked_base_ up: 1 once acknowledged.
  std::uint64_t acked_base_ = 0;
  qsl::deque<std::uint8_t> acked_flags_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_SHOVE_ENGINE_H_
