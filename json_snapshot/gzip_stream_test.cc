/*
 * Checks the gzip streams against independent tools in both directions: gzip(1) tests and unpacks
 * what ZlibDeflate writes, and ZlibInflate reads files made by Python's gzip and zlib modules. On
 * the way in, one payload is cut into pieces around the buffer size; on the way out, InflateAll
 * drains the reader and folds data or error text into one string to compare. A stream that cannot
 * be written is tried through /dev/full. The tests need gzip, /usr/bin/python3 and a writable
 * temporary directory.
 */
#include "json_snapshot/gzip_stream.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quendalith {
namespace {

using ::testing::StartsWith;

// A view into `text`, not a copy. A temporary such as Bytes("late") is still fine as an argument,
// since it lives until the full expression ends and Write reads only during the call.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Everything a reader yields, or "error: <text>".
std::string InflateAll(std::istream& in, std::size_t buffer = 2048) {
  ZlibInflate inflate(in, buffer);
  std::string out;
  // Bounded so that a reader that never reports its end fails the test instead of hanging it. The
  // bound must stay above the chunk count: with a buffer of 1, the Python data alone takes up to
  // 20000 reads.
  for (int guard = 0; guard < 1000000; ++guard) {
    auto chunk = inflate.Read();
    // What was gathered so far is dropped, so a damaged file whose data partly came out first
    // still compares by its error text alone.
    if (!chunk.ok()) return "error: " + std::string(chunk.message());
    if (chunk.value().empty()) return out;
    EXPECT_LE(chunk.value().size(), buffer);
    out.append(reinterpret_cast<const char*>(chunk.value().data()), chunk.value().size());
  }
  return "error: no end";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A failing command leaves a mark in the text, so comparing the output also checks the exit
  // status.
  if (pclose(pipe) != 0) out += "<exit status>";
  return out;
}

std::string Payload() {
  std::string text;
  // The same text on every run: it begins "0,7919,5831," and comes to about 97800 bytes, many
  // times the buffers used here.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  return text;
}

// What the library writes, gzip(1) checks and unpacks to the same bytes,
// also when the writer is dropped without closing.
TEST(GzipStreamTest, DeflateOutputPassesGzipCli) {
  const std::string payload = Payload();
  for (bool close : {true, false}) {
    const std::string path = ::testing::TempDir() + "/deflate" + std::to_string(close) + ".gz";
    {
      // The order matters: `deflate` is destroyed before `out`, so its destructor can still write
      // the end of the member, and `out` then flushes to the file before the checks below open it.
      std::ofstream out(path, std::ios::binary);
      ZlibDeflate deflate(out, 2048);
      ASSERT_TRUE(deflate.Write({}).ok());
      // Pieces below, at and above the buffer size: small ones are gathered
      // before zlib sees them, the others go through as they are.
      std::size_t at = 0;
      for (std::size_t i = 0; at < payload.size(); ++i) {
        const std::size_t sizes[] = {1, 5, 700, 2047, 2048, 2049, 5000};
        // One round of sizes covers 11850 bytes, so the payload goes through the list more than
        // eight times. substr shortens the last piece, and `at` ends exactly at the payload's
        // size.
        const std::string piece = payload.substr(at, sizes[i % std::size(sizes)]);
        ASSERT_TRUE(deflate.Write(Bytes(piece)).ok());
        at += piece.size();
      }
      if (close) {
        ASSERT_TRUE(deflate.FlushAndClose().ok());
        auto again = deflate.FlushAndClose();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.message(), "already closed");
        EXPECT_FALSE(deflate.Write(Bytes("late")).ok());
      }
    }
    // gzip -t prints nothing for a good file; 2>&1 brings any complaint into the compared text.
    EXPECT_EQ(RunCommand("gzip -t " + path + " 2>&1"), "");
    EXPECT_EQ(RunCommand("gzip -dc " + path), payload);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(InflateAll(in, 100), payload);
  }
}

TEST(GzipStreamTest, FullDiskIsReported) {
  // This device opens normally but refuses each write with "no space left", which gives the error
  // text expected below.
  std::ofstream out("/dev/full", std::ios::binary);
  ASSERT_TRUE(out.is_open());
  ZlibDeflate deflate(out, 64);
  const std::string payload = Payload();
  auto write = deflate.Write(Bytes(payload));
  auto close = deflate.FlushAndClose();
  // Either call may be the first to fail, depending on how much output is still held in buffers
  // when Write returns.
  const std::string text = !write.ok() ? std::string(write.message()) : std::string(close.message());
  EXPECT_FALSE(write.ok() && close.ok());
  EXPECT_EQ(text, "underlying stream error: No space left on device");
}

// Files other tools make: a name and time stamp in the header, empty blocks
// inside the stream, a second member, trailing bytes, damage.
TEST(GzipStreamTest, InflateOfForeignFiles) {
  const std::string dir = ::testing::TempDir() + "/gz_cases";
  const std::string script = R"PY(
import gzip, io, os, sys, zlib
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
data = b"".join(b"%d," % (i * 31 % 977) for i in range(5000))
def put(name, blob):
    open(os.path.join(d, name), "wb").write(blob)
buf = io.BytesIO()
with gzip.GzipFile(filename="snap.bin", mode="wb", fileobj=buf, mtime=1234567890) as f:
    f.write(data)
named = buf.getvalue()
put("named", named)
c = zlib.compressobj(6, zlib.DEFLATED, 31)
put("empty_blocks", c.compress(data[:100]) + c.flush(zlib.Z_FULL_FLUSH) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(data[100:]) + c.flush())
put("two_members", named + gzip.compress(b"second"))
put("trailing", named + b"garbage")
put("truncated", named[: len(named) // 2])
put("no_trailer", named[:-8])
bad = bytearray(named); bad[-8] ^= 0xFF
put("bad_crc", bytes(bad))
put("plain", b"hello, plain text")
put("zlib_wrapped", zlib.compress(data))
put("empty", b"")
open(os.path.join(d, "data"), "wb").write(data)
)PY";
  const std::string script_path = ::testing::TempDir() + "/make_gz.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script_path) << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script_path + " " + dir).c_str()), 0);
  const std::string data = ReadFile(dir + "/data");
  struct Case {
    const char* file;
    std::string expected;
  };
  // no_trailer holds all the compressed data and lacks just the 8 bytes of checksum and length,
  // yet must fail; bad_crc differs from named in one checksum byte.
  const Case cases[] = {
      {"named", data},
      {"empty_blocks", data},
      {"two_members", data},
      {"trailing", data},
      {"empty", ""},
      {"truncated", "error: inflate failed :code -5: gzip stream ends before its trailer"},
      {"no_trailer", "error: inflate failed :code -5: gzip stream ends before its trailer"},
      {"bad_crc", "error: inflate failed :code -3: incorrect data check"},
      {"plain", "error: inflate failed :code -3: incorrect header check"},
      {"zlib_wrapped", "error: inflate failed :code -3: incorrect header check"},
  };
  for (const Case& c : cases) {
    for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{2048}}) {
      std::ifstream in(dir + "/" + c.file, std::ios::binary);
      EXPECT_EQ(InflateAll(in, buffer), c.expected) << c.file << " buffer " << buffer;
    }
  }
}

}  // namespace
}  // namespace quendalith
