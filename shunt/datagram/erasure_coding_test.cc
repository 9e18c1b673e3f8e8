/*
 * Tests ErasureCoding, which puts an optional encoder and an optional decoder behind Encode and
 * Decode and reports failures with error codes. The short tests cover creation, passing payloads
 * through without coders, and the handling of errors. The last one runs a sender and a receiver
 * over a lossy channel, logs which packets arrived and when, and then checks the delivery of each
 * payload against that log.
 */
#include "shunt/datagram/erasure_coding.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundations/internal_metrics.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

ByteBuffer Buffer(const Bytes& bytes) { return ByteBuffer(bytes.data(), bytes.size()); }
Bytes ToBytes(const ByteBuffer& b) { return Bytes(b.begin(), b.end()); }

// A missing gauge gives -1 without failing the test, because the test without coders expects
// exactly that.
double Gauge(InternalMetrics& metrics, const std::string& name) {
  for (const auto& sample : metrics.GetMetricSamples(0).gauges) {
    if (name == sample.key) return sample.value;
  }
  return -1;
}

TEST(ErasureCoding, WithoutCodersPayloadsPassUnchanged) {
  InternalMetrics metrics;
  auto coding = ErasureCoding::Create(std::nullopt, std::nullopt, metrics);
  ASSERT_TRUE(coding.ok());
  EXPECT_EQ(coding->GetOverhead(), 0u);
  EXPECT_EQ(coding->encoder(), nullptr);
  EXPECT_EQ(coding->decoder(), nullptr);
  std::vector<Bytes> out;
  ErasureCoding::Callback collect([&](ByteBuffer b) { out.push_back(ToBytes(b)); });
  ASSERT_TRUE(coding->Encode(Buffer({1, 2, 3}), collect).ok());
  // One byte is shorter than a FecHeader, so this also shows that no header is looked for.
  ASSERT_TRUE(coding->Decode(Buffer({4}), collect).ok());
  EXPECT_EQ(out, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  // Erasure-coding metrics are enabled only by a decoder.
  EXPECT_EQ(Gauge(metrics, "erasure_coding_recovered_batches"), -1);
}

TEST(ErasureCoding, CreateRefusesBadParametersWithInvalidArgument) {
  InternalMetrics metrics;
  const ErasureCodecParameters good{10, 2, 16};
  const ErasureCodecParameters zero_window{10, 2, 0};
  const ErasureCodecParameters too_many{200, 57, 16};
  struct Case {
    std::optional<ErasureCodecParameters> encoder, decoder;
    bool ok;
  };
  // One bad side is enough to refuse the whole object, even when the other is good. In both
  // zero-window cases the decoder has that window. The overhead follows the encoder alone: a
  // decoder without an encoder reports 0.
  const Case cases[] = {{good, good, true},         {good, std::nullopt, true},
                        {std::nullopt, good, true}, {too_many, good, false},
                        {good, too_many, false},    {zero_window, zero_window, false},
                        {good, zero_window, false}};
  for (const Case& c : cases) {
    auto coding = ErasureCoding::Create(c.encoder, c.decoder, metrics);
    ASSERT_EQ(coding.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(coding.error().code, ErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(coding.message(), "invalid forward error-correction parameters");
    } else {
      EXPECT_EQ(coding->GetOverhead(), c.encoder ? 7u : 0u);
    }
  }
}

TEST(ErasureCoding, EncodeErrorsArePayloadErrors) {
  InternalMetrics metrics;
  auto coding = ErasureCoding::Create(ErasureCodecParameters{3, 1, 4}, std::nullopt, metrics);
  ASSERT_TRUE(coding.ok());
  ErasureCoding::Callback ignore([](ByteBuffer) {});
  auto sent = coding->Encode(Buffer(Bytes(70000)), ignore);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(sent.message(), "payload size exceeds 16-bit FEC limit");
}

// A malformed datagram is dropped like a malformed KCP segment: counted,
// its reason kept, and no error that would take the connection down.
TEST(ErasureCoding, MalformedDatagramsAreDroppedNotFatal) {
  InternalMetrics metrics;
  auto coding = ErasureCoding::Create(std::nullopt, ErasureCodecParameters{3, 1, 4}, metrics);
  ASSERT_TRUE(coding.ok());
  std::vector<Bytes> out;
  ErasureCoding::Callback collect([&](ByteBuffer b) { out.push_back(ToBytes(b)); });
  // With k = 3 and m = 1 these fail in turn because two bytes are less than the 5-byte header,
  // index 9 is above the last index 3, and the length says 5 where one byte follows.
  for (const Bytes& bad : {Bytes{1, 2}, Bytes{0, 0, 0, 1, 9, 0}, Bytes{0, 0, 0, 1, 0, 0, 5, 1}}) {
    EXPECT_TRUE(coding->Decode(Buffer(bad), collect).ok());
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Gauge(metrics, "erasure_coding_malformed_packets"), 3);
  EXPECT_EQ(coding->last_drop_reason(), "invalid encoding of original FEC packet");
  // Same block and index as the last bad datagram: it must not have marked original 0 as received,
  // or this one would be dropped as a duplicate.
  ASSERT_TRUE(coding->Decode(Buffer({0, 0, 0, 1, 0, 0, 1, 42}), collect).ok());
  EXPECT_EQ(out, (std::vector<Bytes>{{42}}));
}

// Encoder and decoder over a seeded lossy, duplicating, reordering channel
// on a virtual millisecond clock. Every original that arrives is delivered
// in the millisecond it arrives, if not rebuilt before; every block of which k distinct
// packets arrive is delivered whole; nothing is delivered twice.
TEST(ErasureCoding, CarriesALossyStreamWithoutDelayingArrivals) {
  constexpr int kOriginals = 10;
  constexpr int kPayloads = 3000;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    InternalMetrics metrics;
    const ErasureCodecParameters params{kOriginals, 3, 16};
    auto sender = ErasureCoding::Create(params, std::nullopt, metrics);
    auto receiver = ErasureCoding::Create(std::nullopt, params, metrics);
    ASSERT_TRUE(sender.ok() && receiver.ok());
    quendalith::testing::LossyOptions options;
    options.seed = seed;
    options.loss = 0.12;
    options.duplicate = 0.05;
    options.reorder = 0.1;
    options.max_delay_ms = 20;
    quendalith::testing::LossyChannel channel(options);

    std::uint64_t now = 0;
    std::map<std::uint32_t, std::set<std::uint8_t>> arrived;  // block -> indices
    std::map<int, std::uint64_t> first_arrival;                // payload -> ms
    std::map<int, std::vector<std::uint64_t>> delivered;       // payload -> ms
    ErasureCoding::Callback push([&](ByteBuffer b) { channel.Push(b.span(), now); });
    ErasureCoding::Callback deliver([&](ByteBuffer b) {
      ASSERT_GE(b.size(), 4u);
      // The payload's first four bytes hold its number, low byte first, unlike the big-endian
      // block id in the header.
      const int id = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
      delivered[id].push_back(now);
    });
    // The extra 100 ms send nothing and let datagrams still in the channel come due, their delay
    // being set to at most 20 ms.
    for (now = 0; now < kPayloads + 100; ++now) {
      if (now < kPayloads) {
        // Sizes run from 4 to 903 bytes, so there is always room for the number and blocks need
        // padding.
        Bytes payload(4 + (now * 37) % 900);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * now);
        // Written after the fill, which would overwrite it. Payload 300 starts 2C 01 00 00.
        for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(now >> (8 * i));
        ASSERT_TRUE(sender->Encode(Buffer(payload), push).ok());
      }
      for (auto& datagram : channel.PopDue(now)) {
        const std::uint32_t block = datagram[0] << 24 | datagram[1] << 16 | datagram[2] << 8 | datagram[3];
        const std::uint8_t index = datagram[4];
        // A set ignores duplicates, so its size is the number of distinct packets, the figure that
        // decides whether a block can be rebuilt.
        arrived[block].insert(index);
        // Payloads are numbered from 0 in sending order, as blocks are, so block 12, index 3 is
        // payload 123. emplace keeps the earliest time when a duplicate follows.
        if (index < kOriginals) first_arrival.emplace(static_cast<int>(block) * kOriginals + index, now);
        ASSERT_TRUE(receiver->Decode(Buffer(datagram), deliver).ok());
      }
      ASSERT_LE(receiver->decoder()->open_blocks(), 16u);
    }
    int recovered = 0, lost = 0;
    for (int id = 0; id < kPayloads; ++id) {
      const auto block = static_cast<std::uint32_t>(id / kOriginals);
      const auto it = first_arrival.find(id);
      if (it != first_arrival.end()) {
        // At its arrival at the latest: earlier when recovery rebuilt it first.
        ASSERT_EQ(delivered[id].size(), 1u) << "payload " << id;
        ASSERT_LE(delivered[id][0], it->second) << "payload " << id;
      } else if (arrived[block].size() >= kOriginals) {
        ASSERT_EQ(delivered[id].size(), 1u) << "payload " << id;
        ++recovered;
      } else {
        // Neither the original nor k packets of its block arrived, so a delivery here would be
        // made-up data.
        ASSERT_TRUE(delivered[id].empty()) << "payload " << id;
        ++lost;
      }
    }
    // These bounds keep the test from passing on a channel that loses next to nothing. At a loss
    // of 0.12 about 360 of the 3000 originals go missing, and most of them have to be rebuilt.
    EXPECT_GT(recovered, 100);
    EXPECT_GT(Gauge(metrics, "erasure_coding_recovered_batches"), 50);
    EXPECT_GT(Gauge(metrics, "erasure_coding_completed_batches"), 10);
    EXPECT_EQ(Gauge(metrics, "erasure_coding_malformed_packets"), 0);
    EXPECT_LT(lost, kPayloads / 10);
  }
}

}  // namespace
}  // namespace quendalith::shunt::protocol
