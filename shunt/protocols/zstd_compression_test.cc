/*
 * Checks ZstdCompression and ZstdDictionary by round trips, by exact error texts and against
 * outside zstd implementations. Payloads come from seeded generators, so each run sees the same
 * bytes. The interoperability tests pass data through files in a TempDir and judge commands by
 * their exit status, so they need the zstd command-line tool, and one needs Python with the
 * zstandard module. Most cases use a 4 MiB budget for both directions.
 */
#include "shunt/protocols/zstd_compression.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mode = ZstdCompression::Mode;

// Gives both directions the same budget and leaves output_buffer unset, so the object under test
// allocates its own chunk.
ZstdCompression::Parameters Budget(std::uint32_t bytes, int level = 3) {
  ZstdCompression::Parameters p;
  p.level = level;
  p.compression_memory_bytes = bytes;
  p.decompression_memory_bytes = bytes;
  return p;
}

// Compressible input: six words drawn in seeded order until at least n bytes are there, then cut
// to exactly n, which may split the last word.
Bytes Text(std::size_t n, unsigned seed = 1) {
  static const char* words[] = {"entity ", "component ", "update ", "position ", "42 ", "\n"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 6];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

// Input that zstd cannot shrink, for the case where the output comes out longer than the input.
Bytes Random(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes ToBytes(const ByteBuffer& b) { return Bytes(b.begin(), b.end()); }

// A scratch directory for the CLI cross-checks.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/qw_zstd_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { [[maybe_unused]] int rc = std::system(("rm -rf " + path_).c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns 0 only if the command ran and succeeded. A missing tool also gives a nonzero status, so
// it fails the test rather than skipping it.
int Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

TEST(ZstdCompression, WindowLogFromBudget) {
  EXPECT_EQ(ZstdCompression::GetWindowLog(0), 10);
  // This is 2^63 - 1, a budget no estimate exceeds, so the search runs to its end and gives the
  // cap.
  EXPECT_EQ(ZstdCompression::GetWindowLog(~std::uint64_t{0} >> 1), 27);
  int previous = 10;
  // Doubles the budget from 64 KiB to 2 GiB: more memory must never give a smaller window.
  for (std::uint64_t budget = 1 << 16; budget <= (1ull << 31); budget *= 2) {
    const int w = ZstdCompression::GetWindowLog(budget);
    EXPECT_GE(w, previous);
    EXPECT_LE(w, 27);
    previous = w;
  }
  // The default 4 MiB budget gives a window well below its budget.
  const int w = ZstdCompression::GetWindowLog(4194304);
  EXPECT_GE(w, 18);
  EXPECT_LE(w, 22);
}

// The level comes from the peer's settings like the budget does: a high
// one (22, or one past zstd's range, which zstd takes as 22) must not give
// a context far larger than the budget, whatever the window.
TEST(ZstdCompression, HighLevelsStayWithinTheMemoryBudget) {
  const Bytes in = Text(100000);
  for (int level : {22, std::numeric_limits<std::int32_t>::max()}) {
    // Declared before the two objects so that it is in place when they allocate and outlives them.
    testing_support::CountingAllocator counting;
    ZstdCompression tx(Mode::kStream, Budget(4194304, level));
    ZstdCompression rx(Mode::kStream, Budget(4194304));
    auto c = tx.Compress(in);
    ASSERT_TRUE(c.ok()) << c.message();
    // The bound is 8 MiB, twice the budget, to leave room for the second context and the buffers.
    // It is read before Decompress, so the decoder's work is not part of it.
    EXPECT_LT(counting.peak_bytes(), 2 * 4194304) << level;
    auto d = rx.Decompress(c->span(), in.size());
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(ToBytes(*d), in);
  }
}

TEST(ZstdCompression, FrameModeRoundTripsAndCompressibleOutputKeepsFrontRoom) {
  ZstdCompression z(Mode::kFrame, Budget(4194304));
  // One object handles all four payloads in turn, which also shows that no call depends on the one
  // before.
  for (const Bytes& in : {Bytes{}, Text(10), Text(100000), Random(5000)}) {
    auto c = z.Compress(in);
    ASSERT_TRUE(c.ok()) << c.message();
    // The front room is promised only for output no longer than the input. Random(5000) grows by
    // the frame's own overhead, so it skips this check.
    if (!in.empty() && c->size() < in.size()) {
      EXPECT_EQ(c->front_room(), kCompressFrontRoom);
    }
    // The limit equals the content size, so this also pins the bound as inclusive; for the empty
    // payload it is 0.
    auto d = z.Decompress(c->span(), in.size());
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(ToBytes(*d), in);
  }
  for (Mode mode : {Mode::kFrame, Mode::kStream}) {
    ZstdCompression e(mode, Budget(4194304));
    auto d = e.Decompress({}, 0);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->empty());
  }
}

TEST(ZstdCompression, DecompressionFailures) {
  ZstdCompression z(Mode::kFrame, Budget(4194304));
  const Bytes in = Text(1000);
  auto c = z.Compress(in);
  ASSERT_TRUE(c.ok());
  // Without its last byte the frame decodes with no zstd error but never finishes, so the refusal
  // comes from the final check in Decompress and not from the decoder.
  Bytes cut(c->begin(), c->end() - 1);
  auto r = z.Decompress(cut, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "invalid zstd data");

  auto garbage = z.Decompress(Random(64), 1 << 20);
  ASSERT_FALSE(garbage.ok());
  EXPECT_FALSE(garbage.message().empty());

  // The same object has just failed twice, so success here shows that frame mode recovers. The two
  // limits then sit on either side of the 1000-byte content.
  EXPECT_TRUE(z.Decompress(c->span(), 1000).ok());
  auto over = z.Decompress(c->span(), 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "decompressed message size would exceed the limit of 999B");
}

TEST(ZstdCompression, LimitStopsAHugeExpansionEarly) {
  // 64 MiB of zeros compress to a few KiB; a 1 MiB limit must stop early.
  ZstdCompression z(Mode::kFrame, Budget(4194304, 1));
  Bytes zeros(64 << 20, 0);
  auto c = z.Compress(zeros);
  ASSERT_TRUE(c.ok());
  // clear() alone would keep the capacity; the 64 MiB are given back before decompression starts.
  zeros.clear();
  zeros.shrink_to_fit();
  auto r = z.Decompress(c->span(), 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "decompressed message size would exceed the limit of 1048576B");
}

// Separate objects stand for the two ends, and each chunk is decoded before the next is made. A
// chunk not fully flushed would come back short here. The 3000, 3001 and 3002-byte messages must
// stay in order, as later chunks may refer to earlier ones.
TEST(ZstdCompression, StreamModeEachChunkDecodesOnItsOwn) {
  ZstdCompression tx(Mode::kStream, Budget(4194304));
  ZstdCompression rx(Mode::kStream, Budget(4194304));
  for (unsigned i = 0; i < 3; ++i) {
    const Bytes msg = Text(3000 + i, i);
    auto c = tx.Compress(msg);
    ASSERT_TRUE(c.ok());
    auto d = rx.Decompress(c->span(), 1 << 20);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(ToBytes(*d), msg);
  }
}

// Covers both directions: the tool reads a frame made by Compress, then Decompress reads one made
// by the tool.
TEST(ZstdCompression, FramesInteroperateWithTheZstdCli) {
  TempDir dir;
  ZstdCompression z(Mode::kFrame, Budget(4194304));
  const Bytes in = Text(200000, 3);
  auto c = z.Compress(in);
  ASSERT_TRUE(c.ok());
  WriteFile(dir.file("ours.zst"), c->span());
  ASSERT_EQ(Shell("zstd -q -d -f " + dir.file("ours.zst") + " -o " + dir.file("ours")), 0);
  EXPECT_EQ(ReadFile(dir.file("ours")), in);

  WriteFile(dir.file("plain"), in);
  ASSERT_EQ(Shell("zstd -q -c -f " + dir.file("plain") + " > " + dir.file("cli.zst")), 0);
  auto d = z.Decompress(ReadFile(dir.file("cli.zst")), in.size());
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(ToBytes(*d), in);
}

TEST(ZstdCompression, FrameWithWindowOverTheLimitIsRefused) {
  TempDir dir;
  // 2^27 window and content larger than our 4 MiB budget's window.
  const Bytes in = Text(9 << 20, 5);
  WriteFile(dir.file("big"), in);
  // The content is 9 MiB, while the first test bounds the window for this budget at 2^22 bytes, or
  // 4 MiB, so the frame needs more window than the decoder allows.
  ASSERT_EQ(Shell("zstd -q -f --long=27 -c " + dir.file("big") + " > " + dir.file("big.zst")), 0);
  ZstdCompression z(Mode::kFrame, Budget(4194304));
  // The 1 GiB limit is far above the content, so the size check cannot be what refuses the frame;
  // only the window limit can.
  auto r = z.Decompress(ReadFile(dir.file("big.zst")), 1u << 30);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Frame requires too much memory for decoding");
}

TEST(ZstdCompression, StreamChunksDecodeInPythonZstandard) {
  TempDir dir;
  ZstdCompression z(Mode::kStream, Budget(4194304));
  // One decompressobj reads all the chunks, because together they are a single frame that is never
  // closed. A fresh one for each chunk would find no frame header in the second.
  std::string script =
      "import sys, zstandard\n"
      "d = zstandard.ZstdDecompressor().decompressobj()\n"
      "ok = True\n";
  for (unsigned i = 0; i < 3; ++i) {
    const Bytes msg = Text(2000 + 100 * i, 10 + i);
    auto c = z.Compress(msg);
    ASSERT_TRUE(c.ok());
    WriteFile(dir.file("c" + std::to_string(i)), c->span());
    WriteFile(dir.file("m" + std::to_string(i)), msg);
    // Each chunk must yield exactly its own message, so data held back until a later chunk counts
    // as a mismatch. Once ok is False, the remaining chunks are not read.
    script += "ok = ok and d.decompress(open('" + dir.file("c" + std::to_string(i)) +
              "','rb').read()) == open('" + dir.file("m" + std::to_string(i)) + "','rb').read()\n";
  }
  script += "sys.exit(0 if ok else 1)\n";
  WriteFile(dir.file("check.py"), std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(script.data()),
                                      script.size()));
  EXPECT_EQ(Shell("/usr/bin/python3 " + dir.file("check.py")), 0);
}

TEST(ZstdDictionary, TrainingRefusalsAndCliInterop) {
  ZstdDictionary::TrainingParameters p;
  p.dictionary_id = 0;
  // Level 99 is invalid as well, so the message expected below also fixes the order: the ID is
  // checked before the level.
  p.level = 99;
  p.dictionary_capacity = 4096;
  auto r0 = ZstdDictionary::Train(p, {}, {});
  ASSERT_FALSE(r0.ok());
  EXPECT_EQ(r0.message(), "dictionary ID 0 is reserved for untrained compression");
  p.dictionary_id = 2;
  // One above the highest level, the nearest value that must be refused.
  p.level = 23;
  auto r1 = ZstdDictionary::Train(p, {}, {});
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.message(), "the compression level must be between -131072 and 22 inclusive");
  p.level = 3;
  auto r2 = ZstdDictionary::Train(p, {}, {});
  ASSERT_FALSE(r2.ok());
  // The parameters are valid now and the trainer itself rejects the empty sample set. Only the
  // prefix is compared, as the rest is zstd's own text.
  EXPECT_EQ(r2.message().rfind("error training dictionary, ", 0), 0u);

  Bytes samples;
  std::vector<std::uint64_t> sizes;
  // Sizes run from 200 to 249 and repeat eight times, so the trainer gets 400 samples and 89800
  // bytes in all for a dictionary of at most 4096.
  for (unsigned i = 0; i < 400; ++i) {
    Bytes s = Text(200 + i % 50, i);
    samples.insert(samples.end(), s.begin(), s.end());
    sizes.push_back(s.size());
  }
  p.dictionary_id = 77;
  auto dict = ZstdDictionary::Train(p, samples, sizes);
  ASSERT_TRUE(dict.ok()) << dict.message();
  EXPECT_EQ(dict->dictionary_id(), 77u);
  EXPECT_NE(dict->compression_dictionary(), nullptr);

  TempDir dir;
  WriteFile(dir.file("dict"), dict->bytes());
  // Seed 999 lies outside the training seeds 0 to 399, so the message is not made from a sample's
  // seed.
  const Bytes msg = Text(300, 999);
  WriteFile(dir.file("msg"), msg);
  // The tool loads the raw bytes() as its dictionary file, which shows that they are a complete
  // zstd dictionary without the State around them.
  ASSERT_EQ(Shell("zstd -q -f -D " + dir.file("dict") + " " + dir.file("msg") + " -o " +
                dir.file("msg.zst")),
            0);
  ASSERT_EQ(Shell("zstd -q -d -f -D " + dir.file("dict") + " " + dir.file("msg.zst") + " -o " +
                dir.file("back")),
            0);
  EXPECT_EQ(ReadFile(dir.file("back")), msg);
  // Sizes that claim more bytes than exist are refused.
  const std::uint64_t lie[] = {samples.size() + 1};
  EXPECT_FALSE(ZstdDictionary::Train(p, samples, lie).ok());
}

}  // namespace
}  // namespace quendalith::compression
