/*
 * Carries one ordered sequence of ops over datagrams that may be lost or reordered. queue_op
 * numbers ops into pending_ops_; Update packs a run of them into a packet, or into fragments when
 * one op is too big, and keeps them under the packet id until an ack or a loss settles them. Lost
 * ops return to pending_ops_ and travel again in a packet with a new id. InputPayload handles the
 * peer's acks, then merges the body into receive_queue_, which feeds deliver_. Set the callables
 * before the first Update, as a packet built without send_packet_ still counts as in flight.
 */
#include "shunt/protocols/shove_engine.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quendalith::shunt::protocol {
namespace {

constexpr connection::PayloadType kPacketType = 0;
constexpr connection::PayloadType kFragmentType = 1;
constexpr std::size_t kMaxAcks = 255;
// Room kept for the body when acknowledgements crowd a small packet.
constexpr std::uint64_t kMinBodyBudget = 32;

ErrorT<ErrorCode> PayloadError(std::string_view message) {
  return MakeError(ErrorCode::PAYLOAD, message);
}

compression::ZstdCompression::Parameters CompressionParameters() {
  compression::ZstdCompression::Parameters p;
  p.level = 3;
  p.compression_memory_bytes = 4194304;
  p.decompression_memory_bytes = 4194304;
  return p;
}

}  // namespace

// Smooths the round-trip time as TCP does. A first r of 100 gives srtt 100, rttvar 50 and rto 300;
// a following r of 60 gives rttvar 0.75 * 50 + 0.25 * 40 = 47.5, srtt 95 and rto 285, before the
// limits and with a small clock granularity.
void Timing::sample(double r) {
  if (!srtt_ms.has_value()) {
    srtt_ms = r;
    rttvar_ms = r / 2;
  } else {
    // Has to come before srtt_ms changes, as the deviation is measured from the old average.
    rttvar_ms = 0.75 * *rttvar_ms + 0.25 * std::fabs(*srtt_ms - r);
    srtt_ms = 0.875 * *srtt_ms + 0.125 * r;
  }
  rto_ms = *srtt_ms + std::max(clock_granularity_ms, 4 * *rttvar_ms);
  rto_ms = std::min(std::max(rto_ms, min_rto_ms), max_rto_ms);
  // Overwrites a value doubled by back_off, so a fresh sample ends the back-off.
  timer_rto_ms = static_cast<std::int64_t>(rto_ms);
}

// Doubles only the timer and leaves rto_ms alone. With a cap of 1000, 400 becomes 800 and 600
// becomes 1000.
void Timing::back_off() {
  const auto cap = static_cast<std::int64_t>(max_rto_ms);
  timer_rto_ms = timer_rto_ms > cap / 2 ? cap : timer_rto_ms * 2;
}

shove_protocol::shove_protocol(std::uint64_t payload_mtu, InternalMetrics* metrics,
                               std::uint64_t max_message_size)
    : payload_mtu_(payload_mtu),
      max_message_size_(max_message_size),
      compression_(compression::ZstdCompression::Mode::kFrame, CompressionParameters()),
      packetizer_(&compression_, metrics, max_message_size),
      defragmenter_(max_message_size + kShoveFramingHeadroom) {}

void shove_protocol::set_callables(SendPacket send_packet, Deliver deliver,
                                   ScheduleUpdate schedule_update) {
  send_packet_ = std::move(send_packet);
  deliver_ = std::move(deliver);
  schedule_update_ = std::move(schedule_update);
}

// acked_flags_ gets one slot per op, which MarkDelivered finds as op_id - acked_base_, so the
// pushes must stay paired. Ids must rise, so that adding at the back keeps pending_ops_ sorted.
void shove_protocol::queue_op(Bytes bytes) {
  const std::uint64_t id = send_queue_.push({});
  pending_ops_.push_back({id, std::move(bytes)});
  acked_flags_.push_back(0);
}

// ---- packing -----------------------------------------------------------------

Result<shove_protocol::Bytes> shove_protocol::op_source::fill(std::uint64_t limit) {
  auto& pending = engine->pending_ops_;
  std::size_t window = pending.size();
  // A repeated fill takes at least one op fewer than the last, so that asking again makes
  // progress: after five, at most four. A single op cannot be reduced.
  if (start.set) {
    if (taken > 1) window = taken - 1;
  } else {
    start.set = true;
  }
  std::uint64_t tail = 0;
  std::uint64_t items_size = 0;
  std::size_t k = 0;
  for (; k < window; ++k) {
    const Op& op = pending[k];
    // Sorted, so every later op lies beyond the peer's window too.
    if (op.op_id >= engine->acked_base_ && op.op_id - engine->acked_base_ >= kOpWindow) break;
    const std::uint64_t new_tail = std::max(tail, op.op_id + 1);
    // The tail is one past the highest op id and its encoding may grow with it, so the size is
    // worked out anew for each candidate.
    const std::uint64_t size = VarintSize(new_tail) + items_size + OpEncodedSize(op.op_id, op.data.size());
    // The first op goes in whatever its size; make_packet sends it in fragments if it does not
    // fit.
    if (k != 0 && size > limit) break;
    tail = new_tail;
    items_size += OpEncodedSize(op.op_id, op.data.size());
  }
  taken = k;
  if (k == 0) return Bytes{};
  qsl::vector<const Op*> items;
  items.reserve(k);
  for (std::size_t i = 0; i < k; ++i) items.push_back(&pending[i]);
  return SerializeState(tail, items);
}

// Takes the ops of the last fill out of pending_ops_, so nothing may change that queue in between.
// A second call returns nothing, as taken is back at zero.
qsl::vector<shove_protocol::Op> shove_protocol::op_source::finalize() {
  auto& pending = engine->pending_ops_;
  qsl::vector<Op> out;
  out.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) out.push_back(std::move(pending[i]));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  taken = 0;
  return out;
}

// Acks fill the header first; the rest of limit goes to a fragmented message already under way, or
// else to new ops. An empty packet means there is nothing to send.
Result<shove_protocol::packet, ErrorCode> shove_protocol::make_packet(packet_id id, std::uint64_t limit,
                                                                      bool may_carry_ops) {
  packet_header header;
  header.packet_id = static_cast<packet_id>(id % kPacketIdModulus);
  std::size_t max_acks = kMaxAcks;
  if (limit < 3 + kMinBodyBudget) {
    max_acks = 0;
  } else {
    // The header has three fixed bytes and two for each ack. A limit of 100 allows (100 - 35) / 2
    // = 32 acks and leaves 100 - 67 = 33 bytes for the body; 1200 reaches the cap of 255.
    max_acks = std::min<std::uint64_t>(kMaxAcks, (limit - 3 - kMinBodyBudget) / 2);
  }
  while (!acks_to_send_.empty() && header.acks.size() < max_acks) {
    auto it = acks_to_send_.begin();
    header.acks.push_back({0, *it});
    // An ack is sent once. If its packet is lost, the peer sends the ops again under a new packet
    // id, which gets its own ack.
    acks_to_send_.erase(it);
  }
  const std::uint64_t h = 3 + 2 * header.acks.size();
  const std::uint64_t budget = limit > h ? limit - h : 0;
  if (!may_carry_ops) {
    if (header.acks.empty()) return packet{};
    return Finish(header, Bytes(h, 0, qsl::initial_capacity_tag{}), false, false);
  }
  if (fragmenter_.has_data()) return SendFragment(header, budget);

  op_source source{this, {}, 0};
  auto filled = packetizer_.fill_packet(source, budget);
  if (!filled.ok()) return PayloadError(filled.message());
  if (filled->bytes.size() > budget) {
    // One op alone does not fit even compressed: send the packet in pieces.
    auto ops = source.finalize();
    // Travels inside the reassembled whole and tells the receiver whether that is compressed; the
    // outer header of each fragment carries the acks.
    packet_header inner;
    inner.compressed = filled->compressed;
    inner.packet_id = header.packet_id;
    Bytes whole = std::move(filled->bytes);
    auto prepended = wire::prepend(whole, inner);
    if (prepended.ok()) prepended = fragmenter_.start(std::move(whole));
    if (!prepended.ok()) {
      // The ops have already left pending_ops_ and would be lost without this.
      Requeue(std::move(ops));
      return PayloadError(prepended.message());
    }
    fragmented_packets_[fragmenter_.get_message_id()] = fragmented_packet{std::move(ops), 0};
    return SendFragment(header, budget);
  }
  auto ops = source.finalize();
  if (header.acks.empty() && ops.empty()) return packet{};
  const bool reliable = !ops.empty();
  if (reliable) sent_ops_[header.packet_id] = std::move(ops);
  header.compressed = filled->compressed;
  return Finish(header, std::move(filled->bytes), false, reliable);
}

Result<shove_protocol::packet, ErrorCode> shove_protocol::SendFragment(packet_header& header,
                                                                       std::uint64_t budget) {
  auto fragment = fragmenter_.get_fragment(budget);
  if (!fragment.ok()) return PayloadError(fragment.message());
  const std::uint64_t m = fragmenter_.get_message_id();
  // Links the packet to its message, whose record holds the ops and counts the pieces in flight,
  // so an ack or loss of one piece can be applied to the whole.
  fragment_packets_[header.packet_id] = m;
  fragmented_packets_[m].fragments_in_flight += 1;
  return Finish(header, std::move(*fragment), true, true);
}

Result<shove_protocol::packet, ErrorCode> shove_protocol::Finish(packet_header& header, Bytes body,
                                                                 bool fragment, bool reliable) {
  auto prepended = wire::prepend(body, header);
  if (!prepended.ok()) return PayloadError("failed to serialize header");
  return packet{std::move(body), reliable, fragment};
}

// ---- loss and acknowledgement ----------------------------------------------------

void shove_protocol::Requeue(qsl::vector<Op>&& ops) {
  if (ops.empty()) return;
  // A run older than everything pending goes to the front. The run must be sorted itself, since
  // only its first and last ids are compared.
  if (pending_ops_.empty() || ops.back().op_id < pending_ops_.front().op_id) {
    pending_ops_.insert(pending_ops_.begin(), std::make_move_iterator(ops.begin()),
                        std::make_move_iterator(ops.end()));
    return;
  }
  // Keep the op-id order, which the window check relies on: a run that falls
  // between two pending ops goes in as a block, an interleaved one is merged.
  auto by_id = [](const Op& op, std::uint64_t id) { return op.op_id < id; };
  auto first = std::lower_bound(pending_ops_.begin(), pending_ops_.end(), ops.front().op_id, by_id);
  auto last = std::lower_bound(first, pending_ops_.end(), ops.back().op_id, by_id);
  // With 3, 9 pending, a run 5, 6 has no pending id inside it and goes in before 9. With 3, 5, 9
  // pending, a run 4, 6 encloses the 5, so the two are merged.
  if (first == last) {
    pending_ops_.insert(first, std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
    return;
  }
  qsl::deque<Op> merged;
  std::merge(std::make_move_iterator(pending_ops_.begin()), std::make_move_iterator(pending_ops_.end()),
             std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()),
             std::back_inserter(merged), [](const Op& a, const Op& b) { return a.op_id < b.op_id; });
  pending_ops_ = std::move(merged);
}

// Ids must rise strictly: a duplicate counts as disorder, an empty queue as ordered.
bool shove_protocol::pending_ops_ordered() const {
  return std::adjacent_find(pending_ops_.begin(), pending_ops_.end(), [](const Op& a, const Op& b) {
           return a.op_id >= b.op_id;
         }) == pending_ops_.end();
}

void shove_protocol::RequeuePacket(std::uint32_t id) {
  const auto key = static_cast<std::uint16_t>(id);
  if (auto it = sent_ops_.find(key); it != sent_ops_.end()) {
    Requeue(std::move(it->second));
    sent_ops_.erase(it);
  }
  if (auto it = fragment_packets_.find(key); it != fragment_packets_.end()) {
    const std::uint64_t m = it->second;
    // One lost fragment gives up the whole message: its ops go back and the fragmenter is told to
    // abandon it. Other packets may still map to m, but they find no record and change nothing.
    if (auto record = fragmented_packets_.find(m); record != fragmented_packets_.end()) {
      Requeue(std::move(record->second.ops));
      fragmented_packets_.erase(record);
      fragmenter_.abandon(m);
    }
    fragment_packets_.erase(it);
  }
}

// Ops below acked_base_ are already settled and are skipped. The base then moves over the leading
// set flags: with base 10 and flags 0, 1, 1, delivering op 10 moves it to 13, which lets fill
// reach later ops.
void shove_protocol::MarkDelivered(const qsl::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.op_id >= acked_base_ && op.op_id - acked_base_ < acked_flags_.size()) {
      acked_flags_[static_cast<std::size_t>(op.op_id - acked_base_)] = 1;
    }
  }
  while (!acked_flags_.empty() && acked_flags_.front() != 0) {
    acked_flags_.pop_front();
    ++acked_base_;
  }
}

void shove_protocol::PopInFlight() {
  ids_in_flight_.reset(timing_.in_flight.front().packet_id % kPacketIdModulus);
  timing_.in_flight.pop_front();
}

void shove_protocol::Acknowledge(std::uint32_t p, std::int64_t now) {
  const auto key = static_cast<std::uint16_t>(p);
  if (auto it = sent_ops_.find(key); it != sent_ops_.end()) {
    MarkDelivered(it->second);
    sent_ops_.erase(it);
  }
  if (auto it = fragment_packets_.find(key); it != fragment_packets_.end()) {
    const std::uint64_t m = it->second;
    fragment_packets_.erase(it);
    if (auto record = fragmented_packets_.find(m); record != fragmented_packets_.end()) {
      record->second.fragments_in_flight -= 1;
      // The count can reach zero while pieces are still unsent, for example when two of three went
      // out and both are acked. The record must stay then, or its ops would count as delivered too
      // soon.
      const bool still_sending = fragmenter_.has_data() && fragmenter_.get_message_id() <= m;
      if (record->second.fragments_in_flight <= 0 && !still_sending) {
        MarkDelivered(record->second.ops);
        fragmented_packets_.erase(record);
      }
    }
  }
  auto& t = timing_;
  if (t.rtt_probe.has_value() && t.rtt_probe->packet_id == p) {
    t.sample(static_cast<double>(now - t.rtt_probe->send_time));
    t.rtt_probe.reset();
  }
  for (std::size_t i = 0; i < t.in_flight.size(); ++i) {
    if (t.in_flight[i].packet_id != p) continue;
    t.in_flight[i].acked = true;
    // With a threshold of 3, an ack for index 5 marks indices 0 and 1 as lost. They are only
    // marked here: Update requeues them, unless they were acked as well.
    if (static_cast<std::int64_t>(i) > t.reorder_threshold) {
      const auto last = static_cast<std::size_t>(static_cast<std::int64_t>(i) - 1 - t.reorder_threshold);
      for (std::size_t j = 0; j <= last; ++j) t.in_flight[j].lost = true;
    }
    break;
  }
  while (!t.in_flight.empty() && t.in_flight.front().acked) PopInFlight();
  if (t.in_flight.empty()) {
    t.retransmission_deadline.reset();
  } else {
    // An ack can move the deadline later but not earlier: at 500 with a timer of 300, a deadline
    // of 900 stays.
    const std::int64_t later = now + t.timer_rto_ms;
    t.retransmission_deadline = t.retransmission_deadline ? std::max(*t.retransmission_deadline, later) : later;
  }
}

// ---- driving -------------------------------------------------------------------

shove_protocol::EngineResult shove_protocol::Update(std::int64_t now) {
  auto& t = timing_;
  for (;;) {
    while (!t.in_flight.empty() && t.in_flight.front().acked) PopInFlight();
    if (t.in_flight.empty()) break;
    const Timing::in_flight_packet e = t.in_flight.front();
    if (t.retransmission_deadline.has_value() && now >= *t.retransmission_deadline) {
      PopInFlight();
      // A probe left on an abandoned packet could block new samples, since the next probe is set
      // only when there is none.
      if (t.rtt_probe.has_value() && t.rtt_probe->packet_id == e.packet_id) t.rtt_probe.reset();
      // An expired deadline gives up the front packet and is then moved on by the doubled timer.
      // Losses found by reordering, below, do not back off.
      t.back_off();
      if (t.in_flight.empty()) {
        t.retransmission_deadline.reset();
      } else {
        t.retransmission_deadline = std::max(*t.retransmission_deadline, now + t.timer_rto_ms);
      }
    } else if (e.lost) {
      PopInFlight();
      if (t.rtt_probe.has_value() && t.rtt_probe->packet_id == e.packet_id) t.rtt_probe.reset();
      if (t.in_flight.empty()) t.retransmission_deadline.reset();
    } else {
      break;
    }
    // Comes before the send step, so that the returned ops can already travel in the packet built
    // below.
    RequeuePacket(e.packet_id);
  }

  if (now >= t.next_send_time) {
    const packet_id id = next_packet_id_;
    // Ids wrap round. While an older packet still holds this one, a packet with ops would
    // overwrite its entry in sent_ops_, so only acks may go out.
    const bool busy = ids_in_flight_.test(id % kPacketIdModulus);
    auto r = make_packet(id, payload_mtu_, !busy);
    if (!r.ok()) return r.forward_error();
    if (!r->bytes.empty() && send_packet_) {
      send_packet_(std::move(r->bytes), r->fragment ? kFragmentType : kPacketType);
    }
    // Moves on even when there was nothing to send, which paces both the packets and the wake-ups.
    t.next_send_time = now + t.send_interval_ms;
    // Only a packet with ops or a fragment is tracked and uses up its id; after one with acks
    // alone, the next packet has the same id.
    if (r->reliable) {
      if (!t.rtt_probe.has_value()) t.rtt_probe = Timing::probe{now, id};
      t.in_flight.push_back({id, false, false});
      ids_in_flight_.set(id % kPacketIdModulus);
      if (!t.retransmission_deadline.has_value()) t.retransmission_deadline = now + t.timer_rto_ms;
      next_packet_id_ = static_cast<packet_id>((id + 1) % kPacketIdModulus);
    }
  }
  std::int64_t wake = t.next_send_time;
  if (t.retransmission_deadline.has_value() && *t.retransmission_deadline < wake) {
    wake = *t.retransmission_deadline;
  }
  if (schedule_update_) schedule_update_(wake);
  return {};
}

shove_protocol::EngineResult shove_protocol::InputPayload(Bytes payload, connection::PayloadType type,
                                                          std::int64_t now) {
  auto header = wire::consume<packet_header>(payload);
  if (!header.ok()) return PayloadError("failed to deserialize packet header");
  for (const auto& a : header->acks) Acknowledge(a.packet_id, now);
  // A packet with acks alone is not acknowledged, or two peers would keep answering each other.
  if (payload.empty()) return {};
  if (type == kFragmentType) {
    auto accepted = defragmenter_.received_fragment(std::move(payload));
    if (!accepted.ok()) return PayloadError(accepted.message());
    // A dropped copy or late piece is not acknowledged: if the sender still
    // needs it, its ops travel again.
    if (!*accepted) return {};
    auto message = defragmenter_.get_message();
    if (!message.has_value()) {
      // Each accepted piece is acked on its own, as the sender counts the pieces still in flight.
      acks_to_send_.insert(header->packet_id);
      return {};
    }
    auto inner = wire::consume<packet_header>(*message);
    if (!inner.ok()) return PayloadError("failed to deserialize packet header");
    acks_to_send_.insert(header->packet_id);
    return handle_message(std::move(*message), *inner);
  }
  acks_to_send_.insert(header->packet_id);
  return handle_message(std::move(payload), *header);
}

shove_protocol::EngineResult shove_protocol::handle_message(Bytes body, const packet_header& header) {
  if (header.compressed) {
    auto plain = compression_.Decompress(body.span(), max_message_size_ + kShoveFramingHeadroom);
    if (!plain.ok()) return PayloadError(plain.message());
    body = std::move(*plain);
  }
  auto state = deserialize(body.span());
  if (!state.ok()) return PayloadError(state.message());
  receive_queue_.merge(std::move(*state));
  // One packet can release several messages when it fills the gap that held back later ones.
  while (auto op = receive_queue_.pop()) {
    if (deliver_) deliver_(std::move(*op));
  }
  return {};
}

}  // namespace quendalith::shunt::protocol
