// Splits attacker-chosen datagrams with the KCP packetizer at each receive
// level (first byte), checking that every span is one whole segment inside
// the datagram; then packs the same bytes, cut into buffers, at send level
// 2 and checks that receiving the datagrams gives the buffers back in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundations/internal_metrics.h"
#include "shunt/datagram/kcp_packetizer.h"

using quendalith::InternalMetrics;
using quendalith::shunt::protocol::KcpPacketizer;
using Buffer = KcpPacketizer::Buffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InternalMetrics* metrics = new InternalMetrics();
  if (size < 1) return 0;
  const auto level = static_cast<KcpPacketizer::Level>(data[0] % 3);
  std::vector<Buffer> datagrams;
  // Receiving keeps no state between datagrams: one receiver per level serves
  // every run (building zstd contexts dominates otherwise).
  static KcpPacketizer* receivers[3] = {
      new KcpPacketizer(KcpPacketizer::Level::kNone, KcpPacketizer::Level::kNone, *metrics, 1200,
                        1u << 20, [](Buffer) {}),
      new KcpPacketizer(KcpPacketizer::Level::kPacked, KcpPacketizer::Level::kNone, *metrics, 1200,
                        1u << 20, [](Buffer) {}),
      new KcpPacketizer(KcpPacketizer::Level::kCompressed, KcpPacketizer::Level::kNone, *metrics,
                        1200, 1u << 20, [](Buffer) {})};
  auto split = receivers[data[0] % 3]->InputPayload(Buffer(data + 1, size - 1));
  if (split.ok()) {
    const std::uint8_t* begin = split->buffer.data();
    const std::uint8_t* end = begin + split->buffer.size();
    for (auto span : split->segments) {
      if (span.data() < begin || span.data() + span.size() > end) std::abort();
      if (level != KcpPacketizer::Level::kNone) {
        if (span.size() < 24) std::abort();
        std::uint32_t length = 0;
        std::memcpy(&length, span.data() + 20, 4);
        if (span.size() != 24u + length) std::abort();
      }
    }
  }

  // Round trip: cut the input into fake segments of at most 1199 bytes.
  KcpPacketizer sender(KcpPacketizer::Level::kNone, KcpPacketizer::Level::kCompressed, *metrics,
                       1200, 1u << 20, [&datagrams](Buffer b) { datagrams.push_back(std::move(b)); });
  KcpPacketizer& unpacker = *receivers[2];
  std::vector<std::vector<std::uint8_t>> sent;
  std::size_t pos = 1;
  while (pos < size) {
    const std::uint32_t length = (data[pos] * 5u) % 1176;
    std::vector<std::uint8_t> segment(24 + length, data[pos]);
    std::memcpy(segment.data() + 20, &length, 4);
    for (std::uint32_t i = 0; i < length && pos + 1 + i < size; ++i) segment[24 + i] = data[pos + 1 + i];
    pos += 1 + length / 4;
    sent.push_back(segment);
    sender.SendKcpPacket(Buffer(segment.data(), segment.size()));
  }
  if (!sender.Flush().ok()) std::abort();
  std::vector<std::vector<std::uint8_t>> got;
  for (Buffer& d : datagrams) {
    if (d.size() > 1200) std::abort();
    auto back = unpacker.InputPayload(std::move(d));
    if (!back.ok()) std::abort();
    for (auto span : back->segments) got.emplace_back(span.begin(), span.end());
  }
  if (got != sent) std::abort();
  return 0;
}
