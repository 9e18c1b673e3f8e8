/*
 * Exercises FecEncoder and FecDecoder directly, some packets being written out byte by byte. Most
 * tests build a Link, whose callbacks collect the encoder's packets in sent and the decoder's
 * payloads in delivered; a test then chooses which packets to pass on, in which order and how
 * often. With k originals and m recovery packets, block b starts at sent[b * (k + m)], originals
 * first, and the indexing in the tests rests on that.
 */
#include "shunt/datagram/erasure_coding_algorithm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

ByteBuffer Buffer(const Bytes& bytes) { return ByteBuffer(bytes.data(), bytes.size()); }
Bytes ToBytes(const ByteBuffer& b) { return Bytes(b.begin(), b.end()); }

// Byte i is (seed * 31 + i * 7) mod 256, so expected bytes can be recomputed at any point:
// Payload(3, 1) is 31, 38, 45.
Bytes Payload(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return out;
}

double Gauge(InternalMetrics& metrics, const std::string& name) {
  for (const auto& sample : metrics.GetMetricSamples(0).gauges) {
    if (name == sample.key) return sample.value;
  }
  ADD_FAILURE() << "no metric " << name;
  return -1;
}

// An encoder whose packets are collected, and a decoder whose deliveries are.
struct Link {
  // Declared before the decoder because members are destroyed in reverse order: the decoder refers
  // to the metrics, which must outlive it.
  InternalMetrics metrics;
  qsl::unique_ptr<FecEncoder> encoder;
  qsl::unique_ptr<FecDecoder> decoder;
  std::vector<ByteBuffer> sent;
  std::vector<Bytes> delivered;
  // Both callbacks capture this, so a Link must stay at the address where it was constructed.
  FecEncoder::SendCallback send{[this](ByteBuffer b) { sent.push_back(std::move(b)); }};
  FecDecoder::DeliverCallback deliver{[this](ByteBuffer b) { delivered.push_back(ToBytes(b)); }};

  Link(std::uint8_t k, std::uint8_t m, std::uint8_t window = 4) {
    auto e = FecEncoder::Create({k, m});
    auto d = FecDecoder::Create({k, m, window}, metrics);
    EXPECT_TRUE(e.ok() && d.ok());
    encoder = std::move(*e);
    decoder = std::move(*d);
  }
  void Send(const Bytes& payload) { ASSERT_TRUE(encoder->Send(Buffer(payload), send).ok()); }
  // Passes on a copy, because Input takes its packet by value and the tests feed the same entry of
  // sent more than once.
  Result<> Input(const ByteBuffer& packet) { return decoder->Input(ByteBuffer(packet), deliver); }
  Result<> Input(const Bytes& packet) { return decoder->Input(Buffer(packet), deliver); }
  double Metric(const char* name) { return Gauge(metrics, name); }
};

TEST(FecParameters, ChecksCountsAndWindow) {
  struct Case {
    std::uint8_t k, m, window;
    bool ok;
  };
  // Both counts must be at least 1 and their sum at most 256: 200 + 56 = 256 is accepted, 200 + 57
  // = 257 refused. The last case has valid counts and fails only for its window of 0.
  const Case cases[] = {{255, 1, 1, true},  {1, 255, 1, true},  {200, 56, 16, true},
                        {200, 57, 16, false}, {0, 1, 16, false}, {1, 0, 16, false},
                        {10, 2, 0, false}};
  InternalMetrics metrics;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.k) << "," << int(c.m) << " window " << int(c.window));
    auto decoder = FecDecoder::Create({c.k, c.m, c.window}, metrics);
    EXPECT_EQ(decoder.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(decoder.message(), "invalid forward error-correction parameters");
    }
    // The encoder has no window, so it would accept the counts 10 and 2 that the decoder refuses
    // for their window.
    if (c.window != 0) {
      EXPECT_EQ(FecEncoder::Create({c.k, c.m}).ok(), c.ok);
    }
  }
  EXPECT_EQ(GetFecOverhead(), 7u);
  EXPECT_EQ(InitializeCm256(), 0);
}

TEST(FecEncoder, FramesOriginalsAndSendsRecoveryAfterTheBlock) {
  Link link(3, 1);
  link.Send(Payload(10, 1));
  link.Send(Payload(30, 2));
  ASSERT_EQ(link.sent.size(), 2u);
  link.Send(Payload(20, 3));
  ASSERT_EQ(link.sent.size(), 4u);
  // [block id][index][length][payload]
  Bytes first = ToBytes(link.sent[0]);
  Bytes header(first.begin(), first.begin() + 7);
  EXPECT_EQ(header, (Bytes{0, 0, 0, 0, 0, 0, 10}));
  EXPECT_EQ(Bytes(first.begin() + 7, first.end()), Payload(10, 1));
  EXPECT_EQ(link.sent[1].size(), 37u);
  EXPECT_EQ(link.sent[1][4], 1);
  // Recovery: longest payload + 2 bytes of data, the XOR of the padded
  // [length][payload] blocks, with room in front for lower headers.
  const ByteBuffer& recovery = link.sent[3];
  ASSERT_EQ(recovery.size(), 5u + 32u);
  EXPECT_EQ(recovery[4], 3);
  EXPECT_GE(recovery.front_room(), kFecRecoveryFrontRoom - 5);
  // With one recovery packet the data is plain parity. Offsets shift by 5 because the FecHeader is
  // not coded: the length bytes go to want[0] and want[1], the payload starts at want[2]. A
  // shorter original stops contributing at its end, which equals zero padding. The low length
  // bytes give 10 ^ 30 ^ 20 = 0 here.
  Bytes want(32, 0);
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t i = 7; i < link.sent[p].size(); ++i) want[i - 5] ^= link.sent[p][i];
    want[0] ^= link.sent[p][5];
    want[1] ^= link.sent[p][6];
  }
  EXPECT_EQ(Bytes(recovery.begin() + 5, recovery.end()), want);
  // The next payload opens block 1.
  link.Send(Payload(5, 4));
  EXPECT_EQ(ToBytes(link.sent[4]), (Bytes{0, 0, 0, 1, 0, 0, 5, 4 * 31, 4 * 31 + 7, 4 * 31 + 14,
                                          4 * 31 + 21, 4 * 31 + 28}));
  EXPECT_EQ(link.encoder->block_id(), 1u);
}

TEST(FecEncoder, PayloadSizeLimitIsSixteenBits) {
  Link link(2, 1);
  auto refused = link.encoder->Send(Buffer(Bytes(65536, 1)), link.send);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "payload size exceeds 16-bit FEC limit");
  EXPECT_TRUE(link.sent.empty());
  // The refused payload must not take a place in the block: with k = 2, recovery would then follow
  // the first accepted payload instead of the second.
  EXPECT_EQ(link.encoder->stored_originals(), 0u);
  link.Send(Bytes(65535, 2));
  link.Send(Bytes{});
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(link.sent[1].size(), 7u);  // an empty payload is a bare header
  EXPECT_EQ(link.sent[2].size(), 5u + 65537u);
  // Lose the big one: it comes back from the recovery packet whole.
  ASSERT_TRUE(link.Input(link.sent[1]).ok());
  ASSERT_TRUE(link.Input(link.sent[2]).ok());
  ASSERT_EQ(link.delivered.size(), 2u);
  EXPECT_TRUE(link.delivered[0].empty());
  EXPECT_EQ(link.delivered[1], Bytes(65535, 2));
}

TEST(FecDecoder, DeliversOnArrivalAndRebuildsALostOriginal) {
  Link link(3, 1);
  // Payload lengths are 10, 17 and 24, so the rebuilt original 1 has to be cut back from a 26-byte
  // padded block to its own 17 bytes.
  for (std::uint8_t i = 0; i < 3; ++i) link.Send(Payload(10 + i * 7, i));
  ASSERT_TRUE(link.Input(link.sent[0]).ok());
  ASSERT_EQ(link.delivered.size(), 1u);
  ASSERT_TRUE(link.Input(link.sent[2]).ok());
  ASSERT_EQ(link.delivered.size(), 2u);
  EXPECT_EQ(link.Metric("erasure_coding_recovered_batches"), 0);
  ASSERT_TRUE(link.Input(link.sent[3]).ok());  // recovery: original 1 follows at once
  ASSERT_EQ(link.delivered.size(), 3u);
  EXPECT_EQ(link.delivered[0], Payload(10, 0));
  EXPECT_EQ(link.delivered[1], Payload(24, 2));
  EXPECT_EQ(link.delivered[2], Payload(17, 1));
  EXPECT_EQ(link.Metric("erasure_coding_recovered_batches"), 1);
  // The late original is dropped and completes the block.
  ASSERT_TRUE(link.Input(link.sent[1]).ok());
  EXPECT_EQ(link.delivered.size(), 3u);
  // A block completes when all k + m = 4 distinct packets are in, one later than it settled.
  EXPECT_EQ(link.Metric("erasure_coding_completed_batches"), 1);
  ASSERT_TRUE(link.Input(link.sent[1]).ok());  // past completion: nothing more
  EXPECT_EQ(link.Metric("erasure_coding_completed_batches"), 1);
}

TEST(FecDecoder, NothingIsDecodedWhenAllOriginalsArrive) {
  Link link(3, 2);
  for (std::uint8_t i = 0; i < 3; ++i) link.Send(Payload(5, i));
  for (const auto& packet : link.sent) ASSERT_TRUE(link.Input(packet).ok());
  EXPECT_EQ(link.delivered.size(), 3u);
  EXPECT_EQ(link.Metric("erasure_coding_recovered_batches"), 0);
  EXPECT_EQ(link.Metric("erasure_coding_completed_batches"), 1);
}

TEST(FecDecoder, DuplicatesAreDroppedQuietly) {
  Link link(2, 2);
  link.Send(Payload(8, 1));
  link.Send(Payload(9, 2));
  ASSERT_TRUE(link.Input(link.sent[2]).ok());
  ASSERT_TRUE(link.Input(link.sent[2]).ok());  // same recovery packet twice
  // The repeat must not count toward k = 2, or the block would settle with only one distinct
  // packet in hand.
  EXPECT_TRUE(link.delivered.empty());
  ASSERT_TRUE(link.Input(link.sent[0]).ok());
  ASSERT_TRUE(link.Input(link.sent[0]).ok());
  ASSERT_EQ(link.delivered.size(), 2u);  // original 0, then rebuilt original 1
  EXPECT_EQ(link.delivered[1], Payload(9, 2));
  EXPECT_EQ(link.decoder->malformed_packets(), 0u);
}

TEST(FecDecoder, WindowDropsTheOldestBlock) {
  Link link(2, 1, 2);
  for (std::uint8_t i = 0; i < 6; ++i) link.Send(Payload(4, i));  // blocks 0, 1, 2
  ASSERT_EQ(link.sent.size(), 9u);
  ASSERT_TRUE(link.Input(link.sent[0]).ok());  // block 0: one of two
  ASSERT_TRUE(link.Input(link.sent[3]).ok());  // block 1
  EXPECT_EQ(link.decoder->open_blocks(), 2u);
  EXPECT_EQ(link.Metric("erasure_coding_unrecoverable_batches"), 0);
  ASSERT_TRUE(link.Input(link.sent[6]).ok());  // block 2 pushes block 0 out
  EXPECT_EQ(link.decoder->open_blocks(), 2u);
  EXPECT_EQ(link.Metric("erasure_coding_unrecoverable_batches"), 1);
  // A late packet of block 0 opens it again (delivered again, by design).
  ASSERT_TRUE(link.Input(link.sent[0]).ok());
  // Three first deliveries plus original 0 again: what block 0 had delivered was forgotten when it
  // left the window. Reopening it pushed out block 1, by then the oldest.
  EXPECT_EQ(link.delivered.size(), 4u);
  EXPECT_EQ(link.Metric("erasure_coding_unrecoverable_batches"), 2);  // block 1 had one packet
}

TEST(FecDecoder, FullWidthBlockCompletesOnce) {
  Link link(200, 56);
  for (int i = 0; i < 200; ++i) link.Send(Payload(3, static_cast<std::uint8_t>(i)));
  // 256 distinct packets do not fit in eight bits. A one-byte count would wrap to 0 at the last
  // packet, and the block would never be seen as complete.
  ASSERT_EQ(link.sent.size(), 256u);
  for (const auto& packet : link.sent) ASSERT_TRUE(link.Input(packet).ok());
  for (const auto& packet : link.sent) ASSERT_TRUE(link.Input(packet).ok());
  EXPECT_EQ(link.delivered.size(), 200u);
  EXPECT_EQ(link.Metric("erasure_coding_completed_batches"), 1);
}

TEST(FecDecoder, RebuildsFromAnyKOfTheBlock) {
  std::mt19937 rng(5);
  for (auto [k, m] : {std::pair{3, 2}, {10, 3}, {32, 8}, {200, 56}}) {
    Link link(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m));
    std::vector<Bytes> payloads;
    for (int i = 0; i < k; ++i) {
      payloads.push_back(Payload(rng() % 300, static_cast<std::uint8_t>(i)));
      link.Send(payloads.back());
    }
    std::vector<std::size_t> order(link.sent.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(k);  // m packets lost at random
    for (std::size_t i : order) ASSERT_TRUE(link.Input(link.sent[i]).ok());
    // Deliveries follow the shuffled arrivals, with rebuilt originals last, so both lists are
    // sorted. Comparing them whole also catches a payload delivered twice.
    std::sort(link.delivered.begin(), link.delivered.end());
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(link.delivered, payloads) << k << "," << m;
  }
}

// Malformed packets fail, are counted, and touch no block: the window, its
// contents and the metrics of real blocks stay as they were.
TEST(FecDecoder, MalformedPacketsAreCountedAndTouchNoBlock) {
  // A window of 1 makes the check strict: a malformed packet that opened block 9 would push block
  // 0 out and make it unrecoverable.
  Link link(2, 2, 1);
  link.Send(Payload(6, 1));
  link.Send(Payload(9, 2));
  ASSERT_TRUE(link.Input(link.sent[0]).ok());  // block 0 open, one original in
  struct Case {
    Bytes packet;
    const char* error;
  };
  // Indices 0 and 1 are originals, 2 and 3 recovery, so 4 is the first out of range. An original
  // fails without a length, with half a length, and with a length of 3 or 1 over two bytes, since
  // it must match exactly. One byte of recovery data is too short to hold a length. The last case
  // names the open block 0, not block 9.
  const Case cases[] = {
      {{0, 0, 0, 0}, "buffer size was smaller than FEC header size"},
      {{0, 0, 0, 9, 4, 1, 2}, "FEC packet ID out of range"},
      {{0, 0, 0, 9, 255}, "FEC packet ID out of range"},
      {{0, 0, 0, 9, 0}, "invalid encoding of original FEC packet"},
      {{0, 0, 0, 9, 1, 0}, "invalid encoding of original FEC packet"},
      {{0, 0, 0, 9, 1, 0, 3, 1, 2}, "invalid encoding of original FEC packet"},
      {{0, 0, 0, 9, 1, 0, 1, 1, 2}, "invalid encoding of original FEC packet"},
      {{0, 0, 0, 9, 2, 7}, "invalid encoding of recovery FEC packet"},
      {{0, 0, 0, 0, 3, 7}, "invalid encoding of recovery FEC packet"},
  };
  double malformed = 0;
  for (const Case& c : cases) {
    auto result = link.Input(c.packet);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
    EXPECT_EQ(link.Metric("erasure_coding_malformed_packets"), ++malformed);
    EXPECT_EQ(link.decoder->open_blocks(), 1u);
  }
  EXPECT_EQ(link.Metric("erasure_coding_unrecoverable_batches"), 0);
  // Block 0 is still intact: its recovery packet rebuilds original 1.
  ASSERT_TRUE(link.Input(link.sent[2]).ok());
  ASSERT_EQ(link.delivered.size(), 2u);
  EXPECT_EQ(link.delivered[1], Payload(9, 2));
}

TEST(FecDecoder, MismatchedRecoverySizesAreRefused) {
  Link link(3, 2);
  ASSERT_TRUE(link.Input(Bytes{0, 0, 0, 0, 3, 1, 2, 3, 4}).ok());
  // Either packet would be valid alone. The first fixes the block's recovery length at 4 bytes, so
  // 3 bytes cannot belong to it. With k = 3 the block is still unsettled when they are compared.
  auto result = link.Input(Bytes{0, 0, 0, 0, 4, 1, 2, 3});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "mismatched FEC recovery packets");
  EXPECT_EQ(link.decoder->malformed_packets(), 1u);
}

TEST(FecDecoder, RebuiltOriginalWithImpossibleLengthIsRefused) {
  Link link(1, 1);
  // k = 1: the recovery data is the original block itself, here claiming
  // 65535 bytes of payload in a 3-byte block.
  auto result = link.Input(Bytes{0, 0, 0, 7, 1, 0xFF, 0xFF, 0});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "invalid encoding of recovered FEC packet");
  EXPECT_TRUE(link.delivered.empty());
  EXPECT_EQ(link.Metric("erasure_coding_recovered_batches"), 0);
  // The block settled: its real original is now dropped, not delivered twice.
  ASSERT_TRUE(link.Input(Bytes{0, 0, 0, 7, 0, 0, 1, 9}).ok());
  EXPECT_TRUE(link.delivered.empty());
}

TEST(FecDecoder, BlockIdsAreMatchedByEqualityAcrossTheWrap) {
  Link link(2, 1, 2);
  ASSERT_TRUE(link.Input(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 7}).ok());
  ASSERT_TRUE(link.Input(Bytes{0, 0, 0, 0, 0, 0, 1, 8}).ok());
  ASSERT_TRUE(link.Input(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 1, 9}).ok());
  // Block 0xFFFFFFFF is the older one although its id is larger. Its second original must still be
  // accepted after block 0 has opened, and must join the block already open instead of starting a
  // third.
  EXPECT_EQ(link.delivered, (std::vector<Bytes>{{7}, {8}, {9}}));
  EXPECT_EQ(link.decoder->open_blocks(), 2u);
}

}  // namespace
}  // namespace quendalith::shunt::protocol
