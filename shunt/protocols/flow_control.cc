#include "shunt/protocols/flow_control.h"

#include "foundations/internal_metrics.h"
#include "foundations/metric_registry.h"
#include "foundations/prefetch.h"

namespace quendalith::shunt::protocol {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

std::uint64_t local_available_id = 0;
std::uint64_t remote_available_id = 0;
[[maybe_unused]] const MetricRegistrar kLocal = MetricRegistrar::GaugeUnsigned(
    &local_available_id, "receive_window_available_bytes", TagOf<FlowControlMetrics>());
[[maybe_unused]] const MetricRegistrar kRemote = MetricRegistrar::GaugeUnsigned(
    &remote_available_id, "remote_receive_window_available_bytes", TagOf<FlowControlMetrics>());

constexpr std::uint32_t kLargestWindow = 4294967280u;

// The 1-byte header of a data message whose credit has not changed.
constexpr std::uint8_t kPlainDataHeader[1] = {0x40};

// Tells threads apart without a system call.
const void* ThisThreadTag() {
  static thread_local char tag;
  return &tag;
}

}  // namespace

namespace detail {

void EnableFlowControlMetrics(InternalMetrics& metrics) { metrics.EnableFor<FlowControlMetrics>(); }

void UpdateFlowControlMetrics(InternalMetrics& metrics, std::uint32_t local_available,
                              std::uint32_t remote_available) {
  metrics.SetGauge(local_available_id, static_cast<unsigned long>(local_available));
  metrics.SetGauge(remote_available_id, static_cast<unsigned long>(remote_available));
}

}  // namespace detail

std::uint32_t FlowControl::RoundWindow(std::uint32_t window) {
  // A window of 0 has no divider and one above the largest rounds to 0.
  if (window == 0) window = 1;
  if (window > kLargestWindow) window = kLargestWindow;
  return ((window - 1) & ~std::uint32_t{15}) + 16;
}

FlowControl::FlowControl(const FlowControlParameters& parameters, InternalMetrics& metrics)
    : local_window_(RoundWindow(parameters.local_window_bytes)),
      remote_window_(RoundWindow(parameters.remote_window_bytes)),
      local_divider_(local_window_),
      local_modulus_(std::uint64_t{local_window_} * Traits::kWindowMultiplier),
      remote_modulus_(std::uint64_t{remote_window_} * Traits::kWindowMultiplier),
      metrics_(metrics),
      local_gauge_(metrics.UnsignedGauge(local_available_id)),
      remote_gauge_(metrics.UnsignedGauge(remote_available_id)) {
  detail::EnableFlowControlMetrics(metrics_);
  UpdateGaugeMetrics();
}

std::uint64_t FlowControl::RemoteAvailable() const {
  // Both counters stay below the modulus and the window is at most the
  // modulus: each sum is below twice the modulus, so one subtraction
  // replaces a division.
  std::uint64_t limit = peer_consumed_ + remote_window_;
  if (limit >= remote_modulus_) limit -= remote_modulus_;
  std::uint64_t available = limit + remote_modulus_ - bytes_sent_;
  if (available >= remote_modulus_) available -= remote_modulus_;
  return available;
}

std::span<const std::uint8_t> FlowControl::EncodeCredit(std::uint8_t (&four)[4],
                                                        std::uint32_t credit, bool payload) {
  const std::uint32_t word = 0x80000000u | (credit << 1) | (payload ? 1u : 0u);
  four[0] = static_cast<std::uint8_t>(word >> 24);
  four[1] = static_cast<std::uint8_t>(word >> 16);
  four[2] = static_cast<std::uint8_t>(word >> 8);
  four[3] = static_cast<std::uint8_t>(word);
  return four;
}

std::span<const std::uint8_t> FlowControl::MakeDataHeader(std::uint8_t (&four)[4]) {
  const std::uint64_t c = CreditValue();
  if (c == last_credit_sent_) return kPlainDataHeader;
  last_credit_sent_ = c;
  return EncodeCredit(four, static_cast<std::uint32_t>(c), true);
}

Result<std::size_t, ErrorCode> FlowControl::TakeHeader(std::span<const std::uint8_t> message,
                                                       bool& payload) {
  // Nearly every message carries the 1-byte header of data without credit:
  // it is recognised without the bit reader.
  if (!message.empty() && message[0] == kPlainDataHeader[0]) {
    payload = true;
    return std::size_t{1};
  }
  wire::Reader reader(message);
  FlowControlHeader header{};
  header.take(reader);
  if (reader.failed()) return MakeError(ErrorCode::PAYLOAD, kFlowControlDecodeError);
  if (header.credit.has_value()) {
    const std::uint64_t fresh =
        (std::uint64_t{*header.credit} * remote_window_ / Traits::kUnitsPerWindow) % remote_modulus_;
    const std::uint64_t advance = (fresh + remote_modulus_ - peer_consumed_) % remote_modulus_;
    // Stale or implausible credits are ignored.
    if (advance <= remote_window_ + largest_sent_) peer_consumed_ = fresh;
  }
  if (!header.credit.has_value() && !header.payload) {
    return MakeError(ErrorCode::PAYLOAD, kFlowControlDecodeError);
  }
  payload = header.payload;
  return reader.touched();
}

Result<result_detail::PlaceholderT, ErrorCode> FlowControl::QueuePayload(Queued queued,
                                                                         Buffer owned,
                                                                         std::size_t size,
                                                                         bool update_gauges) {
  queue_.push_back(queued);
  if (!queued.in_chunk) {
    try {
      owned_.push_back(std::move(owned));
    } catch (...) {
      queue_.pop_back();
      throw;
    }
  }
  if (size > largest_received_) largest_received_ = size;
  bytes_queued_ += size;
  if (bytes_queued_ > local_window_ + largest_received_) {
    UpdateGaugeMetrics();
    return MakeError(ErrorCode::PAYLOAD, kFlowControlOverrunError);
  }
  if (update_gauges) UpdateGaugeMetrics();
  return {};
}

Result<result_detail::PlaceholderT, ErrorCode> FlowControl::InputMessage(Buffer message,
                                                                         bool update_gauges) {
  input_thread_ = ThisThreadTag();
  bool payload = false;
  auto header = TakeHeader(message.span(), payload);
  if (!header.ok()) return header.forward_error();
  if (!payload) {
    if (update_gauges) UpdateGaugeMetrics();
    return {};
  }
  message.consume_front(*header);
  const std::size_t size = message.size();
  return QueuePayload(Queued{}, std::move(message), size, update_gauges);
}

Result<result_detail::PlaceholderT, ErrorCode> FlowControl::InputMessageCopy(
    std::span<const std::uint8_t> message, bool update_gauges) {
  input_thread_ = ThisThreadTag();
  bool payload = false;
  auto header = TakeHeader(message, payload);
  if (!header.ok()) return header.forward_error();
  if (!payload) {
    if (update_gauges) UpdateGaugeMetrics();
    return {};
  }
  const auto body = message.subspan(*header);
  // No front room: nothing is put in front of a received message.
  Buffer copy(0, body.size(), qsl::initial_capacity_tag{});
  copy.append(body);
  return QueuePayload(Queued{}, std::move(copy), body.size(), update_gauges);
}

Result<result_detail::PlaceholderT, ErrorCode> FlowControl::InputMessagesInChunk(
    std::span<const std::span<const std::uint8_t>> messages, Buffer chunk, bool update_gauges) {
  input_thread_ = ThisThreadTag();
  if (messages.empty()) return {};
  // The region the messages cover; they must follow one another in it.
  const std::uint8_t* const begin = messages.front().data();
  const std::uint8_t* end = begin;
  for (const auto& message : messages) {
    if (message.data() < end) {
      // Not one ordered region: each message is copied on its own.
      for (const auto& m : messages) {
        auto r = InputMessageCopy(m, update_gauges);
        if (!r.ok()) return r;
      }
      return {};
    }
    end = message.data() + message.size();
  }
  const auto region = static_cast<std::size_t>(end - begin);
  const std::uint8_t* base = begin;  // where the region lies in the chunk
  const bool held = !chunk.empty() && chunk.data() <= begin && end <= chunk.data() + chunk.size();
  if (!held) {
    chunk = Buffer(0, region, qsl::initial_capacity_tag{});
    if (region != 0) chunk.append(std::span<const std::uint8_t>(begin, region));
    base = chunk.data();
  }
  queue_.reserve(queue_.size() + messages.size());
  chunks_.push_back(std::move(chunk));
  const std::size_t queued_before = queue_.size();
  // Closes the run: the chunk goes with its last queued payload, or now
  // when nothing was queued in it.
  const auto close = [&] {
    if (queue_.size() == queued_before) {
      Recycle(std::move(chunks_.back()));
      chunks_.pop_back();
    } else {
      queue_.back().ends_chunk = true;
    }
  };
  // The lines of the first entries, then one entry's some places ahead.
  constexpr std::size_t kPushAhead = 24;
  for (std::size_t ahead = 0; ahead < kPushAhead; ahead += kCacheLine / sizeof(Queued)) {
    queue_.PrefetchPush(ahead);
  }
  for (const auto& message : messages) {
    queue_.PrefetchPush(kPushAhead);
    std::size_t header_length = 1;
    if (message.empty() || message[0] != kPlainDataHeader[0]) {
      bool payload = false;
      auto header = TakeHeader(message, payload);
      if (!header.ok()) {
        close();
        return header.forward_error();
      }
      if (!payload) continue;
      header_length = *header;
    }
    // QueuePayload's work, inline: its entry passed by value went through
    // the stack, a stall per message.
    const std::size_t size = message.size() - header_length;
    queue_.push_back(Queued{base + (message.data() - begin) + header_length, size, true, false});
    if (size > largest_received_) largest_received_ = size;
    bytes_queued_ += size;
    if (bytes_queued_ > local_window_ + largest_received_) {
      close();
      UpdateGaugeMetrics();
      return MakeError(ErrorCode::PAYLOAD, kFlowControlOverrunError);
    }
  }
  close();
  if (update_gauges) UpdateGaugeMetrics();
  return {};
}

void FlowControl::PrefetchAhead() const {
  if (queue_.size() > kTakeAhead) PrefetchForRead(&queue_[kTakeAhead]);
}

FlowControl::Buffer FlowControl::TakeFront() {
  PrefetchAhead();
  Queued& front = queue_.front();
  Buffer payload;
  if (!front.in_chunk) {
    payload = std::move(owned_.front());
    owned_.pop_front();
  } else {
    // No front room: nothing is put in front of a received message.
    payload = Buffer(0, front.size, qsl::initial_capacity_tag{});
    payload.append(std::span<const std::uint8_t>(front.data, front.size));
    if (front.ends_chunk) DropFrontChunk();
  }
  queue_.pop_front();
  return payload;
}

std::span<const std::uint8_t> FlowControl::TakeFrontView() {
  PrefetchAhead();
  Queued& front = queue_.front();
  std::span<const std::uint8_t> view;
  if (!front.in_chunk) {
    // The buffer's block stays where it is when the buffer moves.
    view = owned_.front().span();
    retired_.push_back(std::move(owned_.front()));
    owned_.pop_front();
  } else {
    view = std::span<const std::uint8_t>(front.data, front.size);
    if (front.ends_chunk) {
      views_out_ = true;
      DropFrontChunk();
    }
  }
  views_out_ = true;
  queue_.pop_front();
  return view;
}

void FlowControl::ReleaseViews() {
  // Blocks another thread filled are likely its next ones too: dropped
  // from this core's cache, they are written from memory instead of each
  // line being taken back from here. A block this thread reuses stays.
  if (input_thread_ != ThisThreadTag()) {
    for (const Buffer& block : retired_) EvictLines(block.data(), block.size());
  }
  for (Buffer& block : retired_) Recycle(std::move(block));
  retired_.clear();
  views_out_ = false;
}

void FlowControl::DropFrontChunk() {
  if (views_out_) {
    retired_.push_back(std::move(chunks_.front()));
  } else {
    Recycle(std::move(chunks_.front()));
  }
  chunks_.pop_front();
}

void FlowControl::Recycle(Buffer block) {
  if (received_blocks_ != nullptr) received_blocks_->Give(std::move(block));
}

void FlowControl::UpdateGaugeMetrics() const {
  const std::uint32_t local =
      bytes_queued_ >= local_window_ ? 0 : static_cast<std::uint32_t>(local_window_ - bytes_queued_);
  const std::uint64_t remote = RemoteAvailable();
  if (local_gauge_ != nullptr) local_gauge_->Set(local);
  if (remote_gauge_ != nullptr) {
    remote_gauge_->Set(remote > remote_window_ ? 0 : static_cast<std::uint32_t>(remote));
  }
}

}  // namespace quendalith::shunt::protocol
