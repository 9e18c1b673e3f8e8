/*
 * Checks the packer's wire bytes, payload types, flush decisions and error handling, mostly
 * through a harness that records each emitted payload and replaces the clock. Tests of the
 * receiving side either feed handwritten bytes or pass what one packer sent into a second one with
 * mirrored compression settings. Where streams keep history between payloads, the recorded
 * payloads must be replayed in the order they were sent.
 */
#include "shunt/protocols/stream_packer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Type = StreamPacker::PayloadType;
using Mode = compression::ZstdCompression::Mode;

struct Sent {
  Bytes bytes;
  std::uint64_t stream;
  Type type;
};

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Repetitive text that zstd shrinks well, cut to exactly n bytes.
Bytes Text(std::size_t n) {
  Bytes out;
  while (out.size() < n) {
    const std::string w = "component update for entity " + std::to_string(out.size() % 97) + "; ";
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Noise that does not compress; the fixed seed gives the same bytes on every run and every call.
Bytes Random(std::size_t n) {
  std::mt19937 rng(3);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The packer's callbacks capture this harness and write to its members, so it must not be copied
// or moved. The packer is declared last: metrics and sent exist before it and outlive it.
struct Harness {
  InternalMetrics metrics;
  std::vector<Sent> sent;
  std::uint64_t now = 1000;
  StreamPacker packer;
  Harness(bool raw, Mode mode, std::optional<CompressionParameters> in,
          std::optional<CompressionParameters> out, std::uint64_t streams,
          std::uint64_t max_size = 1 << 20)
      : packer(raw, mode, in, out, metrics,
               StreamPacker::Output([this](ByteBuffer b, std::uint64_t s, Type t) {
                 sent.push_back({Bytes(b.begin(), b.end()), s, t});
               }),
               streams, max_size) {
    packer.set_clock([this] { return now; });
  }
  // A failed ASSERT here only returns from Send; the calling test carries on.
  void Send(const Bytes& body, std::uint64_t stream, const Bytes& header = {}) {
    ASSERT_TRUE(packer.SendMessage(header, body, stream).ok());
  }
};

// Copies the messages out, because the views in the result do not outlive it.
std::vector<Bytes> Unpack(StreamPacker& p, const Sent& s) {
  auto r = p.InputPayload(ByteBuffer(s.bytes.data(), s.bytes.size()), s.stream, s.type);
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<Bytes> out;
  if (r.ok()) {
    for (auto m : r->messages) out.emplace_back(m.begin(), m.end());
  }
  return out;
}

TEST(StreamPacker, BatchesAndSingles) {
  Harness h(false, Mode::kFrame, std::nullopt, std::nullopt, 2);
  // With two streams, id 3 lands on 3 % 2 = 1, so it shares a batch with the next message sent on
  // stream 1.
  h.Send(B("b"), 3, B("a"));  // header and body make "ab"
  h.Send(B("c"), 1);
  ASSERT_TRUE(h.packer.Flush(1).ok());
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].bytes, (Bytes{0x02, 'a', 'b', 0x01, 'c'}));
  EXPECT_EQ(h.sent[0].type, Type::kBatch);
  EXPECT_EQ(h.sent[0].stream, 1u);
  h.Send(B("ab"), 0);
  // Stream 1 is already empty and emits nothing, so just one more payload appears.
  ASSERT_TRUE(h.packer.Flush().ok());
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1].bytes, B("ab"));
  EXPECT_EQ(h.sent[1].type, Type::kSingle);
  EXPECT_FALSE(h.packer.GlobalMetadata().oldest_ms.has_value());
  EXPECT_EQ(h.packer.GlobalMetadata().bytes, 0u);
}

TEST(StreamPacker, RawSendsAtOnceAndReceivesWhole) {
  Harness h(true, Mode::kFrame, std::nullopt, std::nullopt, 2);
  h.Send(B("x"), 7);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].stream, 7u);
  EXPECT_EQ(h.sent[0].type, Type::kSingle);
  // Shaped like a batch and marked as one, yet a raw receiver hands it over whole, with the length
  // byte still in it.
  Sent in{{0x02, 'a', 'b'}, 0, Type::kBatch};
  EXPECT_EQ(Unpack(h.packer, in), (std::vector<Bytes>{{0x02, 'a', 'b'}}));
}

TEST(StreamPacker, ReceivedPayloads) {
  Harness h(false, Mode::kFrame, std::nullopt, std::nullopt, 2);
  struct Case {
    Bytes bytes;
    std::uint64_t stream;
    Type type;
    bool ok;
    std::size_t messages;
  };
  // One bad length fails the whole payload, even if earlier messages were intact. In the padded
  // case 81 00 decodes to 1 and takes the 'q'; 80 80 00 has no end within two bytes, so it goes
  // through the general reader and gives an empty message.
  const std::vector<Case> cases = {
      {{0x02, 'a', 'b', 0x01, 'c'}, 0, Type::kBatch, true, 2},
      {{0x02, 'a', 'b', 0x05, 'c'}, 0, Type::kBatch, false, 0},
      {{0x00, 0x00, 0x01, 'x'}, 0, Type::kBatch, true, 3},  // empty messages count
      {{0x01, 'a', 0x80}, 0, Type::kBatch, false, 0},       // length cut short
      {{0x81, 0x00, 'q', 0x80, 0x80, 0x00}, 0, Type::kBatch, true, 2},  // padded lengths
      {{0x80, 0x80, 0x01, 'x'}, 0, Type::kBatch, false, 0},  // 16384 bytes promised
      {{0x01, 'a', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       0, Type::kBatch, false, 0},                          // length past 64 bits
      {{}, 1, Type::kBatch, true, 0},
      {{'z'}, 1, Type::kSingle, true, 1},
      // Compression bit is not examined without incoming compression.
      {{'z'}, 1, Type::kCompressedSingle, true, 1},
      {{'z'}, 2, Type::kSingle, false, 0},  // stream out of range
  };
  for (const auto& c : cases) {
    auto r = h.packer.InputPayload(ByteBuffer(c.bytes.data(), c.bytes.size()), c.stream, c.type);
    // Must be fatal: the lines below read either the error or the value, depending on this
    // outcome.
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
      continue;
    }
    EXPECT_EQ(r->messages.size(), c.messages);
  }
  auto bad = h.packer.InputPayload(ByteBuffer{0x02, 'a', 'b', 0x05, 'c'}, 0, Type::kBatch);
  EXPECT_EQ(bad.message(), "failed to deserialize: invalid data");
}

TEST(StreamPacker, CompressesOnlyWhenItPaysInFrameMode) {
  CompressionParameters params{3, 4194304};
  Harness tx(false, Mode::kFrame, std::nullopt, params, 1);
  Harness rx(false, Mode::kFrame, params, std::nullopt, 1);
  const Bytes noise = Random(2000);
  tx.Send(noise, 0);
  ASSERT_TRUE(tx.packer.Flush().ok());
  EXPECT_EQ(tx.sent.back().type, Type::kSingle);
  // The payload went out as it was and counts as ratio 1.0, so the average does not move: 0.875 +
  // 0.125 = 1.
  EXPECT_DOUBLE_EQ(tx.packer.ratio_estimate(), 1.0);
  const Bytes text = Text(5000);
  // Two messages of 5000 bytes, each behind the two-byte prefix 88 27, make a batch of 10004 bytes
  // before compression.
  tx.Send(text, 0);
  tx.Send(text, 0);
  ASSERT_TRUE(tx.packer.Flush().ok());
  EXPECT_EQ(tx.sent.back().type, Type::kCompressedBatch);
  EXPECT_LT(tx.sent.back().bytes.size(), 1000u);
  EXPECT_LT(tx.packer.ratio_estimate(), 1.0);
  // The receiver has compression on, but a payload without the compression bit bypasses its
  // decompressor.
  EXPECT_EQ(Unpack(rx.packer, tx.sent[0]), std::vector<Bytes>{noise});
  EXPECT_EQ(Unpack(rx.packer, tx.sent[1]), (std::vector<Bytes>{text, text}));
}

TEST(StreamPacker, StreamModeAlwaysCompressesAndPairsStreams) {
  CompressionParameters params{3, 4194304};
  Harness tx(false, Mode::kStream, std::nullopt, params, 2);
  Harness rx(false, Mode::kStream, params, std::nullopt, 2);
  // Several rounds, so that later payloads depend on the history that earlier ones left in each
  // stream's pair.
  for (int round = 0; round < 3; ++round) {
    tx.Send(Random(300), 0);
    tx.Send(Text(400 + round), 1);
    ASSERT_TRUE(tx.packer.Flush().ok());
  }
  for (const Sent& s : tx.sent) {
    // Holds for the noise on stream 0 too: stream mode never falls back to the uncompressed bytes.
    EXPECT_TRUE((static_cast<int>(s.type) & 1) != 0);
    EXPECT_EQ(Unpack(rx.packer, s).size(), 1u);
  }
  // A payload that does not fit the stream's decompressor fails cleanly.
  auto wrong = rx.packer.InputPayload(ByteBuffer(tx.sent[0].bytes.data(), tx.sent[0].bytes.size()),
                                      1, tx.sent[0].type);
  EXPECT_FALSE(wrong.ok());
}

TEST(StreamPacker, FullSizeMessageWithHeaderDecompressesWithinTheLimit) {
  CompressionParameters params{3, 4194304};
  const std::uint64_t limit = 10000;
  Harness tx(false, Mode::kFrame, std::nullopt, params, 1, limit);
  Harness rx(false, Mode::kFrame, params, std::nullopt, 1, limit);
  const Bytes header = {0x80, 0, 0, 3};
  // 10000 + 4 bytes is over the message limit but under the decompression bound of 10000 + 64. The
  // sender takes it because its buffer is empty, so the half-limit test does not apply.
  tx.Send(Text(limit), 0, header);
  ASSERT_TRUE(tx.packer.Flush().ok());
  ASSERT_EQ(tx.sent.back().type, Type::kCompressedSingle);
  auto got = Unpack(rx.packer, tx.sent.back());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), limit + header.size());
}

TEST(StreamPacker, EarlyFlushAtHalfTheMaximumSize) {
  Harness h(false, Mode::kFrame, std::nullopt, std::nullopt, 1, 100);
  h.Send(Bytes(30, 1), 0);
  // The second message stays queued, which is why only one payload has been sent.
  h.Send(Bytes(30, 2), 0);  // 30 + 30 > 50: the first leaves alone
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].type, Type::kSingle);
  EXPECT_EQ(h.sent[0].bytes, Bytes(30, 1));
}

TEST(StreamPacker, RecommendedFlushableStreamAndTimes) {
  Harness h(false, Mode::kFrame, std::nullopt, std::nullopt, 3);
  // With nothing buffered, 0 < 0 is false, so a minimum of zero still names a stream, and the
  // all-equal tie falls to index 0.
  EXPECT_EQ(h.packer.RecommendedFlushableStream(0), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(h.packer.Flush(0).ok());
  EXPECT_TRUE(h.sent.empty());
  h.Send(Bytes(10, 1), 2);
  h.now = 1005;
  // Streams 1 and 2 now hold 10 bytes each, so the older stamp decides for stream 2 although its
  // index is higher.
  h.Send(Bytes(10, 1), 1);
  EXPECT_EQ(h.packer.GlobalMetadata().oldest_ms, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(h.packer.GlobalMetadata().bytes, 20u);
  EXPECT_EQ(h.packer.RecommendedFlushableStream(20), std::optional<std::uint64_t>(2));
  EXPECT_EQ(h.packer.RecommendedFlushableStream(21), std::nullopt);
  // Stream 1 grows to 10 + 1 bytes plus two one-byte prefixes, 13 in all, and so beats the older
  // stream 2 on size.
  h.Send(Bytes(1, 1), 1);
  EXPECT_EQ(h.packer.RecommendedFlushableStream(0), std::optional<std::uint64_t>(1));
  // Removing the stream with the oldest stamp moves the global time on to the next oldest, 1005.
  ASSERT_TRUE(h.packer.Flush(2).ok());
  EXPECT_EQ(h.packer.GlobalMetadata().oldest_ms, std::optional<std::uint64_t>(1005));
}

TEST(EmbeddedStreamPacker, CarriesTheTypeInTheFirstByte) {
  InternalMetrics metrics;
  std::vector<Bytes> out;
  EmbeddedStreamPacker p(false, Mode::kFrame, std::nullopt, std::nullopt, metrics,
                         EmbeddedStreamPacker::Output([&](ByteBuffer b, std::uint64_t) {
                           out.emplace_back(b.begin(), b.end());
                         }),
                         1, 1 << 20);
  ASSERT_TRUE(p.packer().SendMessage({}, B("ab"), 0).ok());
  ASSERT_TRUE(p.packer().SendMessage({}, B("c"), 0).ok());
  ASSERT_TRUE(p.packer().Flush().ok());
  ASSERT_EQ(out.size(), 1u);
  // The first 02 is the payload type, a batch; the second is the length of "ab".
  EXPECT_EQ(out[0], (Bytes{0x02, 0x02, 'a', 'b', 0x01, 'c'}));
  auto r = p.InputPayload(ByteBuffer(out[0].data(), out[0].size()), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->messages.size(), 2u);
  // 9 is above the highest type, 3, so the payload is refused before it reaches the inner packer.
  EXPECT_FALSE(p.InputPayload(ByteBuffer{0x09}, 0).ok());
  // Having no type byte is not an error: an empty payload is accepted as a single message.
  auto empty = p.InputPayload(ByteBuffer(), 0);
  ASSERT_TRUE(empty.ok());
}

}  // namespace
}  // namespace quendalith::shunt::protocol
