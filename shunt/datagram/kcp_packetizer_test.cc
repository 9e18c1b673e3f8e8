/*
 * Drives the packetizer from both ends and looks at the exact bytes. The sending tests queue
 * buffers with SendKcpPacket, call Flush, and compare the datagrams that the output callback
 * collected in the fixture with the buffers that went in. The receiving tests hand built or
 * damaged datagrams to InputPayload and check the spans or the error that comes back. Gauges
 * published through the fixture's metrics show the mean number of buffers per datagram. One test
 * runs the zstd command line tool, so that tool has to be on the path.
 */
#include "shunt/datagram/kcp_packetizer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundations/internal_metrics.h"
#include "shunt/datagram/testing/ikcp.h"

namespace quendalith::shunt::protocol {
namespace {

using Buffer = KcpPacketizer::Buffer;
using Level = KcpPacketizer::Level;
using Bytes = std::vector<std::uint8_t>;
using datagram::testing::Segment;

Buffer ToBuffer(const Bytes& bytes) { return Buffer(bytes.data(), bytes.size()); }
Bytes ToBytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }
Bytes ToBytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// One KCP output buffer of `total` bytes: a data segment whose payload fills it.
Bytes KcpBuffer(std::size_t total, std::uint32_t sn, bool compressible) {
  // total must be at least 24, the header size, or the unsigned subtraction wraps. A total of 100
  // gives 76 data bytes, and 24 gives a segment with no data.
  std::string data(total - 24, 'x');
  // Seeding from sn makes the bytes a function of the arguments, so a test can call KcpBuffer
  // again to rebuild what it expects.
  std::mt19937 rng(sn);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The compressible pattern is runs of seven equal letters from a to e, repeating every 35
    // bytes. The other kind takes the low byte of each random draw.
    data[i] = compressible ? static_cast<char>('a' + (i / 7) % 5) : static_cast<char>(rng());
  }
  return Segment(sn % 4, IKCP_CMD_PUSH, 0, 128, 1000 + sn, sn, 0, data);
}

// A missing gauge records a test failure and returns -1, so a misspelt name cannot pass for a real
// value.
double Gauge(InternalMetrics& metrics, const std::string& name) {
  for (const auto& g : metrics.GetMetricSamples(1000).gauges) {
    if (name == g.key) return g.value;
  }
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

// The send level comes first here, while the packetizer's constructor takes the receive level
// first. metrics and datagrams are declared before packetizer because it borrows the one and its
// callback writes to the other; members are destroyed in reverse, so both outlive it.
struct Fixture {
  explicit Fixture(Level send, Level receive = Level::kCompressed, std::uint64_t limit = 1200,
                   std::uint64_t max_message = 4294967295u)
      : packetizer(receive, send, metrics, limit, max_message,
                   [this](Buffer b) { datagrams.push_back(std::move(b)); }) {}
  InternalMetrics metrics;
  std::vector<Buffer> datagrams;
  KcpPacketizer packetizer;
};

TEST(KcpPacketizer, LevelZeroSendsEveryBufferAtOnce) {
  Fixture f(Level::kNone);
  EXPECT_EQ(f.packetizer.GetOverhead(), 0u);
  f.packetizer.SendKcpPacket(ToBuffer(KcpBuffer(100, 1, true)));
  f.packetizer.SendKcpPacket(ToBuffer(KcpBuffer(50, 2, true)));
  ASSERT_EQ(f.datagrams.size(), 2u);
  EXPECT_EQ(ToBytes(f.datagrams[1]), KcpBuffer(50, 2, true));
  // Both buffers already left inside SendKcpPacket, so this flush must not add a datagram.
  ASSERT_TRUE(f.packetizer.Flush().ok());
  EXPECT_EQ(f.datagrams.size(), 2u);
  EXPECT_DOUBLE_EQ(Gauge(f.metrics, "kcp_packetizer_average_messages_per_packet"), 1.0);
}

TEST(KcpPacketizer, LevelOnePacksUpToTheLimit) {
  Fixture f(Level::kPacked);
  const Bytes b700 = KcpBuffer(700, 1, true), b600 = KcpBuffer(600, 2, true);
  f.packetizer.SendKcpPacket(ToBuffer(b700));
  EXPECT_TRUE(f.datagrams.empty());
  // 700 + 600 = 1300 exceeds the limit of 1200, so this call sends the first buffer alone and the
  // 600 bytes stay queued.
  f.packetizer.SendKcpPacket(ToBuffer(b600));
  ASSERT_EQ(f.datagrams.size(), 1u);
  EXPECT_EQ(ToBytes(f.datagrams[0]), b700);
  EXPECT_GE(f.datagrams[0].front_room(), kPacketFrontRoom);
  EXPECT_EQ(f.packetizer.queued_bytes(), 600u);

  Fixture g(Level::kPacked);
  const Bytes b500 = KcpBuffer(500, 3, true);
  g.packetizer.SendKcpPacket(ToBuffer(b500));
  g.packetizer.SendKcpPacket(ToBuffer(b600));
  // 500 + 600 = 1100 still fits, so the packetizer waits for more until Flush forces the datagram
  // out.
  EXPECT_TRUE(g.datagrams.empty());
  ASSERT_TRUE(g.packetizer.Flush().ok());
  ASSERT_EQ(g.datagrams.size(), 1u);
  Bytes both = b500;
  both.insert(both.end(), b600.begin(), b600.end());
  EXPECT_EQ(ToBytes(g.datagrams[0]), both);
  EXPECT_DOUBLE_EQ(Gauge(g.metrics, "kcp_packetizer_average_messages_per_packet"), 2.0);
}

TEST(KcpPacketizer, LevelTwoWaitsForItsFillTarget) {
  Fixture f(Level::kCompressed);
  EXPECT_EQ(f.packetizer.GetOverhead(), 1u);
  EXPECT_EQ(f.packetizer.fill_target(), 2398u);  // 1199 / 0.5
  std::uint64_t queued = 0;
  // Seven buffers go in here, 2100 bytes, since an eighth would make 2400 and pass the target of
  // 2398. That eighth is pushed after the loop and triggers the datagram.
  for (std::uint32_t sn = 0; queued + 300 <= 2398; ++sn) {
    f.packetizer.SendKcpPacket(ToBuffer(KcpBuffer(300, sn, true)));
    queued += 300;
  }
  EXPECT_TRUE(f.datagrams.empty());
  f.packetizer.SendKcpPacket(ToBuffer(KcpBuffer(300, 99, true)));
  ASSERT_EQ(f.datagrams.size(), 1u);
  EXPECT_EQ(f.datagrams[0][0], 1);  // compressible: flagged
  EXPECT_LE(f.datagrams[0].size(), 1200u);
}

TEST(KcpPacketizer, IncompressibleDataTravelsPlainAndPullsTheRatioUp) {
  Fixture f(Level::kCompressed);
  Bytes expected;
  std::mt19937 rng(4);
  for (std::uint32_t sn = 0; sn < 20; ++sn) {
    // Sending never needs the buffers to be valid segments, so plain random bytes will do. With
    // the flag byte 1199 bytes are left, so two buffers of 400 fit in a plain datagram and three,
    // at 1200, do not.
    Bytes b(400);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
    expected.insert(expected.end(), b.begin(), b.end());
    f.packetizer.SendKcpPacket(ToBuffer(b));
  }
  ASSERT_TRUE(f.packetizer.Flush().ok());
  Bytes joined;
  for (const Buffer& d : f.datagrams) {
    EXPECT_LE(d.size(), 1200u);
    EXPECT_EQ(d[0], 0);
    // With the flag bytes taken off, the datagrams joined together must give back the queued
    // bytes, with nothing lost or reordered.
    joined.insert(joined.end(), d.begin() + 1, d.end());
  }
  EXPECT_EQ(joined, expected);
  // The estimate starts at 0.5, as the first fill target of 1199 / 0.5 shows, and data that does
  // not shrink moves it towards 1.
  EXPECT_GT(f.packetizer.compression_ratio_estimate(), 0.8);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array; path_
    // then keeps a copy of the result.
    char tmpl[] = "/tmp/qw_kcp_packetizer_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { [[maybe_unused]] int rc = std::system(("rm -rf " + path_).c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(KcpPacketizer, CompressedDatagramBodyIsOneFrameTheZstdCliDecodes) {
  Fixture f(Level::kCompressed);
  std::vector<Bytes> buffers;
  for (std::uint32_t sn = 0; sn < 40; ++sn) {
    buffers.push_back(KcpBuffer(200 + sn * 10, sn, true));
    f.packetizer.SendKcpPacket(ToBuffer(buffers.back()));
  }
  ASSERT_TRUE(f.packetizer.Flush().ok());
  ASSERT_FALSE(f.datagrams.empty());
  TempDir dir;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.datagrams.size(); ++i) {
    const Buffer& d = f.datagrams[i];
    ASSERT_LE(d.size(), 1200u);
    ASSERT_EQ(d[0], 1) << i;
    const std::string in = dir.file("d" + std::to_string(i) + ".zst");
    const std::string out = dir.file("d" + std::to_string(i));
    {
      // The inner scope closes the file, and so writes out its contents, before the command below
      // opens it.
      std::ofstream file(in, std::ios::binary);
      // The flag byte is not part of the zstd frame and is left out of the file.
      file.write(reinterpret_cast<const char*>(d.data() + 1), static_cast<std::streamsize>(d.size() - 1));
    }
    ASSERT_EQ(std::system(("zstd -q -d -f " + in + " -o " + out + " 2>/dev/null").c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    const Bytes plain{std::istreambuf_iterator<char>(file), {}};
    // The frame holds whole buffers, in order.
    Bytes expected;
    // Whole buffers are added until the decoded length is reached. If a frame ended in the middle
    // of a buffer, expected would come out longer than plain and the comparison would fail.
    while (next < buffers.size() && expected.size() < plain.size()) {
      expected.insert(expected.end(), buffers[next].begin(), buffers[next].end());
      ++next;
    }
    EXPECT_EQ(plain, expected) << i;
  }
  EXPECT_EQ(next, buffers.size());
}

TEST(KcpPacketizer, LevelTwoRoundTripKeepsEverySegmentInOrder) {
  Fixture sender(Level::kCompressed);
  Fixture receiver(Level::kCompressed, Level::kCompressed);
  std::mt19937 rng(3);
  std::vector<Bytes> segments;
  for (std::uint32_t sn = 0; sn < 500; ++sn) {
    // Totals run from 24 to 1123 bytes, so each buffer fits in a datagram even when it travels
    // plain. About a third are incompressible, which mixes the two kinds of data in the queue.
    segments.push_back(KcpBuffer(24 + rng() % 1100, sn, rng() % 3 != 0));
    sender.packetizer.SendKcpPacket(ToBuffer(segments.back()));
  }
  ASSERT_TRUE(sender.packetizer.Flush().ok());
  std::vector<Bytes> got;
  for (Buffer& d : sender.datagrams) {
    ASSERT_LE(d.size(), 1200u);
    auto split = receiver.packetizer.InputPayload(std::move(d));
    ASSERT_TRUE(split.ok()) << split.message();
    // The spans point into the buffer held by split, so the bytes are copied before split goes
    // away at the end of the iteration.
    for (auto span : split->segments) got.push_back(ToBytes(span));
  }
  EXPECT_EQ(got, segments);
  EXPECT_GT(sender.packetizer.average_buffers_per_datagram(), 1.0);
}

TEST(KcpPacketizer, ReceiveLevelOneSplitsWholeSegmentsOnly) {
  Fixture f(Level::kNone, Level::kPacked);
  const Bytes a = Segment(1, IKCP_CMD_PUSH, 0, 1, 0, 0, 0, "abc");
  const Bytes b = Segment(2, IKCP_CMD_ACK, 0, 1, 0, 0, 0);
  auto two = f.packetizer.InputPayload(ToBuffer(datagram::testing::Concat({a, b})));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->segments.size(), 2u);
  EXPECT_EQ(ToBytes(two->segments[0]), a);
  EXPECT_EQ(ToBytes(two->segments[1]), b);

  // At level 1 an empty datagram is simply a list of no segments. At level 2 the same input fails,
  // because the flag byte is missing.
  auto empty = f.packetizer.InputPayload(Buffer());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->segments.empty());

  Bytes past = Segment(1, IKCP_CMD_PUSH, 0, 1, 0, 0, 0, "abc");
  // Byte 20 is the low byte of the data length, so the header now claims 4 bytes where 3 follow.
  past[20] = 4;
  Bytes trailing = datagram::testing::Concat({a, Bytes(10, 0)});
  // Adding 24 to this length in 32 bits would wrap to 23 and look as if it fitted, so the length
  // check must not overflow.
  Bytes huge_length = Segment(1, IKCP_CMD_PUSH, 0, 1, 0, 0, 0, "abc", 0xffffffffLL);
  // 23 bytes is one short of a header.
  for (const Bytes& bad : {Bytes(23, 0), past, trailing, huge_length}) {
    auto r = f.packetizer.InputPayload(ToBuffer(bad));
    ASSERT_FALSE(r.ok()) << bad.size();
    EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(r.message(), "failed to parse packed KCP packets");
  }
}

TEST(KcpPacketizer, ReceiveLevelTwoReadsTheFlag) {
  Fixture f(Level::kNone, Level::kCompressed);
  // A lone zero flag is a plain datagram with an empty body.
  auto flag_only = f.packetizer.InputPayload(Buffer({0}));
  ASSERT_TRUE(flag_only.ok());
  EXPECT_TRUE(flag_only->segments.empty());
  auto nothing = f.packetizer.InputPayload(Buffer());
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.message(), "failed to parse packed KCP packets");

  const Bytes seg = Segment(1, IKCP_CMD_PUSH, 0, 1, 0, 0, 0, std::string(300, 'z'));
  compression::ZstdCompression zstd(compression::ZstdCompression::Mode::kFrame, {3, std::nullopt, 0, 0});
  auto frame = zstd.Compress(seg);
  ASSERT_TRUE(frame.ok());
  Buffer flagged = std::move(*frame);
  flagged.push_front(5);  // any non-zero flag means compressed
  auto r = f.packetizer.InputPayload(std::move(flagged));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(ToBytes(r->segments[0]), seg);

  // The flag says compressed, but the three bytes after it are no zstd frame.
  auto garbage = f.packetizer.InputPayload(Buffer({1, 2, 3, 4}));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code, ErrorCode::PAYLOAD);
}

// A few hundred bytes of zstd that expand to 8 MiB must not be decoded in
// full, whatever the maximum message size.
TEST(KcpPacketizer, DecompressionIsCappedPerDatagram) {
  // The default maximum message size is far above 4 MiB, so the fixed cap of 4194304 bytes is the
  // bound that applies to the 8388608 zeros.
  Fixture f(Level::kNone, Level::kCompressed);
  compression::ZstdCompression zstd(compression::ZstdCompression::Mode::kFrame,
                                    {3, std::nullopt, 4194304, 4194304});
  const Bytes zeros(8u << 20, 0);
  auto frame = zstd.Compress(zeros);
  ASSERT_TRUE(frame.ok());
  ASSERT_LT(frame->size(), 1200u);
  Buffer flagged = std::move(*frame);
  flagged.push_front(1);
  auto r = f.packetizer.InputPayload(std::move(flagged));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(r.message(), "decompressed message size would exceed the limit of 4194304B");

  // A smaller maximum message size is the tighter bound.
  Fixture g(Level::kNone, Level::kCompressed, 1200, 1000);
  // 2000 bytes is far below the fixed cap, so only the maximum message size of 1000 can refuse
  // this frame.
  auto frame2 = zstd.Compress(Bytes(2000, 0));
  ASSERT_TRUE(frame2.ok());
  Buffer flagged2 = std::move(*frame2);
  flagged2.push_front(1);
  auto r2 = g.packetizer.InputPayload(std::move(flagged2));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.message(), "decompressed message size would exceed the limit of 1000B");
}

TEST(KcpPacketizer, FlushOnEmptyQueueReportsTheMean) {
  Fixture f(Level::kCompressed);
  ASSERT_TRUE(f.packetizer.Flush().ok());
  // Flushing nothing must not produce a datagram holding only a flag byte.
  EXPECT_TRUE(f.datagrams.empty());
  EXPECT_DOUBLE_EQ(Gauge(f.metrics, "kcp_packetizer_average_messages_per_packet"), 1.0);
  // Three buffers in one datagram, then one alone: mean 1 + (3-1)/1 = 3, then 3 + (1-3)/2 = 2.
  for (std::uint32_t sn = 0; sn < 3; ++sn) f.packetizer.SendKcpPacket(ToBuffer(KcpBuffer(100, sn, true)));
  ASSERT_TRUE(f.packetizer.Flush().ok());
  f.packetizer.SendKcpPacket(ToBuffer(KcpBuffer(100, 7, true)));
  ASSERT_TRUE(f.packetizer.Flush().ok());
  EXPECT_EQ(f.datagrams.size(), 2u);
  EXPECT_DOUBLE_EQ(Gauge(f.metrics, "kcp_packetizer_average_messages_per_packet"), 2.0);
}

}  // namespace
}  // namespace quendalith::shunt::protocol
